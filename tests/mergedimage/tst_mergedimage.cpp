// The merged image of zipped layered documents through the plug-in: the
// probe, reading "mergedimage.png" stored or deflated, documents that must
// fail, oversized entries, ZIP64 and sequential devices. Built once for the
// Tarvo key and once for the OpenRaster key.

#include "qtcompat.h"
#include "testsupport.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <vector>

#include <sys/resource.h>
#include <zip.h>

using namespace testsupport;

namespace {

const QByteArray Key = DOCUMENT_KEY;
const QByteArray MimeType = DOCUMENT_MIME_TYPE;

// The result has no symmetry, so a flipped, shifted or wrongly scaled copy fails a pixel
// comparison. In the 37x23 picture, pixel (3, 5) gets red 3 * 255 / 37 = 20, green 55, blue 3 ^ 5
// = 6 and alpha 136. Alpha stays within 128 to 255, so no pixel is fully transparent and loses its
// colour.
QImage picture(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = qRgba(x * 255 / width, y * 255 / height, (x ^ y) & 255, 128 + (x + y) % 128);
    }
    return image;
}

QByteArray png(const QImage &image)
{
    QByteArray bytes;
    // QBuffer writes straight through to the byte array, so the bytes are complete without closing
    // the buffer first.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, "png").write(image);
    return bytes;
}

// The tests fill this with brace lists, so the order of the fields matters: { "mergedimage.png",
// {}, false, true } is an empty directory entry. libzip is given pointers into name and data, so
// an entry must outlive the zipArchive() call that uses it.
struct Entry
{
    QByteArray name;
    QByteArray data;
    // Ignored for a directory, and by zip64Archive(), which stores every entry.
    bool deflated = false;
    bool directory = false;
    // Goes into the local file header only, between the entry's name and its data, so it moves the
    // data further into the file.
    QByteArray localExtraField = {};
    // When not zero, the data is followed by this many zero bytes, made as
    // libzip reads them.
    zip_uint64_t zeros = 0;
};

// Some bytes, then zeros up to the size.
struct ZeroSource
{
    QByteArray prefix;
    zip_uint64_t size = 0;
    // Reset by each open, so libzip may read the source from the start more than once.
    zip_uint64_t offset = 0;
    zip_error_t error{};

    static zip_int64_t callback(void *userdata, void *data, zip_uint64_t length,
                                zip_source_cmd_t command)
    {
        auto *source = static_cast<ZeroSource *>(userdata);
        switch (command) {
        case ZIP_SOURCE_OPEN:
            source->offset = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // The count shrinks to what is left and becomes 0 at the end, which tells libzip that
            // the data is finished.
            const zip_uint64_t count = std::min(length, source->size - source->offset);
            // The whole block is zeroed first and the prefix is laid over it. With a 1000-byte
            // prefix and reads of 8192 bytes, the first read gets 1000 prefix bytes and 7192
            // zeros, and later reads skip the copy.
            memset(data, 0, size_t(count));
            const zip_uint64_t prefixSize = zip_uint64_t(source->prefix.size());
            // This test also keeps the unsigned subtraction below from wrapping round once the
            // offset is past the prefix.
            if (source->offset < prefixSize)
                memcpy(data, source->prefix.constData() + source->offset,
                       size_t(std::min(count, prefixSize - source->offset)));
            source->offset += count;
            return zip_int64_t(count);
        }
        case ZIP_SOURCE_STAT: {
            auto *st = static_cast<zip_stat_t *>(data);
            zip_stat_init(st);
            st->size = source->size;
            // libzip trusts only the fields flagged here, so the size must be flagged as well as
            // set.
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&source->error, data, length);
        // Seeking is not offered, so libzip reads the data front to back. The list must end with
        // -1. Close and free fall to the default case, since the object belongs to the vector in
        // zipArchive() and has nothing to release here.
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                  ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            return 0;
        }
    }
};

