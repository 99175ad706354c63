// Every reader against damaged input: each fixture cut at many offsets and
// with bytes flipped (no crash, hang or sanitizer report; failing is fine),
// headers that declare enormous pictures (refused without the memory), and
// the allocation limit of QImageReader.

#include "testsupport.h"

#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QImageReader>
#include <QRandomGenerator>
#include <QTest>

#include <sys/resource.h>

using namespace testsupport;

namespace {

// Every plug-in's key, from the build's list.
const QList<QByteArray> ReaderKeys = QByteArray(VEXO_READER_KEYS).split(',');

// Checks only that the library file exists, without loading it, so a key left out of this build is
// passed over or skipped instead of failing.
bool built(const QByteArray &key)
{
    return QFile::exists(
            QString::fromUtf8(VEXO_PLUGIN_DIR "/vexo_%1.so").arg(QString::fromLatin1(key)));
}

// Reads every frame (up to a few) and touches the pixels.
void readAll(const QByteArray &bytes, const QByteArray &format)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    // Size and frame count are asked for before the first read so that the header-only paths meet
    // the damaged bytes too. Their answers don't matter.
    reader.size();
    reader.imageCount();
    // Four frames at most, so damage that yields an endless animation cannot stall the sweep.
    for (int frame = 0; frame < 4; ++frame) {
        const QImage image = reader.read();
        if (image.isNull())
            break;
        // Reading the first byte of each row makes a bad row pointer show up here. The sum is at
        // most 255 times the height, so the check after the loop holds; it merely puts the sum to
        // use.
        quint64 sum = 0;
        for (int y = 0; y < image.height(); ++y)
            sum += image.constScanLine(y)[0];
        QVERIFY(sum < quint64(-1));
        if (!reader.canRead())
            break;
    }
}

// Offsets to cut at: all of them for small files, a spread for larger ones,
// fewer where every read runs an external program or a heavy codec.
QList<qsizetype> cutOffsets(qsizetype size, const QByteArray &key)
{
    // The number of cuts per file. With 1500 and a 10000-byte file, offsets 0 to 749 are taken one
    // by one, then 750 more in steps of about 12: 750, 762, and so on up to 9987.
    const qsizetype budget = key == "eps" ? 24 : (key == "avif" || key == "jxl") ? 300 : 1500;
    QList<qsizetype> offsets;
    if (size <= budget) {
        for (qsizetype i = 0; i < size; ++i)
            offsets << i;
        return offsets;
    }
    const qsizetype dense = budget / 2;
    for (qsizetype i = 0; i < dense; ++i)
        offsets << i;
    // The file is larger than the budget here, so the step exceeds 1 and no offset repeats. The
    // last one stays below size, so the undamaged file is not among the cuts.
    for (qsizetype i = 0; i < budget - dense; ++i)
        offsets << dense + (size - dense) * i / (budget - dense);
    return offsets;
}

// Starts from a one-byte array because two chars joined by + would be added as integers. 0x1234
// becomes 34 12, and zero bytes are kept.
QByteArray le16(quint16 v)
{
    return QByteArray(1, char(v & 0xFF)) + char(v >> 8);
}
QByteArray be16(quint16 v)
{
    return QByteArray(1, char(v >> 8)) + char(v & 0xFF);
}
// High half first: 300000 is 0x000493E0 and becomes 00 04 93 E0.
QByteArray be32(quint32 v)
{
    return be16(quint16(v >> 16)) + be16(quint16(v));
}

// Linux reports ru_maxrss in kilobytes. It is a high-water mark that never falls, so a difference
// of two calls shows growth beyond the earlier peak, not current use.
long peakRssMb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// Colours wrap at 256 and alpha runs from 255 down to 128, so the picture has real transparency
// but no fully transparent pixel whose colour a writer might drop.
QImage gradient(int side)
{
    QImage image(side, side, QImage::Format_ARGB32);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            image.setPixel(x, y, qRgba(x & 255, y & 255, (x + y) & 255, 255 - (x & 127)));
    return image;
}

} // namespace

// Qt Test calls initTestCase first, then runs each test once per row laid out by the slot of the
// same name ending in _data.
class RobustnessTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void damagedFixtures_data();
    void damagedFixtures();
    void enormousHeaders_data();
    void enormousHeaders();
    void allocationLimit_data();
    void allocationLimit();
};

