/*
 * Offers the SGI reader and writer to Qt under four keys served by the same handler.
 */
#include "rgbplugin.h"

#include "pluginframe.h"
#include "rgbhandler.h"

QImageIOPlugin::Capabilities RGBPlugin::capabilities(QIODevice *device,
                                                     const QByteArray &format) const
{
    // The key does not steer the writer: SgiCodec::write() takes the channels from the image, so
    // an opaque colour image saved as bw is stored as RGB.
    return vexo::pluginCapabilities(device, format,
                                    { { "rgb", CanRead | CanWrite },
                                      { "rgba", CanRead | CanWrite },
                                      { "bw", CanRead | CanWrite },
                                      { "sgi", CanRead | CanWrite } },
                                    RGBHandler::canRead);
}

QImageIOHandler *RGBPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return vexo::createHandler<RGBHandler>(device, format);
}