// An archive written by libzip, entries in the order given.
QByteArray zipArchive(const QList<Entry> &entries)
{
    // The directory and the archive in it are deleted on return, after the bytes have been read
    // into memory.
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("document.zip")));
    int error = 0;
    zip_t *archive = zip_open(path.constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return {};
    // Sized once, before the loop, because libzip keeps pointers to the elements until
    // zip_close(). A vector that grew would move them.
    std::vector<ZeroSource> zeroSources(size_t(entries.size()));
    for (const Entry &entry : entries) {
        zip_int64_t index = -1;
        if (entry.directory) {
            index = zip_dir_add(archive, entry.name.constData(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t *source = nullptr;
            if (entry.zeros) {
                // The entry's position in the list, found from its address. This works only while
                // the loop variable is a reference into the list and not a copy.
                ZeroSource &zeros = zeroSources.at(size_t(&entry - entries.constData()));
                zeros.prefix = entry.data;
                zeros.size = zip_uint64_t(entry.data.size()) + entry.zeros;
                source = zip_source_function(archive, &ZeroSource::callback, &zeros);
            } else {
                // The last argument, 0, leaves the data owned by the entry: libzip neither copies
                // nor frees it, and reads it only in zip_close().
                source = zip_source_buffer(archive, entry.data.constData(),
                                           zip_uint64_t(entry.data.size()), 0);
            }
            index = zip_file_add(archive, entry.name.constData(), source, ZIP_FL_ENC_UTF_8);
            // A successful zip_file_add() takes over the source. Only after a failure is it still
            // ours to free.
            if (index < 0)
                zip_source_free(source);
            else
                zip_set_file_compression(archive, zip_uint64_t(index),
                                         entry.deflated ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
        }
        if (index >= 0 && !entry.localExtraField.isEmpty())
            zip_file_extra_field_set(
                    archive, zip_uint64_t(index), 0xCAFE, ZIP_EXTRA_FIELD_NEW,
                    reinterpret_cast<const zip_uint8_t *>(entry.localExtraField.constData()),
                    zip_uint16_t(entry.localExtraField.size()), ZIP_FL_LOCAL);
        // A failed entry abandons the whole archive. Callers see an empty array, never an archive
        // with an entry left out.
        if (index < 0) {
            zip_discard(archive);
            return {};
        }
    }
    // The sources are read, compressed and written here, so the entries and zeroSources must still
    // be alive. A failed close leaves the archive open, hence the discard.
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        return {};
    }
    QFile file(QFile::decodeName(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Stored, with no extra field, the MIME type starts at byte 38 of the archive: 30 bytes of fixed
// local header and the 8 letters of "mimetype". The probe tests rest on that position.
Entry mimetypeEntry()
{
    return { "mimetype", MimeType };
}

// Built on the first call and shared by all tests. Its 37x23 size matches the one written in
// stack.xml.
const QImage &mergedPicture()
{
    static const QImage image = picture(37, 23);
    return image;
}

// A document as painting programs write it: stored mimetype first, the
// stack, layers, the merged image and a thumbnail.
QList<Entry> documentEntries(bool deflatedMergedImage = true)
{
    const QByteArray stack =
            "<?xml version='1.0' encoding='UTF-8'?>\n<image w=\"37\" h=\"23\"><stack>"
            "<layer name=\"background\" src=\"data/layer0.png\"/></stack></image>\n";
    // Tests change entries by position: mimetype must stay at index 0 and the merged image last,
    // at index 4. The layer is a flipped copy and the thumbnail a smaller picture, so a reader
    // that took either one for the merged image would fail the pixel comparison.
    return { mimetypeEntry(),
             { "stack.xml", stack, true },
             { "data/layer0.png", png(vexo::flipped(picture(37, 23), false, true)), true },
             { "Thumbnails/thumbnail.png", png(picture(8, 5)), true },
             { "mergedimage.png", png(mergedPicture()), deflatedMergedImage } };
}

QByteArray document()
{
    return zipArchive(documentEntries());
}

// The CRC-32 that both PNG chunks and ZIP entries use, so one function serves pngChunk(),
// zip64Archive() and the patched header in zipBombAfterPicture_data().
quint32 crc32(const QByteArray &data)
{
    quint32 crc = 0xFFFFFFFF;
    for (char byte : data) {
        crc ^= quint8(byte);
        // 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
        // applied only for a set bit, without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

// A PNG chunk: its length, type, data and checksum.
QByteArray pngChunk(const char (&type)[5], const QByteArray &data)
{
    // The checksum covers the type and the data, while the length counts the data alone. An empty
    // "IEND" chunk therefore has length 0 and a checksum over four bytes.
    const QByteArray typed = QByteArray(type, 4) + data;
    QByteArray chunk(4, '\0');
    qToBigEndian<quint32>(quint32(data.size()), chunk.data());
    chunk += typed;
    chunk.resize(chunk.size() + 4);
    qToBigEndian<quint32>(crc32(typed), chunk.data() + chunk.size() - 4);
    return chunk;
}

// An 8-bit grey PNG (with alpha, or without) of mid grey, carrying a grey
// ICC profile in its "iCCP" chunk.
QByteArray greyPngWithProfile(bool alpha)
{
    // Two channels mean a grey and an alpha byte for each pixel. Both are 128, so the picture with
    // alpha is half transparent mid grey.
    const int width = 5, height = 3, channels = alpha ? 2 : 1;
    QByteArray header(13, '\0');
    qToBigEndian<quint32>(width, header.data());
    qToBigEndian<quint32>(height, header.data() + 4);
    // Byte 8 of the header is the bit depth and byte 9 the colour type: 4 is grey with alpha, 0 is
    // grey. The remaining bytes stay 0, for the standard compression and filtering and no
    // interlacing.
    header[8] = 8;
    header[9] = char(alpha ? 4 : 0);
    QByteArray rows;
    // Each row starts with a filter byte, 0 for unfiltered, so a row takes 1 + 5 * 2 = 11 bytes
    // with alpha and 6 without.
    for (int y = 0; y < height; ++y)
        rows += QByteArray(1, '\0') + QByteArray(width * channels, char(128));
    // qCompress puts the length before the zlib stream.
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header)
            + pngChunk("iCCP", QByteArray("grey\0\0", 6) + qCompress(greyIccProfile()).mid(4))
            + pngChunk("IDAT", qCompress(rows).mid(4)) + pngChunk("IEND", {});
}

template<typename T>
void append(QByteArray *bytes, T value)
{
    // The type decides how many bytes are written, so callers name it or cast to it: a plain 0
    // would be an int and take four bytes where a field may need two.
    char buffer[sizeof(T)];
    qToLittleEndian(value, buffer);
    bytes->append(buffer, sizeof(T));
}

// A ZIP64 archive of stored entries: every size and offset in the 64-bit
// extra field, the central directory found through the ZIP64 end records.
QByteArray zip64Archive(const QList<Entry> &entries)
{
    QByteArray bytes;
    QByteArray central;
    for (const Entry &entry : entries) {
        // Taken before the local header is written, as the central directory must point at the
        // header and not at the data.
        const quint64 offset = quint64(bytes.size());
        const quint32 crc = crc32(entry.data);
        append<quint32>(&bytes, 0x04034b50);
        // Version needed 45, the one that brought ZIP64, then flags, method (0 is stored) and
        // time, and the date 0x21, 1 January 1980, the earliest that ZIP can express.
        for (quint16 field : { quint16(45), quint16(0), quint16(0), quint16(0), quint16(0x21) })
            append(&bytes, field);
        append<quint32>(&bytes, crc);
        // All ones in a 32-bit size sends the reader to the 64-bit value in the extra field.
        append<quint32>(&bytes, 0xFFFFFFFF);
        append<quint32>(&bytes, 0xFFFFFFFF);
        append<quint16>(&bytes, quint16(entry.name.size()));
        // Length of the extra field: 2 bytes of tag, 2 of length and two 8-byte sizes make 20. In
        // the central directory the offset is added, for 28. These numbers must change together
        // with the fields written below.
        append<quint16>(&bytes, 20);
        bytes += entry.name;
        append<quint16>(&bytes, 1);
        append<quint16>(&bytes, 16);
        append<quint64>(&bytes, quint64(entry.data.size()));
        append<quint64>(&bytes, quint64(entry.data.size()));
        bytes += entry.data;

        append<quint32>(&central, 0x02014b50);
        for (quint16 field :
             { quint16(45), quint16(45), quint16(0), quint16(0), quint16(0), quint16(0x21) })
            append(&central, field);
        append<quint32>(&central, crc);
        append<quint32>(&central, 0xFFFFFFFF);
        append<quint32>(&central, 0xFFFFFFFF);
        append<quint16>(&central, quint16(entry.name.size()));
        append<quint16>(&central, 28);
        for (quint16 field : { quint16(0), quint16(0), quint16(0) })
            append(&central, field);
        append<quint32>(&central, 0);
        // The offset of the local header is also replaced by all ones, and its real value comes
        // third in the extra field, after the two sizes.
        append<quint32>(&central, 0xFFFFFFFF);
        central += entry.name;
        append<quint16>(&central, 1);
        append<quint16>(&central, 24);
        append<quint64>(&central, quint64(entry.data.size()));
        append<quint64>(&central, quint64(entry.data.size()));
        append<quint64>(&central, offset);
    }
    const quint64 centralOffset = quint64(bytes.size());
    bytes += central;
    // The ZIP64 end record starts here. The locator written after it carries this position, and a
    // reader gets to the locator from the ordinary end record at the very end.
    const quint64 endOffset = quint64(bytes.size());
    append<quint32>(&bytes, 0x06064b50);
    // The record's size leaves out its own signature and this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    append<quint64>(&bytes, 44);
    append<quint16>(&bytes, 45);
    append<quint16>(&bytes, 45);
    append<quint32>(&bytes, 0);
    append<quint32>(&bytes, 0);
    append<quint64>(&bytes, quint64(entries.size()));
    append<quint64>(&bytes, quint64(entries.size()));
    append<quint64>(&bytes, quint64(central.size()));
    append<quint64>(&bytes, centralOffset);
    append<quint32>(&bytes, 0x07064b50);
    append<quint32>(&bytes, 0);
    append<quint64>(&bytes, endOffset);
    append<quint32>(&bytes, 1);
    append<quint32>(&bytes, 0x06054b50);
    // Entry counts of 0xFFFF, with the size and offset below all ones, make the ordinary end
    // record useless on its own, so the archive can be read only by following the ZIP64 records.
    for (quint16 field : { quint16(0), quint16(0), quint16(0xFFFF), quint16(0xFFFF) })
        append(&bytes, field);
    append<quint32>(&bytes, 0xFFFFFFFF);
    append<quint32>(&bytes, 0xFFFFFFFF);
    append<quint16>(&bytes, 0);
    return bytes;
}

// Counts the bytes the reader takes from the device.
class CountingBuffer : public QBuffer
{
public:
    explicit CountingBuffer(const QByteArray &bytes)
    {
        setData(bytes);
        open(QIODevice::ReadOnly);
    }
    // Bytes read twice count twice, so this measures the work done and not how far into the device
    // the reader got.
    qint64 bytesRead = 0;

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 count = QBuffer::readData(data, maxSize);
        // A failed read returns -1, which must not lower the total.
        bytesRead += std::max<qint64>(0, count);
        return count;
    }
};

// Checks more than the answer: canRead() must leave the device at its start, and must set the
// format to the key only when it accepts. If either rule is broken the answer is inverted, so a
// right answer with a wrong side effect still fails the comparison in the test.
bool probe(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    auto handler = createHandler(Key.constData(), &buffer, "keep");
    const bool accepted = handler->canRead();
    if (buffer.pos() != 0 || handler->format() != (accepted ? Key : QByteArray("keep")))
        return !accepted;
    return accepted;
}

QImage readWithKey(const QByteArray &bytes)
{
    return readImage(bytes, Key);
}

// Restores the allocation limit a test changes.
struct AllocationLimit
{
    // Initialised before the constructor body runs, so it holds the old limit. The limit applies
    // to the whole process, and the destructor puts it back even when a failed QVERIFY leaves the
    // test early.
    const int saved = QImageReader::allocationLimit();
    explicit AllocationLimit(int megabytes) { QImageReader::setAllocationLimit(megabytes); }
    ~AllocationLimit() { QImageReader::setAllocationLimit(saved); }
};

} // namespace

class MergedImageTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { useBuiltPluginsOnly(); }
    // Qt Test calls each function ending in _data first, then runs the test of the same name once
    // for each row.
    void readsMergedImage_data();
    void readsMergedImage();
    void probe_data();
    void probe();
    void failures_data();
    void failures();
    void upperCaseKey();
    void entrySizeBound_data();
    void entrySizeBound();
    void zipBombRefusedBeforeInflating();
    void zipBombAfterPicture_data();
    void zipBombAfterPicture();
    void chunkDeclaringMoreThanTheEntry();
    void zip64();
    void sequentialDevice();
    void noDevice();
    void sample();
    void damagedDocumentsFailCleanly();
    void greyProfileKept_data();
    void greyProfileKept();
};

void MergedImageTest::readsMergedImage_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QImage>("merged");

    QTest::newRow("deflated merged image") << zipArchive(documentEntries(true)) << mergedPicture();
    QTest::newRow("stored merged image") << zipArchive(documentEntries(false)) << mergedPicture();

    QList<Entry> first = documentEntries();
    // Moves the merged image from last place to index 1. The mimetype stays first, so the probe
    // still accepts the file.
    first.move(4, 1);
    QTest::newRow("merged image right after mimetype") << zipArchive(first) << mergedPicture();

    const QImage opaque = picture(300, 200).convertToFormat(QImage::Format_RGB32);
    QTest::newRow("only mimetype and merged image")
            << zipArchive({ mimetypeEntry(), { "mergedimage.png", png(opaque), true } }) << opaque;

    const QImage grey = picture(16, 9).convertToFormat(QImage::Format_Grayscale8);
    QTest::newRow("grey merged image")
            << zipArchive({ mimetypeEntry(), { "mergedimage.png", png(grey) } }) << grey;

    // Qt's PNG reader accepts a PNG that lacks the checksum of its end chunk.
    QTest::newRow("merged image without its last four bytes") << zipArchive(
            { mimetypeEntry(), { "mergedimage.png", png(mergedPicture()).chopped(4), true } })
                                                              << mergedPicture();
}

void MergedImageTest::readsMergedImage()
{
    QFETCH(QByteArray, file);
    QFETCH(QImage, merged);
    QVERIFY(!file.isEmpty());

    QBuffer buffer;
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // No format is given, so the plug-in must be found by its probe. The last check of this test
    // reads the same bytes again with the key named.
    QCOMPARE(reader.format(), Key);
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QVERIFY(sameArgbPixels(image, merged));
    QVERIFY(sameArgbPixels(readWithKey(file), merged));
}

void MergedImageTest::greyProfileKept_data()
{
    QTest::addColumn<bool>("alpha");
    QTest::newRow("grey") << false;
    QTest::newRow("grey with alpha") << true;
}

// A grey merged image keeps its grey ICC profile on every Qt. From Qt 6.8
// Qt's PNG reader drops it from a grey picture with alpha, which it reads as
// ARGB; the reader then attaches the profile's RGB equivalent.
void MergedImageTest::greyProfileKept()
{
    QFETCH(bool, alpha);
    const QImage image = readWithKey(
            zipArchive({ mimetypeEntry(), { "mergedimage.png", greyPngWithProfile(alpha) } }));
    QVERIFY(!image.isNull());
    QCOMPARE(image.hasAlphaChannel(), alpha);
    QCOMPARE(image.pixel(0, 0), alpha ? qRgba(128, 128, 128, 128) : qRgb(128, 128, 128));
    const QColorSpace profile = QColorSpace::fromIccProfile(greyIccProfile());
    QVERIFY(image.colorSpace().isValid());
    // Only the transfer function and gamma are compared, not the whole colour space, because the
    // picture with alpha may carry an RGB equivalent of the grey profile.
    QCOMPARE(image.colorSpace().transferFunction(), profile.transferFunction());
    QCOMPARE(image.colorSpace().gamma(), profile.gamma());
}

void MergedImageTest::probe_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("accepted");

    const QByteArray valid = document();
    // The fewest bytes the probe needs: 38 up to the MIME type, plus the type itself. One byte
    // less must be refused.
    const int probeLength = 38 + MimeType.size();
    QTest::newRow("document") << valid << true;
    QTest::newRow("probe length only") << valid.left(probeLength) << true;
    QTest::newRow("one byte short") << valid.left(probeLength - 1) << false;
    // The 38 bytes before the MIME type are not even a ZIP header, which shows that the probe
    // looks only at the type and its position.
    QTest::newRow("MIME type at 38") << QByteArray(38, 'x') + MimeType << true;
    QTest::newRow("MIME type at 39") << QByteArray(39, 'x') + MimeType << false;
    QTest::newRow("other MIME type") << QByteArray(valid).replace(38, 5, "XXXXX") << false;
    QTest::newRow("upper-case MIME type") << QByteArray(38, 'x') + MimeType.toUpper() << false;

    QList<Entry> compressed = documentEntries();
    compressed[0].deflated = true;
    QTest::newRow("compressed mimetype") << zipArchive(compressed) << false;
    QList<Entry> extra = documentEntries();
    // The field adds 4 bytes of tag and length and 3 of data, which moves the MIME type from byte
    // 38 to byte 45.
    extra[0].localExtraField = "tag";
    QTest::newRow("mimetype with extra field") << zipArchive(extra) << false;
    QList<Entry> misplaced = documentEntries();
    misplaced.move(0, 2);
    QTest::newRow("mimetype not first") << zipArchive(misplaced) << false;
}

void MergedImageTest::probe()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, accepted);
    // The :: is needed, since inside the class the plain name means this test method and not the
    // helper above.
    QCOMPARE(::probe(file), accepted);

    // What the probe refuses still reads with the explicit key, when it is
    // a complete document.
    if (file.size() > 1000)
        QVERIFY(sameArgbPixels(readWithKey(file), mergedPicture()));
}

