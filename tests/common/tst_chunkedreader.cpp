// The buffered device reader shared by the decoders and the helper that
// gives read bytes back to a device.

#include "chunkedreader.h"
#include "deviceread.h"

#include <QBuffer>
#include <QTest>

#include <vector>

namespace {

using vexo::ChunkedReader;

constexpr qint64 Chunk = 64;

QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(i * 7 + 3);
    return bytes;
}

// Serves its bytes like a file or like a pipe, at most `maxPerRead` per read
// (0: as many as asked), failing every read that reaches `failAt` (-1:
// never). Records the size of every read asked for.
class ScriptedDevice : public QIODevice
{
public:
    ScriptedDevice(const QByteArray &bytes, bool sequential, qint64 maxPerRead = 0,
                   qint64 failAt = -1)
        : m_bytes(bytes), m_sequential(sequential), m_maxPerRead(maxPerRead), m_failAt(failAt)
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    bool isSequential() const override { return m_sequential; }
    qint64 size() const override { return m_sequential ? 0 : m_bytes.size(); }
    bool seek(qint64 position) override
    {
        if (m_sequential || !QIODevice::seek(position))
            return false;
        m_offset = position;
        return true;
    }

    std::vector<qint64> requests;

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        requests.push_back(maxSize);
        qint64 count = std::min<qint64>(maxSize, m_bytes.size() - m_offset);
        if (m_maxPerRead > 0)
            count = std::min(count, m_maxPerRead);
        if (m_failAt >= 0 && m_offset + count > m_failAt) {
            if (m_offset >= m_failAt)
                return -1;
            count = m_failAt - m_offset;
        }
        if (count > 0)
            std::memcpy(data, m_bytes.constData() + m_offset, size_t(count));
        m_offset += count;
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_bytes;
    bool m_sequential;
    qint64 m_maxPerRead;
    qint64 m_failAt;
    qint64 m_offset = 0;
};

// What the reader hands out for `count` bytes from `offset` when `usable`
// bytes of `source` can be read: the bytes, then zeros.
QByteArray expected(const QByteArray &source, qint64 usable, qint64 offset, qint64 count)
{
    QByteArray bytes = source.mid(offset, std::max<qint64>(0, std::min(count, usable - offset)));
    bytes.append(QByteArray(count - bytes.size(), '\0'));
    return bytes;
}

QByteArray bytesAt(const uchar *data, qint64 count)
{
    return QByteArray(reinterpret_cast<const char *>(data), count);
}

} // namespace

class ChunkedReaderTest : public QObject
{
    Q_OBJECT

private slots:
    void handsOutTheDeviceBytes_data();
    void handsOutTheDeviceBytes();
    void asksForWholeChunks();
    void readErrorFailsOnlyWhenAsked();
    void givesBackUnusedBytes_data();
    void givesBackUnusedBytes();
    void restoreAfterRead_data();
    void restoreAfterRead();
};

void ChunkedReaderTest::handsOutTheDeviceBytes_data()
{
    QTest::addColumn<bool>("sequential");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("maxPerRead");
    QTest::addColumn<qint64>("failAt");

    for (const bool sequential : { false, true }) {
        const QByteArray kind = sequential ? "sequential, " : "random access, ";
        QTest::newRow(kind + "whole reads")
                << sequential << qint64(1000) << qint64(0) << qint64(-1);
        QTest::newRow(kind + "short reads")
                << sequential << qint64(1000) << qint64(7) << qint64(-1);
        QTest::newRow(kind + "data ends in a take")
                << sequential << qint64(200) << qint64(0) << qint64(-1);
        QTest::newRow(kind + "data ends in a read")
                << sequential << qint64(80) << qint64(5) << qint64(-1);
        QTest::newRow(kind + "data ends in readInto")
                << sequential << qint64(400) << qint64(0) << qint64(-1);
        QTest::newRow(kind + "read error is the end")
                << sequential << qint64(1000) << qint64(0) << qint64(250);
        QTest::newRow(kind + "empty") << sequential << qint64(0) << qint64(0) << qint64(-1);
    }
}

