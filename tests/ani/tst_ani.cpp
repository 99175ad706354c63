// Animated cursors through the plug-in: the RIFF structure, frame order with
// and without a step sequence, delays, texts, jumps, and broken files.
// Files are assembled here around real icon and cursor frames made by Qt's
// own ICO writer.

#include "testsupport.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QLibraryInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

using namespace testsupport;

namespace {

// Builds animated cursor files in memory, plays them through the "ani" plug-in and compares what
// comes back with what was put in. The byte helpers feed AniFile, whose bytes() go either to a
// QImageReader or, through OpenHandler, straight to the handler. Generated frame i is filled with
// the colour at index i of this list, so the centre pixel of a decoded image tells which frame was
// delivered. The colours must therefore stay distinct and opaque. Qt Test runs initTestCase()
// first, and the other tests rely on the icon support it checks.
const QList<QRgb> FrameColors = { qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255),
                                  qRgb(255, 255, 0), qRgb(0, 255, 255) };

// Takes 64 bits so that container sizes pass without a cast, and keeps the low 32. A negative
// value goes out in two's complement: -1 becomes FF FF FF FF.
QByteArray le32(qint64 value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian<quint32>(quint32(value), bytes.data());
    return bytes;
}

// The size field holds the payload length without the pad byte, as RIFF requires. A 5-byte payload
// gets the size 5 but occupies 8 + 5 + 1 = 14 bytes, so the next chunk starts at an even offset.
QByteArray chunk(const QByteArray &id, const QByteArray &payload)
{
    QByteArray bytes = id + le32(payload.size()) + payload;
    if (payload.size() & 1)
        bytes += '\0';
    return bytes;
}

// The size counts the four type bytes as well as the content. No padding is added here: content
// made by chunk() is already even.
QByteArray list(const QByteArray &type, const QByteArray &content)
{
    return "LIST" + le32(4 + content.size()) + type + content;
}

QByteArray values(const QList<qint32> &entries)
{
    QByteArray bytes;
    for (qint32 entry : entries)
        bytes += le32(entry);
    return bytes;
}

// Nine 32-bit fields give a payload of 36 bytes, which the first field repeats as the header's own
// size; with its id and size the chunk takes 44 bytes. A new field would have to change that 36.
QByteArray aniHeader(qint32 frames, qint32 steps, qint32 width, qint32 height, qint32 displayRate)
{
    return chunk("anih",
                 le32(36) + le32(frames) + le32(steps) + le32(width) + le32(height) + le32(32)
                         + le32(1) + le32(displayRate) + le32(1));
}

// The size leaves out the eight bytes of "RIFF" and the size itself, but includes the form type
// "ACON".
QByteArray riff(const QByteArray &chunks)
{
    return "RIFF" + le32(4 + chunks.size()) + "ACON" + chunks;
}

QImage solid(QRgb color, int side = 4)
{
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(color);
    return image;
}

// A complete icon file from Qt's writer; as a cursor, the directory type is 2.
QByteArray iconFile(const QImage &image, bool cursor = false)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "ico");
    if (!writer.write(image))
        return {};
    // The directory type is a little-endian 16-bit word at offset 2 and its high byte is zero, so
    // setting the low byte is enough to turn an icon into a cursor.
    if (cursor)
        bytes[2] = 2;
    return bytes;
}

// Odd indices become cursors and even ones icons, so files with several frames exercise both
// kinds. The count must not exceed the five entries of FrameColors.
QList<QByteArray> colorFrames(int count)
{
    QList<QByteArray> frames;
    for (int i = 0; i < count; ++i)
        frames.append(iconFile(solid(FrameColors.at(i)), i % 2 == 1));
    return frames;
}

// An animated cursor assembled chunk by chunk; every field can be set wrong.
struct AniFile
{
    // The defaults describe a consistent file: three frames, three steps, no sequence. The counts
    // below are written as given and are not derived from the lists, so a test that changes frames
    // or sequence has to set them too unless it wants a mismatch.
    QList<QByteArray> frames = colorFrames(3);
    qint32 frameCount = 3;
    qint32 stepCount = 3;
    qint32 width = 4;
    qint32 height = 4;
    qint32 displayRate = 6;
    QList<qint32> rates;
    QList<qint32> sequence;
    QByteArray name;
    QByteArray artist;
    bool withHeader = true;

