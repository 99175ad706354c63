/*
 * Points m_bytes at a QBuffer's storage or a file mapping, and falls back to readAll() for
 * sequential devices, other device types and files that are empty or cannot be mapped.
 */
#include "devicememory.h"

#include <QBuffer>
#include <QFile>

#include <limits>

namespace vexo {

DeviceMemory::DeviceMemory(QIODevice *device)
{
    if (!device->isSequential()) {
        const qint64 start = device->pos();
        const qint64 size = device->size() - start;
        const char *memory = nullptr;
        if (auto *buffer = qobject_cast<QBuffer *>(device)) {
            memory = buffer->data().constData() + start;
        } else if (auto *file = qobject_cast<QFile *>(device); file && size > 0) {
            m_mapped = file->map(start, size);
            m_file = m_mapped ? file : nullptr;
            memory = reinterpret_cast<const char *>(m_mapped);
        }
        if (memory && size >= 0 && size <= std::numeric_limits<qsizetype>::max()) {
            // fromRawData() does not copy, so the buffer's storage or the mapping must stay in
            // place while m_bytes is used.
            m_bytes = QByteArray::fromRawData(memory, qsizetype(size));
            device->seek(start + size);
            return;
        }
    }
    m_bytes = device->readAll();
}

DeviceMemory::~DeviceMemory()
{
    // The file object must still exist here.
    if (m_mapped)
        m_file->unmap(m_mapped);
}

} // namespace vexo
