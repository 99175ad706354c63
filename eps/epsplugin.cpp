#include "epsplugin.h"

#include "epshandler.h"
#include "pluginframe.h"

#include <QCoreApplication>

QImageIOPlugin::Capabilities EPSPlugin::capabilities(QIODevice *device,
                                                     const QByteArray &format) const
{
    // Rendering and printing run external programs through Qt's process and
    // printing support, which need an application object.
    if (!QCoreApplication::instance())
        return {};
    return vexo::pluginCapabilities(device, format,
                                    { { "eps", CanRead | CanWrite },
                                      { "epsi", CanRead | CanWrite },
                                      { "epsf", CanRead | CanWrite } },
                                    EPSHandler::canRead);
}

QImageIOHandler *EPSPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return vexo::createHandler<EPSHandler>(device, format);
}