    // Writes one chunk per entry of frames, whatever frameCount says. With no frames the list is
    // still written, holding just its type.
    QByteArray framList() const
    {
        QByteArray icons;
        for (const QByteArray &frame : frames)
            icons += chunk("icon", frame);
        return list("fram", icons);
    }

    // Texts are stored with a terminating zero, which counts in the chunk size. Without any text
    // the whole list is left out rather than written empty.
    QByteArray infoList() const
    {
        QByteArray info;
        if (!name.isEmpty())
            info += chunk("INAM", name + '\0');
        if (!artist.isEmpty())
            info += chunk("IART", artist + '\0');
        return info.isEmpty() ? QByteArray() : list("INFO", info);
    }

    // Chunk order is texts, header, rates, sequence, frames. An empty rate or sequence list
    // produces no chunk, which is how a test asks for a file without one.
    QByteArray bytes() const
    {
        QByteArray chunks = infoList();
        if (withHeader)
            chunks += aniHeader(frameCount, stepCount, width, height, displayRate);
        if (!rates.isEmpty())
            chunks += chunk("rate", values(rates));
        if (!sequence.isEmpty())
            chunks += chunk("seq ", values(sequence));
        return riff(chunks + framList());
    }
};

// A null image gives 0, which cannot be mistaken for a frame: colours from qRgb() have alpha 255.
QRgb centre(const QImage &image)
{
    return image.isNull() ? 0 : image.pixel(image.width() / 2, image.height() / 2);
}

// The colour of every frame a reader delivers, up to a bound.
QList<QRgb> readAllColors(const QByteArray &bytes, int bound = 16)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ani");
    QList<QRgb> colors;
    // The bound ends the loop even if a damaged file kept delivering images. The first null image
    // ends it too, so frames behind an undecodable one do not show up in the result.
    for (int i = 0; i < bound; ++i) {
        const QImage image = reader.read();
        if (image.isNull())
            break;
        colors.append(centre(image));
    }
    return colors;
}

QList<QRgb> colorsOf(const QList<int> &frameIndices)
{
    QList<QRgb> colors;
    for (int index : frameIndices)
        colors.append(FrameColors.at(index));
    return colors;
}

// Gives tests the handler itself, with return values and options that QImageReader would hide. The
// buffer is declared before the handler because members are destroyed in reverse order: the device
// must outlive the handler that reads from it.
struct OpenHandler
{
    QBuffer buffer;
    std::unique_ptr<QImageIOHandler> handler;

    explicit OpenHandler(const QByteArray &bytes)
    {
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        handler = createHandler("ani", &buffer, "ani");
    }

    // Returns 0 when the read fails, so comparing with a frame colour also checks that reading
    // succeeded.
    QRgb readColor()
    {
        QImage image;
        return handler->read(&image) ? centre(image) : 0;
    }
};

} // namespace

// Qt Test runs the private slots in order of declaration and calls a slot ending in _data first to
// supply the rows for the test of the same name. Renaming one of a pair separates them.
class AniTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void frameOrder_data();
    void frameOrder();
    void delays_data();
    void delays();
    void texts_data();
    void texts();
    void size_data();
    void size();
    void jumpsWithoutSequence();
    void jumpsWithSequence();
    void oddSizedFrames_data();
    void oddSizedFrames();
    void invalidStructure_data();
    void invalidStructure();
    void probe_data();
    void probe();
    void canReadOnFrameChunk();
    void undecodableFrameAdvances();
    void sample();
    void imageMagickFrames();
    void damagedFilesFailCleanly();
};

// If a check here fails, Qt Test runs none of the tests. Reading "cur" and writing "ico" are
// checked separately, because iconFile() reports a failed write merely as an empty array, which
// would surface later as puzzling frame mismatches.
void AniTest::initTestCase()
{
    useBuiltPluginsOnly();
    // Frames are decoded by Qt's own ICO/CUR reader.
    QCoreApplication::addLibraryPath(QLibraryInfo::path(QLibraryInfo::PluginsPath));
    QVERIFY(QImageReader::supportedImageFormats().contains("cur"));
    QVERIFY(!iconFile(solid(FrameColors.at(0))).isEmpty());
}