void MergedImageTest::failures_data()
{
    QTest::addColumn<QByteArray>("file");

    QList<Entry> missing = documentEntries();
    missing.removeLast();
    QTest::newRow("no merged image, layers present") << zipArchive(missing);

    QList<Entry> directory = documentEntries();
    directory.last() = { "mergedimage.png", {}, false, true };
    QTest::newRow("directory named mergedimage.png") << zipArchive(directory);

    QList<Entry> nested = documentEntries();
    nested.last().name = "mergedimage.png/layer.png";
    QTest::newRow("merged image only below a directory of that name") << zipArchive(nested);

    QList<Entry> elsewhere = documentEntries();
    elsewhere.last().name = "data/mergedimage.png";
    QTest::newRow("merged image not at the root") << zipArchive(elsewhere);

    QList<Entry> renamed = documentEntries();
    renamed.last().name = "MergedImage.png";
    QTest::newRow("name differs in case") << zipArchive(renamed);

    QList<Entry> corrupt = documentEntries();
    // A correct PNG signature followed by junk, so the failure comes from the chunks and not from
    // the first check of the file type.
    corrupt.last().data = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(200, '\x55');
    QTest::newRow("corrupt PNG") << zipArchive(corrupt);

    QList<Entry> jpeg = documentEntries();
    QByteArray jpegBytes;
    QBuffer jpegBuffer(&jpegBytes);
    jpegBuffer.open(QIODevice::WriteOnly);
    // The entry gets BMP data under its PNG name: a picture that Qt could read by its content must
    // still be refused.
    QImageWriter(&jpegBuffer, "bmp").write(mergedPicture());
    jpeg.last().data = jpegBytes;
    QTest::newRow("merged image not a PNG") << zipArchive(jpeg);

    QTest::newRow("not a ZIP file") << QByteArray(38, 'x') + MimeType + QByteArray(500, 'y');
    QTest::newRow("empty file") << QByteArray();

    QByteArray badChecksum = zipArchive(documentEntries(false));
    const qsizetype iend = badChecksum.lastIndexOf("IEND");
    // The length of the end chunk starts at iend - 4 and the checksum of the chunk before it at
    // iend - 8, so iend - 20 lies within that chunk's data. Flipping one bit there leaves the
    // archive's structure intact. The entry has to be stored, or "IEND" could not be found in the
    // archive.
    badChecksum[iend - 20] = char(badChecksum.at(iend - 20) ^ 1);
    QTest::newRow("stored data fails its checksum") << badChecksum;
}

