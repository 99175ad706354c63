// One thread pool per plug-in and the range splitter that feeds it; see
// parallel.h for the contract.

#include "parallel.h"

#include <QRunnable>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace vexo {

namespace {

// An upper bound for VEXO_THREADS, so that a mistyped value cannot start
// thousands of threads.
constexpr int MaximumThreads = 256;
// Ranges per thread: enough to even out rows that cost more than others,
// few enough that handing them out costs nothing.
constexpr qint64 RangesPerThread = 4;

thread_local bool insidePoolThread = false;

QThreadPool *pluginPool()
{
    static QThreadPool pool;
    static const bool sized = [] {
        pool.setMaxThreadCount(std::max(1, QThread::idealThreadCount()));
        return true;
    }();
    Q_UNUSED(sized);
    return &pool;
}

// The shared state of one parallelForRanges call.
class RangeJob
{
public:
    RangeJob(const std::function<qint64(qint64, qint64)> &body, qint64 count, qint64 rangeSize)
        : m_body(body), m_count(count), m_rangeSize(rangeSize), m_firstFailure(count)
    {
    }

    // Takes ranges in order until none are left.
    void work()
    {
        for (;;) {
            const qint64 begin = m_nextBegin.fetch_add(m_rangeSize);
            if (begin >= m_count || begin >= m_firstFailure.load())
                return;
            const qint64 end = std::min(begin + m_rangeSize, m_count);
            const qint64 failed = std::clamp(m_body(begin, end), begin, end);
            if (failed < end)
                lowerFirstFailure(failed);
        }
    }

    qint64 firstFailure() const { return m_firstFailure.load(); }

private:
    void lowerFirstFailure(qint64 index)
    {
        qint64 current = m_firstFailure.load();
        while (index < current && !m_firstFailure.compare_exchange_weak(current, index)) { }
    }

    const std::function<qint64(qint64, qint64)> &m_body;
    const qint64 m_count;
    const qint64 m_rangeSize;
    std::atomic<qint64> m_nextBegin{ 0 };
    std::atomic<qint64> m_firstFailure;
};

class RangeWorker : public QRunnable
{
public:
    RangeWorker(RangeJob &job, QSemaphore &finished) : m_job(job), m_finished(finished)
    {
        setAutoDelete(false);
    }

    void run() override
    {
        insidePoolThread = true;
        m_job.work();
        insidePoolThread = false;
        m_finished.release();
    }

private:
    RangeJob &m_job;
    QSemaphore &m_finished;
};

} // namespace

int threadCount()
{
    bool ok = false;
    const int requested = qEnvironmentVariableIntValue("VEXO_THREADS", &ok);
    if (ok && requested >= 1)
        return std::min(requested, MaximumThreads);
    return std::max(1, QThread::idealThreadCount());
}

bool runsInParallel(qint64 workSize)
{
    return workSize >= ParallelMinimumWork && !insidePoolThread && threadCount() > 1;
}

void startOnPool(std::function<void()> task)
{
    QThreadPool *pool = pluginPool();
    pool->start([task = std::move(task)] {
        insidePoolThread = true;
        task();
        insidePoolThread = false;
    });
}

qint64 parallelForRanges(qint64 count, qint64 workSize,
                         const std::function<qint64(qint64, qint64)> &body)
{
    if (count <= 0)
        return 0;
    const int threads = threadCount();
    if (threads == 1 || count == 1 || workSize < ParallelMinimumWork || insidePoolThread)
        return std::clamp(body(0, count), qint64(0), count);

    const qint64 ranges = std::min(count, threads * RangesPerThread);
    const qint64 rangeSize = (count + ranges - 1) / ranges;
    const int helpers = int(std::min<qint64>(threads - 1, (count + rangeSize - 1) / rangeSize - 1));

    QThreadPool *pool = pluginPool();
    if (pool->maxThreadCount() < helpers)
        pool->setMaxThreadCount(helpers);

    RangeJob job(body, count, rangeSize);
    QSemaphore finished;
    std::vector<std::unique_ptr<RangeWorker>> workers;
    workers.reserve(helpers);
    for (int i = 0; i < helpers; ++i) {
        workers.push_back(std::make_unique<RangeWorker>(job, finished));
        pool->start(workers.back().get());
    }
    job.work();
    // Workers the pool has not started yet (it may be busy with another
    // handler's job) are taken back; the others are waited for.
    int started = 0;
    for (const auto &worker : workers) {
        if (!pool->tryTake(worker.get()))
            ++started;
    }
    finished.acquire(started);
    return job.firstFailure();
}

} // namespace vexo