void AniTest::frameOrder_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QList<int>>("frames");
    QTest::addColumn<int>("imageCount");

    QTest::newRow("file order") << AniFile().bytes() << QList<int>{ 0, 1, 2 } << 3;

    // The image count follows the steps, not the stored frames: five steps over three frames give
    // 5. stepCount has to match the sequence length, or the file is rejected as in
    // invalidStructure_data().
    AniFile sequenced;
    sequenced.stepCount = 5;
    sequenced.sequence = { 2, 0, 1, 0, 2 };
    QTest::newRow("step sequence starting on the last frame")
            << sequenced.bytes() << QList<int>{ 2, 0, 1, 0, 2 } << 5;

    AniFile identity;
    identity.sequence = { 0, 1, 2 };
    QTest::newRow("identity sequence") << identity.bytes() << QList<int>{ 0, 1, 2 } << 3;

    AniFile single;
    single.frames = colorFrames(1);
    single.frameCount = single.stepCount = 1;
    QTest::newRow("single frame") << single.bytes() << QList<int>{ 0 } << 1;

    // Without a sequence the frames are read until a chunk other than "icon".
    AniFile extra;
    // The header promises two frames while the list holds three. All three are delivered, yet
    // imageCount() still reports the 2 from the header.
    extra.frameCount = extra.stepCount = 2;
    QTest::newRow("more icons than frames") << extra.bytes() << QList<int>{ 0, 1, 2 } << 2;
}

void AniTest::frameOrder()
{
    QFETCH(QByteArray, file);
    QFETCH(QList<int>, frames);
    QFETCH(int, imageCount);

    // A first pass checks which frames arrive; the second reader below checks the counters around
    // each read.
    QCOMPARE(readAllColors(file), colorsOf(frames));

    QBuffer buffer;
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ani");
    QCOMPARE(reader.imageCount(), imageCount);
    // In Qt a loop count of -1 means the animation repeats for ever. The handler does not rewind
    // by itself, though: after the last frame canRead() and read() fail.
    QCOMPARE(reader.loopCount(), -1);
    QVERIFY(reader.supportsAnimation());
    for (int i = 0; i < frames.size(); ++i) {
        // The current number equals the number of images read so far, so it is 0 before the first
        // read.
        QCOMPARE(reader.currentImageNumber(), i);
        QVERIFY(reader.canRead());
        QVERIFY(!reader.read().isNull());
    }
    QVERIFY(!reader.canRead());
    QVERIFY(reader.read().isNull());
}

// Rates count sixtieths of a second, converted as rate * 1000 / 60 with the fraction dropped: 6
// gives 100 ms and 1 gives 16 ms.
void AniTest::delays_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QList<int>>("delays");

    // The delay before any read, then after each read.
    AniFile plain;
    plain.displayRate = 6;
    QTest::newRow("display rate") << plain.bytes() << QList<int>{ 100, 100, 100, 100 };

    AniFile rated;
    // After a read the delay belongs to the image just delivered: 3, 6 and 90 give 50, 100 and
    // 1500. Before any read it is that of the last entry, hence the leading 1500.
    rated.rates = { 3, 6, 90 };
    QTest::newRow("rate list") << rated.bytes() << QList<int>{ 1500, 50, 100, 1500 };

    AniFile sequenced;
    // Rates are looked up by step, not by frame number: frame 1 is shown in the first two steps,
    // once for 16 ms and once for 33 ms.
    sequenced.stepCount = 4;
    sequenced.sequence = { 1, 1, 0, 2 };
    sequenced.rates = { 1, 2, 3, 4 };
    QTest::newRow("rates follow the steps")
            << sequenced.bytes() << QList<int>{ 66, 16, 33, 50, 66 };

    AniFile beyond;
    // Two rates cover the first two of three stored icons. The third falls back to the display
    // rate, 30 * 1000 / 60 = 500 ms, while the value before any read is still the last listed
    // rate, 400 ms.
    beyond.frameCount = beyond.stepCount = 2;
    beyond.rates = { 12, 24 };
    beyond.displayRate = 30;
    QTest::newRow("past the rate list the display rate")
            << beyond.bytes() << QList<int>{ 400, 200, 400, 500 };

    AniFile huge;
    // The conversion gives about 35.8 thousand million milliseconds, far beyond an int, so the
    // result must be clamped instead of wrapping.
    huge.displayRate = 0x7FFFFFFF;
    QTest::newRow("huge rate saturates") << huge.bytes() << QList<int>{ INT_MAX, INT_MAX };
}

