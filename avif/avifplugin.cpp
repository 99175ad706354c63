#include "avifplugin.h"

#include "avifhandler.h"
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

QImageIOPlugin::Capabilities QAVIFPlugin::capabilities(QIODevice *device, const QByteArray &format) const
{
    const Capabilities available = codecCapabilities();
    if (!format.isEmpty())
        return vexo::capabilitiesForFormat(format, {{"avif", available}, {"avifs", available & CanRead}});
    return vexo::capabilitiesForDevice(device, available.testFlag(CanWrite), QAVIFHandler::canRead) & available;
}

QImageIOHandler *QAVIFPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return vexo::createHandler<QAVIFHandler>(device, format);
}
