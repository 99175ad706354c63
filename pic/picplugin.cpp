/*
 * Lets Qt find and create the Softimage PIC handler, leaving the capability answer and the
 * handler's setup to the shared vexo helpers.
 */
#include "picplugin.h"

#include "pichandler.h"
#include "pluginframe.h"

namespace {

// The same four-byte magic test as SoftimagePICHandler::canRead().
bool startsWithPicMagic(QIODevice *device)
{
    // Peeking leaves the position for the handler; fewer than four bytes compare unequal, so short
    // input is refused.
    return device->peek(4) == QByteArray("\x53\x80\xF6\x34", 4);
}

} // namespace

QImageIOPlugin::Capabilities SoftimagePICPlugin::capabilities(QIODevice *device,
                                                              const QByteArray &format) const
{
    return vexo::pluginCapabilities(device, format, { { "pic", CanRead | CanWrite } },
                                    startsWithPicMagic);
}

QImageIOHandler *SoftimagePICPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return vexo::createHandler<SoftimagePICHandler>(device, format);
}