void AniTest::delays()
{
    QFETCH(QByteArray, file);
    QFETCH(QList<int>, delays);

    OpenHandler open(file);
    QVERIFY(open.handler);
    QCOMPARE(open.handler->nextImageDelay(), delays.first());
    for (int i = 1; i < delays.size(); ++i) {
        QImage image;
        QVERIFY(open.handler->read(&image));
        QCOMPARE(open.handler->nextImageDelay(), delays.at(i));
    }
}

void AniTest::texts_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("artist");
    QTest::addColumn<QString>("description");

    QTest::newRow("none") << QByteArray() << QByteArray() << QString();
    // With its terminating zero "Busy" takes 5 bytes, so a pad byte follows that the reader has to
    // skip to find the next chunk.
    QTest::newRow("title") << QByteArray("Busy") << QByteArray()
                           << QStringLiteral("Title: Busy\n\n");
    QTest::newRow("author") << QByteArray() << QByteArray("Jo") << QStringLiteral("Author: Jo\n\n");
    QTest::newRow("both, odd sizes padded")
            << QByteArray("Hourglass") << QByteArray("Ann Lee")
            << QStringLiteral("Title: Hourglass\n\nAuthor: Ann Lee\n\n");
    // A description built by chained QString::arg() calls would replace the %1 or %2 inside the
    // title with the artist; the text has to come through unchanged.
    QTest::newRow("placeholder in text") << QByteArray("%1 %2") << QByteArray("x")
                                         << QStringLiteral("Title: %1 %2\n\nAuthor: x\n\n");
}

void AniTest::texts()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, artist);
    QFETCH(QString, description);

    AniFile file;
    file.name = name;
    file.artist = artist;
    OpenHandler open(file.bytes());
    QCOMPARE(open.handler->option(QImageIOHandler::Description).toString(), description);
    // The name is delivered bare, without the "Title: " label that the description adds.
    QCOMPARE(open.handler->option(QImageIOHandler::Name).toString(), QString::fromLatin1(name));
    QCOMPARE(open.handler->option(QImageIOHandler::Animation).toBool(), true);
    QVERIFY(!open.handler->option(QImageIOHandler::ImageFormat).isValid());
    QVERIFY(!open.handler->supportsOption(QImageIOHandler::ImageFormat));
    // The texts come before the frames; all frames still read.
    QCOMPARE(readAllColors(file.bytes()), colorsOf({ 0, 1, 2 }));
}

void AniTest::size_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QSize>("size");

    AniFile stated;
    // The stated size deliberately differs from the 4 by 4 frames, which shows that the header
    // wins when it gives a size.
    stated.width = 32;
    stated.height = 48;
    QTest::newRow("from anih") << stated.bytes() << QSize(32, 48);

    AniFile fromFrame;
    fromFrame.width = 0;
    fromFrame.height = 0;
    fromFrame.frames = { iconFile(solid(FrameColors.at(0), 24)) };
    fromFrame.frameCount = fromFrame.stepCount = 1;
    QTest::newRow("from the first icon entry") << fromFrame.bytes() << QSize(24, 24);

    // Copies the zero header size and the single frame. An icon directory entry keeps each side in
    // one byte, where 256 is written as 0, and that 0 is passed on as it is.
    AniFile large = fromFrame;
    large.frames = { iconFile(solid(FrameColors.at(0), 256)) };
    QTest::newRow("256 pixels stored as 0") << large.bytes() << QSize(0, 0);

    AniFile noFrames;
    // With no icon to consult, the header values are returned unchanged, even the negative width.
    noFrames.width = -1;
    noFrames.frames.clear();
    QTest::newRow("neither") << noFrames.bytes() << QSize(-1, 4);
}