void MergedImageTest::failures()
{
    QFETCH(QByteArray, file);
    QImage image;
    QBuffer buffer;
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    auto handler = createHandler(Key.constData(), &buffer, Key);
    QVERIFY(!handler->read(&image));
    QVERIFY(image.isNull());
}

void MergedImageTest::upperCaseKey()
{
    QVERIFY(sameArgbPixels(readImage(document(), Key.toUpper()), mergedPicture()));
    QVERIFY(QImageReader::supportedImageFormats().contains(Key));
}

void MergedImageTest::entrySizeBound_data()
{
    QTest::addColumn<int>("limitMiB");
    QTest::addColumn<bool>("read");
    QTest::newRow("entry over the allocation limit") << 2 << false;
    QTest::newRow("entry within the allocation limit") << 4 << true;
    // A limit of 0 turns off Qt's own check, so the reader's fixed cap is what applies, and 3 MiB
    // must fit in it.
    QTest::newRow("no allocation limit: fixed cap") << 0 << true;
}

void MergedImageTest::entrySizeBound()
{
    QFETCH(int, limitMiB);
    QFETCH(bool, read);

    // A PNG followed by padding, 3 MiB in all; the padding after IEND is ignored.
    QByteArray padded = png(mergedPicture());
    padded += QByteArray(3 * 1024 * 1024 - padded.size(), '\0');
    const QByteArray file = zipArchive({ mimetypeEntry(), { "mergedimage.png", padded, true } });
    const AllocationLimit limit(limitMiB);
    // A refused read gives a null image, which does not match the picture, so one comparison
    // covers both outcomes.
    QCOMPARE(sameArgbPixels(readWithKey(file), mergedPicture()), read);
}

