// The AVIF engine: the handler and everything that needs libavif, loaded by
// the AVIF plug-in when a picture is first probed, read or written.
#include "avifhandler.h"
#include "pluginengineentry.h"
#include "pluginframe.h"

#include <avif/avif.h>

namespace {

// What the libavif build offers, asked once per process: reading needs an
// AV1 decoder, writing an AV1 encoder.
QImageIOPlugin::Capabilities codecCapabilities()
{
    static const QImageIOPlugin::Capabilities available = [] {
        QImageIOPlugin::Capabilities capabilities;
        if (avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_DECODE))
            capabilities |= QImageIOPlugin::CanRead;
        if (avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_ENCODE))
            capabilities |= QImageIOPlugin::CanWrite;
        return capabilities;
    }();
    return available;
}

} // namespace

int vexo_engine_capabilities(QIODevice *device, const QByteArray *format)
{
    const QImageIOPlugin::Capabilities available = codecCapabilities();
    if (!format->isEmpty()) {
        return vexo::capabilitiesForFormat(*format, {{"avif", available}, {"avifs", available & QImageIOPlugin::CanRead}})
            .toInt();
    }
    return (vexo::capabilitiesForDevice(device, available.testFlag(QImageIOPlugin::CanWrite), QAVIFHandler::canRead)
            & available)
        .toInt();
}

QImageIOHandler *vexo_engine_create(QIODevice *device, const QByteArray *format)
{
    return vexo::createHandler<QAVIFHandler>(device, *format);
}