void AniTest::size()
{
    QFETCH(QByteArray, file);
    QFETCH(QSize, size);
    OpenHandler open(file);
    QCOMPARE(open.handler->option(QImageIOHandler::Size).toSize(), size);
    // Asking for the size may read ahead into the file, but the device must be back at its start
    // afterwards.
    QCOMPARE(open.buffer.pos(), 0);
}

void AniTest::jumpsWithoutSequence()
{
    AniFile file;
    file.frames = colorFrames(5);
    file.frameCount = file.stepCount = 5;
    OpenHandler open(file.bytes());
    QImageIOHandler &h = *open.handler;

    QVERIFY(h.jumpToImage(3));
    QCOMPARE(h.currentImageNumber(), 3);
    QCOMPARE(open.readColor(), FrameColors.at(3));
    QCOMPARE(h.currentImageNumber(), 4);
    QVERIFY(h.jumpToImage(1));
    QCOMPARE(open.readColor(), FrameColors.at(1));
    // Reading image 1 moved the current number to 2, so the jump to the next image lands on 3 and
    // skips image 2.
    QVERIFY(h.jumpToNextImage());
    QCOMPARE(h.currentImageNumber(), 3);
    QCOMPARE(open.readColor(), FrameColors.at(3));
    QVERIFY(h.jumpToImage(0));
    QCOMPARE(open.readColor(), FrameColors.at(0));
    // Valid numbers run from 0 to 4. Both failed jumps keep the number 1 left by the read of image
    // 0, and the next read goes on from there.
    QVERIFY(!h.jumpToImage(5));
    QVERIFY(!h.jumpToImage(-1));
    QCOMPARE(h.currentImageNumber(), 1);
    QCOMPARE(open.readColor(), FrameColors.at(1));

    // A jump that runs out of frames leaves the handler where it was.
    AniFile missing = file;
    // The header still promises five frames, so image 4 passes as a valid number and the jump
    // fails only because the fourth icon is missing.
    missing.frames = colorFrames(3);
    OpenHandler broken(missing.bytes());
    QCOMPARE(broken.readColor(), FrameColors.at(0));
    QVERIFY(!broken.handler->jumpToImage(4));
    QCOMPARE(broken.handler->currentImageNumber(), 1);
    QCOMPARE(broken.readColor(), FrameColors.at(1));
}

void AniTest::jumpsWithSequence()
{
    AniFile file;
    file.stepCount = 6;
    // Frames 0, 1 and 2 each appear twice, so a jump must go by step: step 4 shows frame 2, and
    // steps 2 and 3 both show frame 0.
    file.sequence = { 1, 2, 0, 0, 2, 1 };
    OpenHandler open(file.bytes());
    QImageIOHandler &h = *open.handler;

    QVERIFY(h.jumpToImage(0));
    QCOMPARE(open.readColor(), FrameColors.at(1));
    QVERIFY(h.jumpToImage(4));
    QCOMPARE(h.currentImageNumber(), 4);
    QCOMPARE(open.readColor(), FrameColors.at(2));
    QCOMPARE(h.currentImageNumber(), 5);
    // The current step is 5, the last one. The failed jump must leave it there, so the next read
    // still delivers frame 1.
    QVERIFY(!h.jumpToNextImage());
    QCOMPARE(open.readColor(), FrameColors.at(1));
    QVERIFY(h.jumpToImage(3));
    QVERIFY(h.jumpToNextImage());
    QCOMPARE(h.currentImageNumber(), 4);
    QCOMPARE(open.readColor(), FrameColors.at(2));
    QVERIFY(h.jumpToImage(2));
    QCOMPARE(open.readColor(), FrameColors.at(0));
    QCOMPARE(open.readColor(), FrameColors.at(0));
    QVERIFY(!h.jumpToImage(6));
    QVERIFY(h.jumpToImage(0));
    QCOMPARE(open.readColor(), FrameColors.at(1));

    // A step naming a frame that does not exist cannot be reached.
    AniFile outOfRange = file;
    // Step 1 names frame 7 of a file with three. The file as a whole stays usable: step 2 can
    // still be reached and shows frame 1.
    outOfRange.sequence = { 0, 7, 1, 2, 0, 1 };
    OpenHandler bad(outOfRange.bytes());
    QVERIFY(!bad.handler->jumpToImage(1));
    QVERIFY(bad.handler->jumpToImage(2));
    QCOMPARE(bad.readColor(), FrameColors.at(1));
}

