// The frame every plug-in shares: the capability rule of the plug-in class,
// handler creation, the shape of a handler's canRead() and the message a
// probe logs when it is given no device.
#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QLoggingCategory>

#include <initializer_list>
#include <memory>

namespace vexo {

// One format string a plug-in accepts and what it grants for it.
struct FormatCapability
{
    const char *format;
    QImageIOPlugin::Capabilities capabilities;
};

// The answer for a non-empty format: the capabilities listed for a string
// equal to it byte for byte, none for any other string.
QImageIOPlugin::Capabilities capabilitiesForFormat(const QByteArray &format,
                                                   std::initializer_list<FormatCapability> table);

// A handler class's static probe: decides from the first bytes of the
// device, without consuming them, whether it holds the format.
using Probe = bool (*)(QIODevice *device);

// The answer for an empty format: nothing without an open device; CanRead
// when the device is readable and the probe accepts it; CanWrite for a writer
// when the device is writable.
QImageIOPlugin::Capabilities capabilitiesForDevice(QIODevice *device, bool writer, Probe canRead);

// The full rule: the format table when a format is given, the device
// otherwise. A plug-in is a writer when any of its formats grants CanWrite.
QImageIOPlugin::Capabilities pluginCapabilities(QIODevice *device, const QByteArray &format,
                                                std::initializer_list<FormatCapability> table,
                                                Probe canRead);

// A new handler bound to device and format; ownership passes to the caller.
template<typename Handler>
QImageIOHandler *createHandler(QIODevice *device, const QByteArray &format)
{
    auto handler = std::make_unique<Handler>();
    handler->setDevice(device);
    handler->setFormat(format);
    return handler.release();
}

// Runs the handler class's probe on its device; on success sets the format
// key and answers true, otherwise leaves the format as it was.
bool canReadWithProbe(const QImageIOHandler &handler, const char *formatKey, Probe canRead);

// "<HandlerClass>::canRead() called with no device", as a warning on the
// default category or, for plug-ins with a category, at the given level.
void logNoDevice(const char *handlerClass);
void logNoDevice(const char *handlerClass, const QLoggingCategory &category,
                 QtMsgType level = QtWarningMsg);

} // namespace vexo
