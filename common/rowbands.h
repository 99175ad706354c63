// Reading a picture band by band in file order while other threads convert
// the bands already read.
//
//   const qint64 delivered = vexo::readRowBands(rows, rowBytes, workSize,
//       [&](qint64 first, qint64 count, uchar *bytes) -> qint64 {
//           ... read or decode rows [first, first + count) into bytes, rowBytes each;
//           return the number of rows delivered; },
//       [&](qint64 first, qint64 count, const uchar *bytes) {
//           ... convert those rows into the image; });
//
// `read` runs for consecutive bands in row order and never for two bands at
// once, so it may use the device, a decoder's state or a buffer of the
// caller's. `convert` runs for each band once its read has returned, on any
// thread and in any order, for the rows the read delivered; it must only
// write the image rows of its band and must not fail. When `read` delivers
// fewer rows than asked, no later band is read or converted. The result is
// the index of the first row not delivered, or `rows` when all were.
//
// Every thread has one band buffer of its own (see BandBytes). Below
// ParallelMinimumWork (see parallel.h), with one thread, or when the caller
// passes workSize 0, everything runs on the caller's thread, in the same
// order, through the same two functions. Pass deviceWorkSize(device, pixels)
// when `read` uses a device: sequential devices (pipes, sockets) are read
// only on the thread that owns them.
#pragma once

#include "parallel.h"

#include <QIODevice>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace vexo {

// On one thread a band is about a quarter of a typical L2 cache, so the
// bytes stay in cache between the read and the conversion; when threads
// share the work, bands are larger, so that handing the device from one
// thread to the next costs little beside the work.
inline constexpr qint64 BandBytes = 256 * 1024;
inline constexpr qint64 SharedBandBytes = 2048 * 1024;

inline qint64 deviceWorkSize(const QIODevice *device, qint64 pixels)
{
    return device->isSequential() ? 0 : pixels;
}

template<typename Read, typename Convert>
qint64 readRowBands(qint64 rows, qint64 rowBytes, qint64 workSize, Read &&read, Convert &&convert)
{
    if (rows <= 0)
        return 0;
    const bool shared = workSize >= ParallelMinimumWork && threadCount() > 1;
    const qint64 bandBytes = shared ? SharedBandBytes : BandBytes;
    const qint64 rowsPerBand = std::clamp<qint64>(bandBytes / std::max<qint64>(rowBytes, 1), 1, rows);
    const qint64 bands = (rows + rowsPerBand - 1) / rowsPerBand;

    // The thread that waits for band b waits on turns[b % TurnSlots], so a
    // finished read wakes the next band's thread and not every waiting one.
    constexpr qint64 TurnSlots = 64;
    std::mutex mutex;
    std::condition_variable turns[TurnSlots];
    qint64 nextBand = 0;
    qint64 firstMissing = rows;

    parallelFor(bands, workSize, [&](qint64 firstBand, qint64 endBand) {
        std::vector<uchar> buffer(size_t(std::min(rowsPerBand, rows) * rowBytes));
        for (qint64 band = firstBand; band < endBand; ++band) {
            const qint64 first = band * rowsPerBand;
            const qint64 count = std::min(rowsPerBand, rows - first);
            qint64 delivered = 0;
            {
                std::unique_lock<std::mutex> lock(mutex);
                turns[band % TurnSlots].wait(lock, [&] { return nextBand == band; });
                if (firstMissing == rows) {
                    delivered = std::clamp<qint64>(read(first, count, buffer.data()), 0, count);
                    if (delivered < count)
                        firstMissing = first + delivered;
                }
                nextBand = band + 1;
            }
            turns[(band + 1) % TurnSlots].notify_all();
            if (delivered > 0)
                convert(first, delivered, static_cast<const uchar *>(buffer.data()));
        }
    });
    return firstMissing;
}

} // namespace vexo
