// The bytes from a device's position to its end in memory, without a copy
// where the device already holds them (QBuffer) or the file can be mapped
// (QFile); read into memory otherwise.
#pragma once

#include <QByteArray>

class QFile;
class QIODevice;

namespace vexo {

class DeviceMemory
{
public:
    // Takes every byte behind the device's position and leaves the device at
    // its end, as readAll() does.
    explicit DeviceMemory(QIODevice *device);
    ~DeviceMemory();

    DeviceMemory(const DeviceMemory &) = delete;
    DeviceMemory &operator=(const DeviceMemory &) = delete;

    // Valid while this object lives.
    const QByteArray &bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
    QFile *m_file = nullptr;
    uchar *m_mapped = nullptr;
};

} // namespace vexo
