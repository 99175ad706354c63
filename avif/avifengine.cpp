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
        const QImageIOPlugin::Capabilities readOnly = available & QImageIOPlugin::CanRead;
        return vexo::capabilitiesForFormat(*format,
                                           { { "avif", available }, { "avifs", readOnly } })
                .toInt();
    }
    const bool writer = available.testFlag(QImageIOPlugin::CanWrite);
    const QImageIOPlugin::Capabilities probed =
            vexo::capabilitiesForDevice(device, writer, QAVIFHandler::canRead);
    return (probed & available).toInt();
}

QImageIOHandler *vexo_engine_create(QIODevice *device, const QByteArray *format)
{
    return vexo::createHandler<QAVIFHandler>(device, *format);
}
