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
// `read` runs on the caller's thread for consecutive bands in row order, so
// it may use the device, a decoder's state or a buffer of the caller's.
// `convert` runs for each band once its read has returned, on a pool thread
// and in any order, for the rows the read delivered; it must only write the
// image rows of its band and must not fail. When `read` delivers fewer rows
// than asked, no later band is read. The result is the index of the first
// row not delivered, or `rows` when all were; every delivered row has been
// converted when readRowBands returns.
//
// At most one band buffer per thread is in use (see BandBytes and
// SharedBandMemory). Below
// ParallelMinimumWork (see parallel.h), with one thread, or when the caller
// passes workSize 0, everything runs on the caller's thread, in the same
// order, through the same two functions.
#pragma once

#include "parallel.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace vexo {

// On one thread a band is about a quarter of a typical L2 cache, so the
// bytes stay in cache between the read and the conversion; when threads
// share the work, bands are larger, so that handing a band to a pool thread
// costs little beside the work.
inline constexpr qint64 BandBytes = 256 * 1024;
inline constexpr qint64 SharedBandBytes = 1024 * 1024;
// The band buffers together hold at most this much (but two at least), so a
// read needs little memory beside its picture; four conversions at once
// already take what memory bandwidth there is.
inline constexpr qint64 SharedBandMemory = 8 * 1024 * 1024;

template<typename Read, typename Convert>
qint64 readRowBands(qint64 rows, qint64 rowBytes, qint64 workSize, Read &&read, Convert &&convert)
{
    if (rows <= 0)
        return 0;
    const bool shared = runsInParallel(workSize);
    const qint64 rowsPerBand = std::clamp<qint64>(
            (shared ? SharedBandBytes : BandBytes) / std::max<qint64>(rowBytes, 1), 1, rows);
    const size_t bandSize = size_t(rowsPerBand * rowBytes);
    if (!shared) {
        std::vector<uchar> buffer(bandSize);
        for (qint64 first = 0; first < rows; first += rowsPerBand) {
            const qint64 count = std::min(rowsPerBand, rows - first);
            const qint64 delivered =
                    std::clamp<qint64>(read(first, count, buffer.data()), 0, count);
            if (delivered > 0)
                convert(first, delivered, static_cast<const uchar *>(buffer.data()));
            if (delivered < count)
                return first + delivered;
        }
        return rows;
    }

    // The caller's thread reads every band, one after the other, into a free
    // buffer and hands it to the pool for converting; it waits only when all
    // buffers are being converted, and at the end for the last conversions.
    const size_t bufferCount =
            size_t(std::clamp<qint64>(SharedBandMemory / qint64(bandSize), 2, threadCount()));
    std::vector<std::vector<uchar>> buffers(bufferCount);
    std::vector<size_t> free(buffers.size());
    for (size_t i = 0; i < free.size(); ++i)
        free[i] = i;
    std::mutex mutex;
    std::condition_variable returned;
    size_t converting = 0;
    qint64 firstMissing = rows;
    for (qint64 first = 0; first < rows; first += rowsPerBand) {
        size_t slot = 0;
        {
            std::unique_lock<std::mutex> lock(mutex);
            returned.wait(lock, [&] { return !free.empty(); });
            slot = free.back();
            free.pop_back();
        }
        std::vector<uchar> &buffer = buffers[slot];
        buffer.resize(bandSize);
        const qint64 count = std::min(rowsPerBand, rows - first);
        const qint64 delivered = std::clamp<qint64>(read(first, count, buffer.data()), 0, count);
        if (delivered > 0) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++converting;
            }
            startOnPool([&, slot, first, delivered] {
                convert(first, delivered, static_cast<const uchar *>(buffers[slot].data()));
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    free.push_back(slot);
                    --converting;
                }
                returned.notify_all();
            });
        } else {
            std::lock_guard<std::mutex> lock(mutex);
            free.push_back(slot);
        }
        if (delivered < count) {
            firstMissing = first + delivered;
            break;
        }
    }
    std::unique_lock<std::mutex> lock(mutex);
    returned.wait(lock, [&] { return converting == 0; });
    return firstMissing;
}

} // namespace vexo