void MergedImageTest::zipBombRefusedBeforeInflating()
{
    // 256 MiB of zeros that deflate to about 256 KiB, against an 8 MiB limit.
    // Opening the archive reads its last 64 KiB at most, to find the end of
    // the central directory.
    Entry zeros = { "mergedimage.png", {}, true };
    // 256 << 20 is 268435456 bytes. ZeroSource makes them block by block, so the test never holds
    // them in memory.
    zeros.zeros = zip_uint64_t(256) << 20;
    const QByteArray bomb = zipArchive({ mimetypeEntry(), zeros });
    // The lower bound gives the later checks their meaning: a third of 200 KiB is about 66 KiB,
    // just above the 64 KiB that opening the archive may read. The upper bound shows that the
    // zeros were really deflated.
    QVERIFY(bomb.size() > 200 * 1024 && bomb.size() < 1024 * 1024);

    const AllocationLimit limit(8);
    CountingBuffer refused(bomb);
    auto handler = createHandler(Key.constData(), &refused, Key);
    QImage image;
    QVERIFY(!handler->read(&image));
    QVERIFY2(refused.bytesRead < bomb.size() / 3, qPrintable(QString::number(refused.bytesRead)));

    // Within the bound the entry is opened, but the PNG reader gives up at
    // its first bytes, so little more of the compressed data is read.
    QImageReader::setAllocationLimit(512);
    CountingBuffer opened(bomb);
    handler = createHandler(Key.constData(), &opened, Key);
    QVERIFY(!handler->read(&image));
    QVERIFY2(opened.bytesRead < bomb.size() / 3, qPrintable(QString::number(opened.bytesRead)));
}