void AniTest::oddSizedFrames_data()
{
    QTest::addColumn<QList<int>>("sequence");
    QTest::addColumn<QList<int>>("frames");
    QTest::newRow("file order") << QList<int>() << QList<int>{ 0, 1, 2 };
    QTest::newRow("step sequence") << QList<int>{ 2, 1, 0 } << QList<int>{ 2, 1, 0 };
}

void AniTest::oddSizedFrames()
{
    QFETCH(QList<int>, sequence);
    QFETCH(QList<int>, frames);

    // A trailing byte after the icon data makes each payload odd-sized; the
    // writer pads every chunk to an even size.
    AniFile file;
    // An odd payload keeps its odd size in the chunk header. A reader that ignored the pad byte
    // would look for the next "icon" one byte early and lose the remaining frames.
    for (QByteArray &frame : file.frames) {
        if (frame.size() % 2 == 0)
            frame += '\0';
    }
    file.sequence = sequence;
    QCOMPARE(readAllColors(file.bytes()), colorsOf(frames));

    OpenHandler open(file.bytes());
    // Jumps have to get past the padded chunks as well; image 2 is frame 2 in file order and frame
    // 0 in the reversed sequence.
    QVERIFY(open.handler->jumpToImage(2));
    QCOMPARE(open.readColor(), FrameColors.at(frames.at(2)));
}

// An empty warning means that the row expects no particular message, only the failure.
void AniTest::invalidStructure_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("warning");

    QByteArray shortHeader = riff(chunk("anih", QByteArray(30, '\0')) + AniFile().framList());
    QTest::newRow("anih size") << shortHeader
                               << QStringLiteral("anih chunk size does not match ANIHEADER size");

    AniFile steps;
    steps.stepCount = 4;
    const QString stepsWarning = QStringLiteral(
            "ANIHandler: 'nSteps' is not equal to 'nFrames' but no 'seq' entries were provided");
    QTest::newRow("steps without sequence") << steps.bytes() << stepsWarning;

    AniFile identity = steps;
    // The sequence length matches the four steps, but counting up from 0 it says no more than file
    // order does. It is treated as absent, so the file fails exactly like the previous row.
    identity.sequence = { 0, 1, 2, 3 };
    QTest::newRow("identity sequence is dropped") << identity.bytes() << stepsWarning;

    AniFile sequence;
    sequence.stepCount = 4;
    sequence.sequence = { 2, 1, 0 };
    QTest::newRow("sequence length")
            << sequence.bytes()
            << QStringLiteral(
                       "ANIHandler: count of entries in 'seq' does not match 'nSteps' in anih");

    AniFile rates;
    rates.rates = { 1, 2 };
    QTest::newRow("rate length")
            << rates.bytes()
            << QStringLiteral(
                       "ANIHandler: count of entries in 'rate' does not match 'nSteps' in anih");

    AniFile frames;
    frames.frameCount = 4;
    frames.stepCount = 3;
    // The sequence is needed to reach the frame count check: without it, three steps against four
    // frames would give the warning about missing 'seq' entries.
    frames.sequence = { 2, 1, 0 };
    QTest::newRow("frame count")
            << frames.bytes()
            << QStringLiteral(
                       "ANIHandler: number of actual frames does not match 'nFrames' in anih");

    AniFile oddRate;
    QByteArray bytes = oddRate.bytes();
    // The inserted chunk follows the header, which is found by its exact bytes. The five arguments
    // must therefore equal the defaults of AniFile, or nothing is replaced and the file stays
    // valid. The RIFF size is not adjusted for the 14 added bytes.
    bytes.replace(aniHeader(3, 3, 4, 4, 6),
                  aniHeader(3, 3, 4, 4, 6) + chunk("rate", QByteArray(6, '\1')));
    QTest::newRow("rate not a multiple of 4") << bytes << QString();

    QByteArray zeroSize = AniFile().bytes();
    zeroSize.replace(4, 4, le32(0));
    QTest::newRow("RIFF size 0") << zeroSize << QString();

    AniFile truncated;
    truncated.sequence = { 2, 1, 0 };
    // The RIFF start takes 12 bytes, the header chunk 44 and the sequence chunk 8 + 12 = 20, 76 in
    // all. Cutting at 80 leaves just the word "LIST" of the frame list.
    QTest::newRow("truncated before the frames") << truncated.bytes().left(80) << QString();
}

