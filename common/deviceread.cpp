/*
 * Repeats short reads until the size is met, and undoes reads.
 */
#include "deviceread.h"

namespace vexo {

bool readFully(QIODevice *device, char *target, qint64 size)
{
    while (size > 0) {
        const qint64 got = device->read(target, size);
        if (got <= 0)
            return false;
        target += got;
        size -= got;
    }
    return true;
}

void restoreAfterRead(QIODevice *device, qint64 start, QByteArrayView bytes)
{
    if (!device->isSequential()) {
        device->seek(start);
        return;
    }
    // ungetChar() puts each byte in front, so pushing c, b, a makes the next read give abc.
    for (qsizetype i = bytes.size(); i-- > 0;)
        device->ungetChar(bytes.at(i));
}

} // namespace vexo
