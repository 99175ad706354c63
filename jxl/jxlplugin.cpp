/*
 * Forwards Qt's capability and handler requests for JPEG XL to the engine member, which is set up
 * with one key, jxl, for reading and writing.
 */
#include "jxlplugin.h"

QJpegXLPlugin::QJpegXLPlugin() : m_engine("jxl", { { "jxl", CanRead | CanWrite } }) { }

QImageIOPlugin::Capabilities QJpegXLPlugin::capabilities(QIODevice *device,
                                                         const QByteArray &format) const
{
    return m_engine.capabilities(device, format);
}

QImageIOHandler *QJpegXLPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return m_engine.create(device, format);
}