void AniTest::invalidStructure()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, warning);

    // A failed scan is tried again by each of the five calls below.
    OpenHandler open(file);
    // Qt Test fails a test whose announced message never arrives, so the count must match the
    // calls that scan the file: imageCount, loopCount, nextImageDelay, option and read. Adding or
    // removing such a call means changing the 5.
    for (int call = 0; call < 5 && !warning.isEmpty(); ++call)
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    QCOMPARE(open.handler->imageCount(), 0);
    QCOMPARE(open.handler->loopCount(), 0);
    QCOMPARE(open.handler->nextImageDelay(), 0);
    QVERIFY(!open.handler->option(QImageIOHandler::Size).isValid());
    QImage image;
    QVERIFY(!open.handler->read(&image));
    QCOMPARE(open.buffer.pos(), 0);
}

void AniTest::probe_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("accepted");
    const QByteArray valid = AniFile().bytes();
    QTest::newRow("animated cursor") << valid << true;
    // Twelve bytes suffice for recognition: "RIFF", the size and "ACON". One byte less cuts the
    // form type short.
    QTest::newRow("header only") << valid.left(12) << true;
    QTest::newRow("11 bytes") << valid.left(11) << false;
    QTest::newRow("other form type") << QByteArray(valid).replace(8, 4, "WAVE") << false;
    QTest::newRow("not RIFF") << QByteArray(valid).replace(0, 4, "RIFX") << false;
}

void AniTest::probe()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, accepted);

    OpenHandler open(bytes);
    // The marker shows whether canRead() touched the format: it becomes "ani" on success and must
    // stay as it was on refusal.
    open.handler->setFormat("keep");
    QCOMPARE(open.handler->canRead(), accepted);
    QCOMPARE(open.handler->format(), accepted ? QByteArray("ani") : QByteArray("keep"));
    QCOMPARE(open.buffer.pos(), 0);

    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    // No format is named here, so the reader has to find the plug-in from the content alone.
    QImageReader reader(&buffer);
    QCOMPARE(reader.format(), accepted ? QByteArray("ani") : QByteArray());
}

void AniTest::canReadOnFrameChunk()
{
    const QByteArray bytes = AniFile().bytes();
    OpenHandler open(bytes);
    // Puts the device where it stands between two frames, at an "icon" chunk instead of the RIFF
    // start. The handler must accept that position too, or playback would end after the first
    // image.
    open.buffer.seek(bytes.indexOf("icon"));
    open.handler->setFormat("keep");
    QVERIFY(open.handler->canRead());
    QCOMPARE(open.handler->format(), QByteArray("ani"));

    QTest::ignoreMessage(QtWarningMsg, "ANIHandler::canRead() called with no device");
    open.handler->setDevice(nullptr);
    QVERIFY(!open.handler->canRead());
}

void AniTest::undecodableFrameAdvances()
{
    AniFile file;
    // The chunk around these 40 bytes is intact, so just the decoding fails. The handler still
    // moves on to image 2 and does not offer the same bad frame again.
    file.frames[1] = QByteArray(40, 'x');
    OpenHandler open(file.bytes());
    QCOMPARE(open.readColor(), FrameColors.at(0));
    QImage image;
    QVERIFY(!open.handler->read(&image));
    QCOMPARE(open.handler->currentImageNumber(), 2);
    QCOMPARE(open.readColor(), FrameColors.at(2));
}