void MergedImageTest::zipBombAfterPicture_data()
{
    QTest::addColumn<QByteArray>("picture");
    QTest::addColumn<QImage>("merged");

    QTest::newRow("picture, then zeros") << png(mergedPicture()) << mergedPicture();

    // The header of a 20000x20000 picture, which is over the allocation limit.
    QByteArray oversized = png(mergedPicture());
    // Width and height follow the 8-byte signature and the 4-byte length and type of the first
    // chunk, at bytes 16 and 20. The checksum covers the type and 13 data bytes, 17 from byte 12,
    // and so sits at byte 29. It is computed again so that the size is what gets the picture
    // refused, not a bad checksum. At 4 bytes a pixel the picture needs about 1526 MiB, against
    // the limit of 512 set in the test.
    qToBigEndian<quint32>(20000, oversized.data() + 16);
    qToBigEndian<quint32>(20000, oversized.data() + 20);
    qToBigEndian<quint32>(crc32(oversized.mid(12, 17)), oversized.data() + 29);
    QTest::newRow("picture over the limit, then zeros") << oversized << QImage();
}

// A PNG followed by 256 MiB of zeros in the same entry, within the bound:
// the entry is inflated only as far as the PNG needs, never to its end, so
// most of the compressed data is never read.
void MergedImageTest::zipBombAfterPicture()
{
    QFETCH(QByteArray, picture);
    QFETCH(QImage, merged);
    Entry bombed = { "mergedimage.png", picture, true };
    bombed.zeros = zip_uint64_t(256) << 20;
    const QByteArray bomb = zipArchive({ mimetypeEntry(), bombed });
    QVERIFY(bomb.size() > 200 * 1024 && bomb.size() < 1024 * 1024);

    const AllocationLimit limit(512);
    CountingBuffer device(bomb);
    auto handler = createHandler(Key.constData(), &device, Key);
    QImage image;
    // A null expected picture marks the row whose read must fail.
    QCOMPARE(handler->read(&image), !merged.isNull());
    QVERIFY(merged.isNull() ? image.isNull() : sameArgbPixels(image, merged));
    // The chunk walk before the read and the read itself each pull the
    // picture's compressed bytes: far less than the entry's.
    QVERIFY2(device.bytesRead < bomb.size() / 2, qPrintable(QString::number(device.bytesRead)));
}

