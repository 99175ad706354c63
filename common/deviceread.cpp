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

} // namespace vexo
