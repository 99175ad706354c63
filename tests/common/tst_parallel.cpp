// The range splitter behind the multi-threaded decoders.

#include "parallel.h"

#include <QMutex>
#include <QTest>
#include <QThread>

#include <atomic>
#include <vector>

namespace {

// Work value handed to parallelFor as its second argument. It is the threshold itself, so
// smallJobRunsInline passes one less to get a job that has to stay on the calling thread.
constexpr qint64 LargeJob = vexo::ParallelMinimumWork;

// Holds VEXO_THREADS for one scope. The destructor runs even when a failed QCOMPARE returns early,
// so the value cannot reach the next row. It unsets the variable and does not bring back an
// earlier value.
class ThreadsOverride
{
public:
    explicit ThreadsOverride(const QByteArray &value) { qputenv("VEXO_THREADS", value); }
    ~ThreadsOverride() { qunsetenv("VEXO_THREADS"); }
};

} // namespace

class ParallelTest : public QObject
{
    Q_OBJECT

private slots:
    void threadCountFromEnvironment_data();
    void threadCountFromEnvironment();
    void everyItemOnce_data();
    void everyItemOnce();
    void smallJobRunsInline();
    void oneThreadRunsInline();
    void lowestFailureWins();
    void failureBeforeEveryLaterRange();
    void nestedCallRunsInline();
    void emptyJob();
};

void ParallelTest::threadCountFromEnvironment_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("expected");
    // The floor of 1 keeps the expectation usable even if Qt cannot tell the number of cores.
    const int ideal = std::max(1, QThread::idealThreadCount());
    QTest::newRow("one") << QByteArray("1") << 1;
    QTest::newRow("three") << QByteArray("3") << 3;
    // Zero, negative and unparsable values all fall back to the ideal count, while a value that is
    // too large is cut to 256.
    QTest::newRow("zero") << QByteArray("0") << ideal;
    QTest::newRow("negative") << QByteArray("-4") << ideal;
    QTest::newRow("not a number") << QByteArray("many") << ideal;
    QTest::newRow("huge") << QByteArray("100000") << 256;
}

void ParallelTest::threadCountFromEnvironment()
{
    QFETCH(QByteArray, value);
    QFETCH(int, expected);
    const ThreadsOverride threads(value);
    QCOMPARE(vexo::threadCount(), expected);
}

void ParallelTest::everyItemOnce_data()
{
    QTest::addColumn<QByteArray>("threads");
    QTest::addColumn<qint64>("count");
    // 1031 is prime, so no split into several ranges of equal size exists and some range has to
    // take the remainder. The empty value leaves VEXO_THREADS alone.
    QTest::newRow("all threads, odd count") << QByteArray() << qint64(1031);
    QTest::newRow("all threads, fewer items than threads") << QByteArray() << qint64(3);
    QTest::newRow("two threads") << QByteArray("2") << qint64(999);
    // 77 items for 40 threads are fewer than two each, which is where an empty range would show
    // up.
    QTest::newRow("more threads than cores") << QByteArray("40") << qint64(77);
}

void ParallelTest::everyItemOnce()
{
    QFETCH(QByteArray, threads);
    QFETCH(qint64, count);
    if (!threads.isEmpty())
        qputenv("VEXO_THREADS", threads);
    // Atomic counters make overlapping ranges visible: an item handled by two threads at once ends
    // at 2 instead of losing an increment.
    std::vector<std::atomic<int>> visits(count);
    const qint64 result = vexo::parallelFor(count, LargeJob, [&](qint64 begin, qint64 end) {
        // A failure here leaves only the lambda; the test function itself carries on to its own
        // checks.
        QVERIFY(begin < end);
        for (qint64 i = begin; i < end; ++i)
            ++visits[i];
    });
    // Unset before the first comparison, because a failing QCOMPARE returns from the function.
    qunsetenv("VEXO_THREADS");
    // This callback returns nothing and so reports no failure, which makes the result the full
    // count.
    QCOMPARE(result, count);
    for (qint64 i = 0; i < count; ++i)
        QCOMPARE(visits[i].load(), 1);
}

