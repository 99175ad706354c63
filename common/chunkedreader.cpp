/*
 * Serves small reads from a buffer filled by large device reads. The unread bytes lie between
 * m_begin and m_end; the inline calls in the header advance m_begin and turn to refill() when too
 * few are left. Both refill() and readInto() go through readDevice(), which records the end of the
 * data or a failure for good.
 */
#include "chunkedreader.h"

#include "deviceread.h"

namespace vexo {

ChunkedReader::ChunkedReader(QIODevice *device, qint64 chunkSize, int options)
    : m_device(device), m_chunkSize(chunkSize), m_options(options)
{
}

ChunkedReader::~ChunkedReader()
{
    // Zeros added by fillPadded() are never among these bytes, because take() hands them out at
    // once.
    const qint64 unused = buffered();
    if ((m_options & GiveBackUnused) && unused > 0)
        restoreAfterRead(m_device, m_device->pos() - unused,
                         QByteArrayView(reinterpret_cast<const char *>(data()), unused));
}

bool ChunkedReader::readDevice(uchar *target, qint64 count, qint64 *got)
{
    *got = m_device->read(reinterpret_cast<char *>(target), count);
    if (*got < 0 && (m_options & FailOnReadError))
        m_failed = true;
    // A failed read also ends the data, and its -1 becomes 0 so that callers can add the count.
    m_deviceEnded = *got <= 0;
    *got = std::max<qint64>(*got, 0);
    return !m_deviceEnded;
}

// Keeps the unread bytes at the front of the buffer and reads behind them
// until `count` are buffered or the device ends.
qint64 ChunkedReader::refill(qint64 count)
{
    if (m_failed)
        return -1;
    const qint64 kept = buffered();
    if (m_begin > 0) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_begin, size_t(kept));
        m_begin = 0;
        m_end = kept;
    }
    // With a chunk size of 4096 and 10 bytes kept, refill(100) asks the device for 4086 bytes but
    // stops once 100 are buffered.
    const qint64 capacity = std::max(count, m_chunkSize);
    if (qint64(m_buffer.size()) < capacity)
        m_buffer.resize(size_t(capacity));
    qint64 got = 0;
    while (m_end < count && !m_deviceEnded) {
        readDevice(m_buffer.data() + m_end, capacity - m_end, &got);
        m_end += got;
    }
    if (m_failed)
        return -1;
    return std::min(count, m_end);
}

bool ChunkedReader::fillPadded(qint64 count)
{
    const qint64 got = refill(count);
    if (got < 0)
        return false;
    if (got < count) {
        std::memset(m_buffer.data() + m_begin + got, 0, size_t(count - got));
        // Counting the zeros as buffered lets take() advance m_begin by `count` without passing
        // m_end.
        m_end = m_begin + count;
        m_pastEnd = true;
    }
    return true;
}

qint64 ChunkedReader::read(uchar *target, qint64 count)
{
    qint64 copied = 0;
    while (copied < count && fill(1) > 0) {
        const qint64 step = std::min(count - copied, buffered());
        std::memcpy(target + copied, data(), size_t(step));
        m_begin += step;
        copied += step;
    }
    return copied;
}

bool ChunkedReader::readInto(uchar *target, qint64 count)
{
    const qint64 fromBuffer = std::min(count, buffered());
    if (fromBuffer > 0) {
        std::memcpy(target, data(), size_t(fromBuffer));
        m_begin += fromBuffer;
    }
    qint64 done = fromBuffer;
    qint64 got = 0;
    // The buffer is empty whenever this loop runs, so reading past it keeps the bytes in order.
    while (done < count && !m_deviceEnded) {
        readDevice(target + done, count - done, &got);
        done += got;
    }
    if (done < count && m_failed)
        return false;
    if (done < count) {
        std::memset(target + done, 0, size_t(count - done));
        m_pastEnd = true;
    }
    return true;
}

} // namespace vexo