// The process's peak resident size so far, in MiB.
qint64 peakResidentMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in KiB. The value is a high-water mark that never falls, so only the
    // growth between two calls says anything about the code in between.
    return usage.ru_maxrss / 1024;
}

// A text chunk after the picture's data that declares 1.9 GB: Qt's PNG
// reader would have libpng allocate and fill that much for a document of a
// few kilobytes. The read fails without the memory.
void MergedImageTest::chunkDeclaringMoreThanTheEntry()
{
    QByteArray merged = png(mergedPicture());
    // Four bytes before the type is where the end chunk's length field starts, so the new chunk
    // goes in between two whole chunks.
    const qsizetype iend = merged.lastIndexOf("IEND") - 4;
    QByteArray chunk;
    // Writes the declared length with its highest byte first, as PNG requires. Only 31 bytes of
    // chunk data follow: "Comment" and 24 letters.
    for (int shift = 24; shift >= 0; shift -= 8)
        chunk.append(char((1920364325u >> shift) & 0xFF));
    chunk.append("tEXtComment");
    merged.insert(iend, chunk + QByteArray(24, 'x'));
    const QByteArray file = zipArchive({ mimetypeEntry(), { "mergedimage.png", merged, true } });
    QVERIFY(!file.isEmpty());

    const qint64 peakBefore = peakResidentMiB();
    QBuffer buffer;
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    QImage image;
    QVERIFY(!createHandler(Key.constData(), &buffer, Key)->read(&image));
    QVERIFY(image.isNull());
    // The bound leaves ample room for an ordinary read, yet is far below the roughly 1831 MiB that
    // the chunk declares.
    QVERIFY2(peakResidentMiB() - peakBefore < 256,
             QByteArray::number(peakResidentMiB() - peakBefore));
}