void RobustnessTest::initTestCase()
{
    useBuiltPluginsOnly();
    // Hostile input makes plug-ins log; the test is about what they do, not what they say.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    // Set in this process's environment before any row runs, so code reading it later, or a
    // program started from here, sees the value.
    qputenv("VEXO_EPS_TIME_LIMIT_MS", "3000");
}

void RobustnessTest::damagedFixtures_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QString>("file");
    for (const QByteArray &key : ReaderKeys) {
        if (!built(key))
            continue;
        QStringList files;
        // A directory that does not exist lists no files, so a key without one still gets its
        // sample, if there is one.
        QDir data(fixturePath(QStringLiteral("%1/data").arg(QLatin1String(key))));
        for (const QString &name : data.entryList(QDir::Files))
            files << data.filePath(name);
        const QString sample =
                QString::fromUtf8(VEXO_SOURCE_DIR "/examples/sample.%1").arg(QLatin1String(key));
        if (QFile::exists(sample))
            files << sample;
        for (const QString &file : files) {
            // The size cap keeps the run short: one file can be read 1650 times, 1500 cuts and 150
            // flips.
            if (QFileInfo(file).size() <= 512 * 1024 && !file.endsWith(".png"))
                QTest::addRow("%s %s", key.constData(), qPrintable(QFileInfo(file).fileName()))
                        << key << file;
        }
    }
}

// Nothing is asserted about the pictures. A row passes by getting through all its reads.
void RobustnessTest::damagedFixtures()
{
    QFETCH(QByteArray, key);
    QFETCH(QString, file);
    QFile input(file);
    QVERIFY(input.open(QIODevice::ReadOnly));
    const QByteArray bytes = input.readAll();
    for (qsizetype offset : cutOffsets(bytes.size(), key))
        readAll(bytes.left(offset), key);
    // Seeding from the path repeats the same damage on each run for that path, while other files
    // get other damage.
    QRandomGenerator random(quint32(qHash(file)));
    const int flips = key == "eps" ? 8 : 150;
    for (int i = 0; i < flips && !bytes.isEmpty(); ++i) {
        QByteArray damaged = bytes;
        // The first 64 flips fall in the first 512 bytes, where headers usually lie, and later
        // ones anywhere. With 8 flips, EPS files are hit near the start only. bounded() needs a
        // positive limit, hence the loop's test for empty input.
        const qsizetype at = i < 64
                ? qsizetype(random.bounded(int(qMin<qsizetype>(bytes.size(), 512))))
                : qsizetype(random.bounded(int(bytes.size())));
        // Exclusive-or with one set bit always changes the byte, so the damaged copy differs from
        // the original in exactly one bit.
        damaged[at] = char(damaged[at] ^ (1 << random.bounded(8)));
        readAll(damaged, key);
    }
}