void AniTest::sample()
{
    const QByteArray bytes = readFixture(QStringLiteral("../examples/sample.ani"));
    QVERIFY(!bytes.isEmpty());
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QCOMPARE(reader.format(), QByteArray("ani"));
    QVERIFY(reader.imageCount() > 1);
    int frames = 0;
    // The limit of 64 keeps the loop finite; a sample with more images than that would fail the
    // comparison below.
    while (frames < 64 && !reader.read().isNull())
        ++frames;
    QCOMPARE(frames, reader.imageCount());
}

void AniTest::imageMagickFrames()
{
    const QString convert = imageMagick();
    if (convert.isEmpty())
        QSKIP("ImageMagick (Debian package imagemagick) is not installed");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    AniFile file;
    file.frames.clear();
    QList<QImage> expected;
    for (int i = 0; i < 3; ++i) {
        QImage picture(32, 32, QImage::Format_ARGB32);
        picture.fill(Qt::transparent);
        for (int y = 0; y < 32; ++y) {
            // Row y starts at (y * (i + 1)) % 7 and ends before 32 - 4 * i. For i = 2 and y = 1
            // that fills columns 3 to 23. The gaps stay transparent, so the comparison also covers
            // alpha, and the factors keep each colour value within 255.
            for (int x = (y * (i + 1)) % 7; x < 32 - i * 4; ++x)
                picture.setPixel(x, y, qRgba(x * 8, y * 8, i * 100, 255));
        }
        const QString png = dir.filePath(QStringLiteral("frame%1.png").arg(i));
        const QString ico = dir.filePath(QStringLiteral("frame%1.ico").arg(i));
        QVERIFY(picture.save(png, "PNG"));
        QVERIFY(runTool(convert, { png, ico }));
        QFile icon(ico);
        QVERIFY(icon.open(QIODevice::ReadOnly));
        file.frames.append(icon.readAll());
        expected.append(picture);
    }
    // A zero header size makes the handler take the size from the first icon entry, here one
    // written by another program.
    file.width = file.height = 0;
    file.stepCount = 4;
    file.sequence = { 1, 0, 2, 1 };
    OpenHandler open(file.bytes());
    QCOMPARE(open.handler->option(QImageIOHandler::Size).toSize(), QSize(32, 32));
    for (int index : file.sequence) {
        QImage image;
        QVERIFY(open.handler->read(&image));
        QVERIFY(sameArgbPixels(image, expected.at(index)));
    }
}

void AniTest::damagedFilesFailCleanly()
{
    AniFile file;
    // Includes texts, rates and a sequence so that the damage below reaches each kind of chunk the
    // handler parses.
    file.stepCount = 4;
    file.sequence = { 2, 0, 1, 2 };
    file.rates = { 1, 2, 3, 4 };
    file.name = "name";
    const QByteArray valid = file.bytes();
    // Broken structures log their warnings; only crashes and sanitizer reports matter here.
    const QuietMessages quiet;
    for (int length = 0; length < valid.size(); length += 3)
        readAllColors(valid.left(length));
    for (int offset = 0; offset < valid.size(); offset += 2) {
        QByteArray damaged = valid;
        // XOR with a non-zero value is certain to change the byte. Chunks start at even offsets,
        // so the loop hits bytes 0 and 2 of each chunk size: a header size of 36 becomes 129 in
        // one pass and grows by 10,813,440 in another.
        damaged[offset] = char(damaged.at(offset) ^ 0xA5);
        readAllColors(damaged);
        OpenHandler open(damaged);
        // Results are ignored on purpose, since a damaged file may still be partly readable.
        // Jumping forward and then back exercises the seeking code, which plain reading may not
        // reach.
        open.handler->jumpToImage(3);
        open.handler->jumpToImage(1);
        open.readColor();
    }
}

QTEST_MAIN(AniTest)
#include "tst_ani.moc"
