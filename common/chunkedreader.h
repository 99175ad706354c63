// Reading a device in large chunks and handing its bytes out from memory.
//
// Decoders that take a few bytes at a time (packet headers, run lengths,
// single pixels) read through one ChunkedReader instead of asking the device
// for every byte. The reader asks the device for `chunkSize` bytes whenever
// its buffer runs dry; take() keeps what is left and tops the buffer up to
// `chunkSize` (or to the count asked, when that is larger), so the bytes
// handed out are always contiguous. Once the device reports its end (a read
// of nothing, or a failed read) it is not asked again.
//
// Options:
// - FailOnReadError: a read that fails makes take() answer null and
//   readInto() false from then on (what was buffered before stays
//   available); without it a failed read is the end of the data.
// - GiveBackUnused: the bytes read ahead but not handed out go back to the
//   device when the reader is destroyed (restoreAfterRead), so the device
//   stands just after the last byte the decoder used.
//
// Bytes asked for beyond the end of the data are handed out as zeros by
// take() and readInto(); pastEnd() tells that this happened. getByte() and
// read() never pad: they answer -1 or a short count instead.
#pragma once

#include <QIODevice>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vexo {

class ChunkedReader
{
public:
    enum Option { NoOptions = 0x0, FailOnReadError = 0x1, GiveBackUnused = 0x2 };

    ChunkedReader(QIODevice *device, qint64 chunkSize, int options = NoOptions);
    ~ChunkedReader();
    ChunkedReader(const ChunkedReader &) = delete;
    ChunkedReader &operator=(const ChunkedReader &) = delete;

    // The bytes buffered and not yet handed out, and where they start.
    qint64 buffered() const { return m_end - m_begin; }
    const uchar *data() const { return m_buffer.data() + m_begin; }
    // Hands out `count` buffered bytes (at most buffered()).
    void skip(qint64 count) { m_begin += count; }

    // Buffers at least `count` bytes where the data still holds them; answers
    // how many are buffered, up to `count` (fewer only at the end of the
    // data), or -1 after a read error with FailOnReadError.
    qint64 fill(qint64 count) { return buffered() >= count ? count : refill(count); }

    // True when no byte is left, neither buffered nor on the device.
    bool atEnd() { return fill(1) <= 0; }

    // The next byte, or -1 at the end of the data.
    int getByte()
    {
        if (m_begin == m_end && refill(1) <= 0)
            return -1;
        return m_buffer[size_t(m_begin++)];
    }

    // `count` contiguous bytes, zero-padded where the data ends; null after a
    // read error with FailOnReadError. Valid until the next call.
    const uchar *take(qint64 count)
    {
        if (m_end - m_begin < count && !fillPadded(count))
            return nullptr;
        const uchar *bytes = data();
        m_begin += count;
        return bytes;
    }

    // Copies up to `count` bytes to `target`; answers how many came.
    qint64 read(uchar *target, qint64 count);

    // Copies `count` bytes to `target`, the buffered ones first and the rest
    // straight from the device, zero-padded where the data ends; false on a
    // read error with FailOnReadError.
    bool readInto(uchar *target, qint64 count);

    // True once zeros were handed out for bytes beyond the end of the data.
    bool pastEnd() const { return m_pastEnd; }

private:
    qint64 refill(qint64 count);
    bool fillPadded(qint64 count);
    // One read of the device into `target`; false once the device has ended
    // or failed.
    bool readDevice(uchar *target, qint64 count, qint64 *got);

    QIODevice *m_device;
    const qint64 m_chunkSize;
    const int m_options;
    std::vector<uchar> m_buffer;
    qint64 m_begin = 0;
    qint64 m_end = 0;
    bool m_deviceEnded = false;
    bool m_failed = false;
    bool m_pastEnd = false;
};

} // namespace vexo
