/*
 * Works out what a plug-in grants, from its format table when a format is named and from the
 * device otherwise. The two paths are not mixed, so a named format is answered without touching
 * the device.
 */
#include "pluginframe.h"

#include <QDebug>

namespace vexo {

QImageIOPlugin::Capabilities capabilitiesForFormat(const QByteArray &format,
                                                   std::initializer_list<FormatCapability> table)
{
    for (const FormatCapability &entry : table) {
        if (format == entry.format)
            return entry.capabilities;
    }
    return {};
}

QImageIOPlugin::Capabilities capabilitiesForDevice(QIODevice *device, bool writer, Probe canRead)
{
    QImageIOPlugin::Capabilities capabilities;
    if (!device || !device->isOpen())
        return capabilities;
    // Testing isReadable() first keeps the probe off a write-only device. The two flags are
    // decided independently, so a read-write device can earn both, or CanWrite alone when the
    // probe refuses its contents.
    if (device->isReadable() && canRead(device))
        capabilities |= QImageIOPlugin::CanRead;
    if (writer && device->isWritable())
        capabilities |= QImageIOPlugin::CanWrite;
    return capabilities;
}

QImageIOPlugin::Capabilities pluginCapabilities(QIODevice *device, const QByteArray &format,
                                                std::initializer_list<FormatCapability> table,
                                                Probe canRead)
{
    if (!format.isEmpty())
        return capabilitiesForFormat(format, table);
    bool writer = false;
    for (const FormatCapability &entry : table)
        writer = writer || entry.capabilities.testFlag(QImageIOPlugin::CanWrite);
    return capabilitiesForDevice(device, writer, canRead);
}

bool canReadWithProbe(const QImageIOHandler &handler, const char *formatKey, Probe canRead)
{
    // The device is passed on even when it is null, so the probe has to handle that itself.
    if (!canRead(handler.device()))
        return false;
    // This is the const overload of setFormat(), which lets a handler record its format from
    // within a const canRead().
    handler.setFormat(formatKey);
    return true;
}

void logNoDevice(const char *handlerClass)
{
    qWarning("%s::canRead() called with no device", handlerClass);
}

void logNoDevice(const char *handlerClass, const QLoggingCategory &category, QtMsgType level)
{
    // Only QtDebugMsg is logged as debug; every other level comes out as a warning.
    if (level == QtDebugMsg)
        qCDebug(category, "%s::canRead() called with no device", handlerClass);
    else
        qCWarning(category, "%s::canRead() called with no device", handlerClass);
}

} // namespace vexo