// take() and readInto() pad with zeros past the end of the data, getByte()
// and read() stop there; every byte before the end is the device's.
void ChunkedReaderTest::handsOutTheDeviceBytes()
{
    QFETCH(bool, sequential);
    QFETCH(qint64, size);
    QFETCH(qint64, maxPerRead);
    QFETCH(qint64, failAt);
    const QByteArray source = pattern(qsizetype(size));
    const qint64 usable = failAt >= 0 ? std::min(size, failAt) : size;
    ScriptedDevice device(source, sequential, maxPerRead, failAt);
    ChunkedReader reader(&device, Chunk);

    qint64 offset = 0;
    QCOMPARE(reader.atEnd(), usable == 0);
    QCOMPARE(bytesAt(reader.take(5), 5), expected(source, usable, offset, 5));
    offset += 5;
    QCOMPARE(reader.getByte(), offset < usable ? int(uchar(source[offset])) : -1);
    offset = std::min(offset + 1, std::max(usable, offset));

    std::vector<uchar> target(300);
    const qint64 got = reader.read(target.data(), 100);
    QCOMPARE(got, std::clamp<qint64>(usable - offset, 0, 100));
    QCOMPARE(bytesAt(target.data(), got), source.mid(offset, got));
    offset += got;

    QCOMPARE(bytesAt(reader.take(200), 200), expected(source, usable, offset, 200));
    offset += 200;
    QVERIFY(reader.readInto(target.data(), 300));
    QCOMPARE(bytesAt(target.data(), 300), expected(source, usable, offset, 300));
    offset += 300;

    QCOMPARE(reader.pastEnd(), usable < offset);
    QVERIFY(reader.atEnd() || usable > offset);
    QCOMPARE(reader.getByte(), usable > offset ? int(uchar(source[offset])) : -1);
}

// The device is asked for a chunk whenever the buffer runs dry, for what
// tops the buffer up to a larger take, and by readInto() for what the buffer
// does not hold.
void ChunkedReaderTest::asksForWholeChunks()
{
    ScriptedDevice device(pattern(1000), true);
    ChunkedReader reader(&device, Chunk);
    reader.take(5);
    reader.getByte();
    std::vector<uchar> target(300);
    reader.read(target.data(), 100);
    reader.take(200);
    QVERIFY(reader.readInto(target.data(), 300));
    QCOMPARE(device.requests, (std::vector<qint64>{ 64, 64, 178, 300 }));

    // Once the device has ended it is not asked again.
    ScriptedDevice shortDevice(pattern(10), false);
    ChunkedReader shortReader(&shortDevice, Chunk);
    shortReader.take(20);
    shortReader.take(20);
    QVERIFY(shortReader.atEnd());
    QCOMPARE(shortDevice.requests, (std::vector<qint64>{ 64, 54 }));
}

void ChunkedReaderTest::readErrorFailsOnlyWhenAsked()
{
    const QByteArray source = pattern(1000);
    ScriptedDevice device(source, true, 0, 100);
    ChunkedReader reader(&device, Chunk, ChunkedReader::FailOnReadError);
    QCOMPARE(bytesAt(reader.take(60), 60), source.left(60));
    // The bytes read before the error are still handed out.
    QCOMPARE(bytesAt(reader.take(40), 40), source.mid(60, 40));
    QCOMPARE(reader.take(1), nullptr);
    QCOMPARE(reader.fill(1), qint64(-1));
    std::vector<uchar> target(10);
    QVERIFY(!reader.readInto(target.data(), 10));
    QVERIFY(reader.atEnd());
    QVERIFY(!reader.pastEnd());

    ScriptedDevice failingInto(source, false, 0, 100);
    ChunkedReader intoReader(&failingInto, Chunk, ChunkedReader::FailOnReadError);
    std::vector<uchar> large(200);
    QVERIFY(!intoReader.readInto(large.data(), 200));
}