void MergedImageTest::zip64()
{
    const QByteArray file =
            zip64Archive({ mimetypeEntry(), { "mergedimage.png", png(mergedPicture()) } });
    // The signature of the ZIP64 end record as it lies in the file, lowest byte first. It makes
    // sure that the test really reads a ZIP64 archive.
    QVERIFY(file.contains(QByteArray::fromHex("504b0606")));
    // The 20-byte extra field in the local header puts the MIME type at byte 58, so the probe
    // refuses the file and only the explicit key reads it.
    QVERIFY(!::probe(file));
    QVERIFY(sameArgbPixels(readWithKey(file), mergedPicture()));
}

void MergedImageTest::sequentialDevice()
{
    SequentialDevice device(document());
    auto handler = createHandler(Key.constData(), &device, Key);
    // The probe turns down a device that cannot seek, but the same handler must then read the
    // document from it. The probe must therefore not use up bytes, as they could not be sought
    // back.
    QVERIFY(!handler->canRead());
    QImage image;
    QVERIFY(handler->read(&image));
    QVERIFY(sameArgbPixels(image, mergedPicture()));
}

void MergedImageTest::noDevice()
{
    QBuffer buffer;
    auto handler = createHandler(Key.constData(), &buffer, Key);
    // The handler is created with a device, which is then taken away, so both calls below have to
    // cope with a null device.
    handler->setDevice(nullptr);
    const QByteArray message = (Key == "trv" ? "TrvHandler" : "OraHandler")
            + QByteArray("::canRead() called with no device");
    // Must come before the call that prints the warning. Qt Test also fails the test if the
    // expected message never appears.
    QTest::ignoreMessage(QtWarningMsg, message.constData());
    QVERIFY(!handler->canRead());
    QImage image;
    QVERIFY(!handler->read(&image));
}

void MergedImageTest::sample()
{
    const QByteArray bytes =
            readFixture(QStringLiteral("../examples/sample.") + QString::fromLatin1(Key));
    QVERIFY(!bytes.isEmpty());
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QCOMPARE(reader.format(), Key);
    QVERIFY(!reader.read().isNull());
}

void MergedImageTest::damagedDocumentsFailCleanly()
{
    const QByteArray valid = zipArchive(documentEntries(true));
    // Cuts the document at every seventh length, from empty to just short of complete. The steps
    // of 7 and 5 keep the number of reads down.
    for (qsizetype length = 0; length < valid.size(); length += 7)
        readWithKey(valid.left(length));
    for (qsizetype offset = 0; offset < valid.size(); offset += 5) {
        QByteArray damaged = valid;
        // The XOR with a value other than zero changes the byte whatever it was. Results are not
        // compared, since damage to the thumbnail, for example, need not stop the merged image
        // from being read. What the test asks is that each read returns without a crash.
        damaged[offset] = char(damaged.at(offset) ^ 0x5A);
        readWithKey(damaged);
    }
}

// Supplies main(). The .moc file included after it is needed because the Q_OBJECT class is defined
// in this source file and not in a header.
QTEST_MAIN(MergedImageTest)
#include "tst_mergedimage.moc"
