// Reading from devices that may deliver less than asked per call (pipes,
// sockets, compressed streams).
#pragma once

#include <QIODevice>

namespace vexo {

// Reads exactly `size` bytes into `target`, calling read() as often as the
// device needs; false when the device runs dry or fails first.
bool readFully(QIODevice *device, char *target, qint64 size);

inline bool readFully(QIODevice *device, uchar *target, qint64 size)
{
    return readFully(device, reinterpret_cast<char *>(target), size);
}

} // namespace vexo
