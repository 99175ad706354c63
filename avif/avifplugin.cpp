#include "avifplugin.h"

// Whether libavif has an AV1 decoder and encoder decides what a listed
// format grants, so the engine answers for those too.
QAVIFPlugin::QAVIFPlugin()
    : m_engine("avif", { { "avif", CanRead | CanWrite }, { "avifs", CanRead } },
               vexo::PluginEngine::FormatAnswer::FromEngine)
{
}

QImageIOPlugin::Capabilities QAVIFPlugin::capabilities(QIODevice *device,
                                                       const QByteArray &format) const
{
    return m_engine.capabilities(device, format);
}

QImageIOHandler *QAVIFPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return m_engine.create(device, format);
}