void RobustnessTest::enormousHeaders_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray tail(4096, '\x55');
    QTest::newRow("qoi") << QByteArray("qoi")
                         << QByteArray("qoif") + be32(300000) + be32(300000) + "\x04\x00" + tail;
    // The explicit length of 12 keeps the zero bytes, at which a plain C string would end. At 4
    // bytes a pixel the picture would need about 16 GB.
    QTest::newRow("tga") << QByteArray("tga")
                         << QByteArray("\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12)
                    + le16(65535) + le16(65535) + "\x20\x28" + tail;
    // PCX stores the last column and row, not the size: 0 to 65534 means 65535 pixels.
    QTest::newRow("pcx") << QByteArray("pcx")
                         << QByteArray("\x0a\x05\x01\x08", 4) + le16(0) + le16(0) + le16(65534)
                    + le16(65534) + le16(72) + le16(72) + QByteArray(49, '\0') + "\x03"
                    + le16(65535) + QByteArray(58, '\0') + tail;
    QTest::newRow("rgb") << QByteArray("rgb")
                         << be16(474) + "\x00\x01" + be16(3) + be16(65535) + be16(65535) + be16(4)
                    + QByteArray(500, '\0') + tail;
    QTest::newRow("ras") << QByteArray("ras")
                         << be32(0x59A66A95) + be32(200000) + be32(200000) + be32(32) + be32(0)
                    + be32(1) + be32(0) + be32(0) + tail;
    QTest::newRow("pfm") << QByteArray("pfm") << QByteArray("PF\n200000 200000\n-1.0\n") + tail;
    // A 512-byte block whose fields are then patched in place. Each replace swaps two bytes for
    // two, so later offsets stay right.
    QByteArray pxr = QByteArray("\x80\xe8\x00\x00", 4) + QByteArray(508, '\0');
    pxr.replace(416, 2, le16(65535))
            .replace(418, 2, le16(65535))
            .replace(424, 2, le16(14))
            .replace(426, 2, le16(2));
    pxr.replace(428, 2, le16(512));
    QTest::newRow("pxr") << QByteArray("pxr") << pxr + tail;
    QTest::newRow("hdr") << QByteArray("hdr")
                         << QByteArray(
                                    "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 200000 +X 200000\n")
                    + tail;
    // The three zero lengths leave the sections between header and pixel data empty.
    QTest::newRow("psd") << QByteArray("psd")
                         << QByteArray("8BPS") + be16(1) + QByteArray(6, '\0') + be16(3)
                    + be32(300000) + be32(300000) + be16(8) + be16(3) + be32(0) + be32(0) + be32(0)
                    + be16(0) + tail;
    QTest::newRow("pic") << QByteArray("pic")
                         << be32(0x5380F634) + be32(0x406D70A4) + QByteArray(80, '\0') + "PICT"
                    + be16(65535) + be16(65535) + be32(0x3F800000) + be16(3) + be16(0)
                    + "\x00\x08\x02\xf0" + tail;
    QTest::newRow("xcf") << QByteArray("xcf")
                         << QByteArray("gimp xcf file\0", 14) + be32(300000) + be32(300000)
                    + be32(0) + be32(0) + be32(0) + be32(40) + be32(0) + be32(300000) + be32(300000)
                    + be32(0) + tail;
}

// A header declaring gigapixels fails, under Qt's default allocation limit,
// without taking the memory it declares (no buffer is sized from it first).
void RobustnessTest::enormousHeaders()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, bytes);
    if (!built(key))
        QSKIP("plug-in not built");
    // Taken just before the read, so earlier rows' memory is not charged to this one.
    const long before = peakRssMb();
    const QImage image = readImage(bytes, key);
    QVERIFY(image.isNull());
    QVERIFY2(peakRssMb() - before < 256,
             qPrintable(QStringLiteral("peak grew by %1 MB").arg(peakRssMb() - before)));
}

void RobustnessTest::allocationLimit_data()
{
    QTest::addColumn<QByteArray>("key");
    for (const char *key : { "qoi", "tga", "pcx", "rgb", "pic", "jxl", "avif", "eps" })
        QTest::newRow(key) << QByteArray(key);
}

// A limit of 1 MB refuses a 1.6 MB picture; a limit of 0 means none.
void RobustnessTest::allocationLimit()
{
    QFETCH(QByteArray, key);
    if (!built(key))
        QSKIP("plug-in not built");
    // 640 x 640 pixels at 4 bytes make 1638400 bytes, above the 1048576 of a 1 MB limit. EPS input
    // is typed out as PostScript; the others come from the writers, with "rgb" written under the
    // name "sgi".
    const QByteArray bytes = key == "eps"
            ? QByteArray("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 640 640\n0 0 1 setrgbcolor 0 "
                         "0 640 640 rectfill\n")
            : writeImage(gradient(640), key == "rgb" ? QByteArray("sgi") : key, 60);
    QVERIFY(!bytes.isEmpty());
    const int previous = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(1);
    const bool refused = readImage(bytes, key).isNull();
    QImageReader::setAllocationLimit(0);
    const QImage unlimited = readImage(bytes, key);
    // The limit is shared by the whole process. It is restored before the checks because a failing
    // one returns at once and would leave later rows without a limit.
    QImageReader::setAllocationLimit(previous);
    QVERIFY(refused);
    QCOMPARE(unlimited.size(), QSize(640, 640));
}

QTEST_MAIN(RobustnessTest)
#include "tst_robustness.moc"