void ParallelTest::smallJobRunsInline()
{
    // A plain vector is enough: on a foreign thread the QCOMPARE in the callback fails and returns
    // before the vector is touched.
    std::vector<std::pair<qint64, qint64>> calls;
    const Qt::HANDLE caller = QThread::currentThreadId();
    vexo::parallelFor(500, LargeJob - 1, [&](qint64 begin, qint64 end) {
        QCOMPARE(QThread::currentThreadId(), caller);
        calls.emplace_back(begin, end);
    });
    QCOMPARE(calls.size(), size_t(1));
    QCOMPARE(calls.front(), std::make_pair(qint64(0), qint64(500)));
}

void ParallelTest::oneThreadRunsInline()
{
    // A single thread has to win over the amount of work, which is a hundred times the threshold
    // here.
    const ThreadsOverride threads("1");
    int calls = 0;
    vexo::parallelFor(5000, LargeJob * 100, [&](qint64 begin, qint64 end) {
        ++calls;
        QCOMPARE(begin, qint64(0));
        QCOMPARE(end, qint64(5000));
    });
    QCOMPARE(calls, 1);
}

void ParallelTest::lowestFailureWins()
{
    // Items 700 and 123 and 2000 fail; whichever range runs first, the
    // answer is the first in item order.
    for (int round = 0; round < 20; ++round) {
        // A range that returns less than its end has failed at that item. If 123 and 2000 fall
        // into different ranges, both are reported and the smaller must come back. Twenty rounds
        // give the threads a chance to finish in different orders.
        const qint64 failed =
                vexo::parallelFor(4000, LargeJob, [](qint64 begin, qint64 end) -> qint64 {
                    for (qint64 i = begin; i < end; ++i) {
                        if (i == 2000 || i == 700 || i == 123)
                            return i;
                    }
                    return end;
                });
        QCOMPARE(failed, qint64(123));
    }
}

void ParallelTest::failureBeforeEveryLaterRange()
{
    // Every item before the first failure is handled, whatever the threads do.
    std::vector<std::atomic<int>> visits(3001);
    const qint64 failed =
            vexo::parallelFor(3001, LargeJob, [&](qint64 begin, qint64 end) -> qint64 {
                for (qint64 i = begin; i < end; ++i) {
                    if (i == 2500)
                        return i;
                    // Item 2500 returns before this line and is not counted. Items after it may or
                    // may not have been visited, so the check below stops at 2499.
                    ++visits[i];
                }
                return end;
            });
    QCOMPARE(failed, qint64(2500));
    for (qint64 i = 0; i < 2500; ++i)
        QCOMPARE(visits[i].load(), 1);
}

void ParallelTest::nestedCallRunsInline()
{
    std::atomic<qint64> total{ 0 };
    std::atomic<int> innerCalls{ 0 };
    vexo::parallelFor(64, LargeJob, [&](qint64 begin, qint64 end) {
        for (qint64 i = begin; i < end; ++i) {
            vexo::parallelFor(100, LargeJob, [&](qint64 innerBegin, qint64 innerEnd) {
                ++innerCalls;
                total += innerEnd - innerBegin;
            });
        }
    });
    QCOMPARE(total.load(), qint64(6400));
    // 64 outer items of 100 inner ones give 6400. The number of inner calls is only bounded from
    // below, which leaves room for an inner job that is split.
    QVERIFY(innerCalls.load() >= 64);
}

void ParallelTest::emptyJob()
{
    bool called = false;
    // For an empty job the result 0 equals the count, so it reads as success.
    QCOMPARE(vexo::parallelFor(0, LargeJob, [&](qint64, qint64) { called = true; }), qint64(0));
    QVERIFY(!called);
}

QTEST_GUILESS_MAIN(ParallelTest)
#include "tst_parallel.moc"
