// Running independent pieces of one decode on several threads.
//
// Every plug-in has one thread pool of its own (this code is compiled into
// each plug-in), created on first use with QThread::idealThreadCount()
// threads. The environment variable VEXO_THREADS caps the number of threads
// one call uses: 1 keeps every decode on the caller's thread, a larger
// number allows that many threads (the caller's thread included); unset, 0
// or not a number means QThread::idealThreadCount().
//
// The API is one function:
//
//   qint64 failedAt = vexo::parallelFor(count, workSize,
//       [&](qint64 begin, qint64 end) -> qint64 { ...; return end; });
//
// It splits the items [0, count) into consecutive ranges and calls the body
// once per range, on the pool and on the caller's thread, and returns when
// every call has returned. The body returns `end` when all its items went
// well, or the index of its first item that failed. parallelFor returns the
// lowest failed index over all ranges, or `count` when nothing failed, so the
// first failure in item order decides what the caller reports, exactly as a
// loop on one thread would. After a failure, ranges that start beyond it may
// be skipped; ranges before it always run. Bodies returning void are
// accepted too (nothing fails; the result is then `count`).
//
// `workSize` is the size of the whole job in pixels (or a comparable count);
// below ParallelMinimumWork, with one thread, or when called from inside a
// pool thread (nested use), the body runs once over [0, count) on the
// caller's thread. Bodies must only write to memory of their own items; a
// scratch buffer declared inside the body exists at most once per running
// thread. Bodies must not log: report the failure index and let the caller
// write the message after parallelFor returns.
#pragma once

#include <QtGlobal>

#include <functional>
#include <type_traits>

namespace vexo {

// Jobs smaller than this (in pixels) run on the caller's thread: below about
// a megapixel, starting threads costs more than it saves.
inline constexpr qint64 ParallelMinimumWork = qint64(1) << 20;

// The number of threads a large job uses, the caller's included: at least 1.
int threadCount();

qint64 parallelForRanges(qint64 count, qint64 workSize,
                         const std::function<qint64(qint64, qint64)> &body);

// Whether a job of this size is shared out at all: large enough, more than
// one thread, and not already running on a pool thread.
bool runsInParallel(qint64 workSize);

// Runs task on the plug-in's pool (for helpers such as readRowBands that
// hand out work of their own).
void startOnPool(std::function<void()> task);

template<typename Body>
qint64 parallelFor(qint64 count, qint64 workSize, Body &&body)
{
    if constexpr (std::is_void_v<std::invoke_result_t<Body &, qint64, qint64>>) {
        return parallelForRanges(count, workSize, [&body](qint64 begin, qint64 end) -> qint64 {
            body(begin, end);
            return end;
        });
    } else {
        return parallelForRanges(count, workSize, [&body](qint64 begin, qint64 end) -> qint64 {
            return body(begin, end);
        });
    }
}

} // namespace vexo
