// Reading from devices that may deliver less than asked per call (pipes,
// sockets, compressed streams), and putting a device back after a read.
#pragma once

#include <QByteArrayView>
#include <QIODevice>

namespace vexo {

// Reads exactly `size` bytes into `target`, calling read() as often as the
// device needs; false when the device runs dry or fails first.
bool readFully(QIODevice *device, char *target, qint64 size);

inline bool readFully(QIODevice *device, uchar *target, qint64 size)
{
    return readFully(device, reinterpret_cast<char *>(target), size);
}

// Puts the device back where it stood before `bytes` were read from the
// position `start`: a sequential device gets the bytes pushed back with
// ungetChar(), last byte first; any other device is sought back to `start`.
void restoreAfterRead(QIODevice *device, qint64 start, QByteArrayView bytes);

} // namespace vexo