void ChunkedReaderTest::givesBackUnusedBytes_data()
{
    QTest::addColumn<bool>("sequential");
    QTest::addColumn<qint64>("maxPerRead");
    QTest::addColumn<int>("used");
    QTest::newRow("random access, within the first chunk") << false << qint64(0) << 10;
    QTest::newRow("sequential, within the first chunk") << true << qint64(0) << 10;
    QTest::newRow("random access, after several chunks") << false << qint64(0) << 150;
    QTest::newRow("sequential, after several chunks") << true << qint64(0) << 150;
    QTest::newRow("sequential, short reads") << true << qint64(9) << 150;
    QTest::newRow("random access, a whole chunk used") << false << qint64(0) << 128;
    QTest::newRow("sequential, nothing used") << true << qint64(0) << 0;
}

// With GiveBackUnused the device stands just after the last byte handed out
// once the reader is gone, as if it had been read byte by byte.
void ChunkedReaderTest::givesBackUnusedBytes()
{
    QFETCH(bool, sequential);
    QFETCH(qint64, maxPerRead);
    QFETCH(int, used);
    const QByteArray source = pattern(1000);
    ScriptedDevice device(source, sequential, maxPerRead);
    {
        ChunkedReader reader(&device, Chunk, ChunkedReader::GiveBackUnused);
        QVERIFY(!reader.atEnd());
        for (int i = 0; i < used; ++i)
            QCOMPARE(reader.getByte(), int(uchar(source[i])));
    }
    if (!sequential)
        QCOMPARE(device.pos(), qint64(used));
    QCOMPARE(device.readAll(), source.mid(used));

    // Without the option the bytes read ahead stay read.
    ScriptedDevice keeping(source, sequential, maxPerRead);
    {
        ChunkedReader reader(&keeping, Chunk);
        reader.take(10);
    }
    const qint64 readAhead =
            maxPerRead > 0 ? (10 + maxPerRead - 1) / maxPerRead * maxPerRead : Chunk;
    QCOMPARE(keeping.readAll().size(), source.size() - readAhead);
}

void ChunkedReaderTest::restoreAfterRead_data()
{
    QTest::addColumn<bool>("sequential");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("count");
    QTest::newRow("random access, from the start") << false << 0 << 18;
    QTest::newRow("random access, from inside") << false << 100 << 64;
    QTest::newRow("sequential, from the start") << true << 0 << 18;
    QTest::newRow("sequential, from inside") << true << 100 << 64;
    QTest::newRow("sequential, one byte") << true << 3 << 1;
    QTest::newRow("sequential, nothing read") << true << 5 << 0;
    QTest::newRow("random access, past the end") << false << 990 << 64;
    QTest::newRow("sequential, past the end") << true << 990 << 64;
}

void ChunkedReaderTest::restoreAfterRead()
{
    QFETCH(bool, sequential);
    QFETCH(int, start);
    QFETCH(int, count);
    const QByteArray source = pattern(1000);
    ScriptedDevice device(source, sequential);
    QCOMPARE(device.read(start).size(), start);
    const qint64 position = device.pos();
    const QByteArray bytes = device.read(count);
    QCOMPARE(bytes, source.mid(start, count));
    vexo::restoreAfterRead(&device, position, bytes);
    if (!sequential)
        QCOMPARE(device.pos(), qint64(start));
    QCOMPARE(device.readAll(), source.mid(start));

    // Random-access devices are sought back, even past bytes not read.
    QBuffer buffer;
    buffer.setData(source);
    buffer.open(QIODevice::ReadOnly);
    buffer.seek(start);
    buffer.read(count);
    vexo::restoreAfterRead(&buffer, start, QByteArray());
    QCOMPARE(buffer.pos(), qint64(start));
}

QTEST_GUILESS_MAIN(ChunkedReaderTest)
#include "tst_chunkedreader.moc"
