/*
 * Feeds image bytes to Qt's readers and writers, or to one plug-in library directly, and measures
 * how far the resulting pictures differ. Images pass as byte arrays wrapped in a QBuffer, and the
 * comparison helpers convert both sides to a common pixel format before walking their scan lines.
 * Around that sit a hand-built ICC profile, a runner for external programs, and devices that
 * cannot seek or that refuse data. The threaded-read helpers change process-wide state, the
 * VEXO_THREADS variable and Qt's message handler, so two of them must not run at once.
 */
#include "testsupport.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDataStream>
#include <QFile>
#include <QImageReader>
#include <QImageIOPlugin>
#include <QImageWriter>
#include <QPluginLoader>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace testsupport {

void useBuiltPluginsOnly()
{
    QString plugins = QString::fromUtf8(VEXO_PLUGIN_DIR);
    // Qt appends "/imageformats" to each library path itself, so it needs the parent directory.
    // The chop removes 13 characters without looking at them, so VEXO_PLUGIN_DIR has to end in
    // exactly that name.
    plugins.chop(QStringLiteral("/imageformats").size());
    QCoreApplication::setLibraryPaths({ plugins });
}

std::unique_ptr<QImageIOHandler> createHandler(const char *key, QIODevice *device,
                                               const QByteArray &format)
{
    // Destroying the loader leaves the library loaded, so the handler stays valid.
    QPluginLoader loader(QString::fromUtf8(VEXO_PLUGIN_DIR "/vexo_%1.so").arg(QLatin1String(key)));
    // instance() is null when the library does not load, and the cast passes null through, so one
    // check covers that and a plug-in of another kind.
    auto *plugin = qobject_cast<QImageIOPlugin *>(loader.instance());
    if (!plugin)
        return nullptr;
    return std::unique_ptr<QImageIOHandler>(plugin->create(device, format));
}

QString fixturePath(const QString &relative)
{
    return QString::fromUtf8(VEXO_SOURCE_DIR "/tests/") + relative;
}

QByteArray readFixture(const QString &relative)
{
    QFile file(fixturePath(relative));
    // A fixture that cannot be opened looks the same as an empty one: both give an empty array.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QImage readImage(const QByteArray &bytes, const QByteArray &format, QString *error)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    QImage image = reader.read();
    // Filled in after successful reads too, so the sign of failure is a null image, not the text.
    if (error)
        *error = reader.errorString();
    return image;
}

QByteArray writeImage(const QImage &image, const QByteArray &format, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    // 0 is a real quality; a negative value leaves the writer's own default in place.
    if (quality >= 0)
        writer.setQuality(quality);
    if (!writer.write(image))
        return {};
    return bytes;
}

bool sameArgbPixels(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return false;
    // The common format hides differences in storage format, and differences finer than 8 bits per
    // channel with them.
    const QImage ca = a.convertToFormat(QImage::Format_ARGB32);
    const QImage cb = b.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < ca.height(); ++y) {
        if (memcmp(ca.constScanLine(y), cb.constScanLine(y), size_t(ca.width()) * 4) != 0)
            return false;
    }
    return true;
}

int maxChannelDifference(const QImage &a, const QImage &b, Levels levels)
{
    if (a.size() != b.size())
        return -1;
    // With shift 8 the values 0x1200 and 0x12FF both become 0x12 and count as equal; with shift 0
    // they differ by 255.
    const int shift = levels == Levels::EightBit ? 8 : 0;
    const QImage ca = a.convertToFormat(QImage::Format_RGBA64);
    const QImage cb = b.convertToFormat(QImage::Format_RGBA64);
    int worst = 0;
    for (int y = 0; y < ca.height(); ++y) {
        const auto *pa = reinterpret_cast<const quint16 *>(ca.constScanLine(y));
        const auto *pb = reinterpret_cast<const quint16 *>(cb.constScanLine(y));
        for (int i = 0; i < ca.width() * 4; ++i)
            worst = std::max(worst, std::abs(int(pa[i] >> shift) - int(pb[i] >> shift)));
    }
    return worst;
}

// Both images must have the same size and at least one pixel: the loops follow the first image's
// dimensions, and the sum is divided by its pixel count.
double meanPixelDifference(const QImage &a, const QImage &b)
{
    const QImage ca = a.convertToFormat(QImage::Format_RGBA64);
    const QImage cb = b.convertToFormat(QImage::Format_RGBA64);
    double sum = 0;
    for (int y = 0; y < ca.height(); ++y) {
        const auto *pa = reinterpret_cast<const quint16 *>(ca.constScanLine(y));
        const auto *pb = reinterpret_cast<const quint16 *>(cb.constScanLine(y));
        for (int x = 0; x < ca.width(); ++x) {
            int worst = 0;
            for (int c = 0; c < 4; ++c)
                worst = std::max(worst, std::abs(int(pa[x * 4 + c]) - int(pb[x * 4 + c])));
            // 65535 / 255 is 257, so a 16-bit difference of 514 adds 2.0 levels.
            sum += worst / 257.0;
        }
    }
    return sum / (double(ca.width()) * ca.height());
}

// Same precondition as meanPixelDifference, but averaged over channels: one pixel with one channel
// off by 4 gives 4 / 4 = 1.0 here and 4.0 there.
double meanChannelDifference(const QImage &a, const QImage &b)
{
    const QImage ca = a.convertToFormat(QImage::Format_RGBA8888);
    const QImage cb = b.convertToFormat(QImage::Format_RGBA8888);
    double sum = 0;
    for (int y = 0; y < ca.height(); ++y) {
        const uchar *pa = ca.constScanLine(y);
        const uchar *pb = cb.constScanLine(y);
        for (int i = 0; i < ca.width() * 4; ++i)
            sum += std::abs(int(pa[i]) - int(pb[i]));
    }
    return sum / (double(ca.width()) * ca.height() * 4);
}

QByteArray greyIccProfile(quint16 gamma8Dot8)
{
    QByteArray profile;
    // QDataStream writes big-endian by default, which is the byte order ICC profiles use.
    QDataStream out(&profile, QIODevice::WriteOnly);
    // Raw writing leaves out the length prefix and terminator that << adds to a C string. The
    // array reference accepts only literals of four characters.
    const auto tag = [&out](const char(&name)[5]) { out.writeRawData(name, 4); };
    const auto zeros = [&out](int count) {
        for (int i = 0; i < count; ++i)
            out << quint8(0);
    };
    // Offsets from the start of the profile: a 128-byte header, a 4-byte tag count and two 12-byte
    // entries put the white point at 156, the curve at 176 and the end at 192. Adding or resizing
    // a tag means changing these along with the writes below.
    constexpr quint32 TagTable = 128, WhitePoint = TagTable + 4 + 2 * 12, Curve = WhitePoint + 20;
    constexpr quint32 Size = Curve + 16;
    out << Size << quint32(0) << quint32(0x02100000);
    tag("mntr");
    tag("GRAY");
    tag("XYZ ");
    zeros(12); // date
    tag("acsp");
    zeros(28); // platform, flags, device, attributes, intent
    out << qint32(0xF6D6) << qint32(0x10000) << qint32(0xD32D); // the PCS's D50 illuminant
    zeros(48); // creator, identifier, reserved
    out << quint32(2);
    tag("wtpt");
    out << WhitePoint << quint32(20);
    tag("kTRC");
    // 14 is the curve's length without padding: type, reserved word and count at 4 bytes each,
    // plus the 2-byte gamma. The final quint16(0) pads it to 16.
    out << Curve << quint32(14);
    tag("XYZ ");
    out << quint32(0) << qint32(0xF351) << qint32(0x10000) << qint32(0x116CC); // D65
    tag("curv");
    // A count of 1 means the single entry is a gamma in 8.8 fixed point: 0x0233 is 563 / 256,
    // about 2.2.
    out << quint32(0) << quint32(1) << gamma8Dot8 << quint16(0);
    return profile;
}

QString externalTool(const QString &name)
{
    return QStandardPaths::findExecutable(name);
}

QString imageMagick()
{
    const QString six = externalTool(QStringLiteral("convert-im6.q16"));
    return six.isEmpty() ? externalTool(QStringLiteral("magick")) : six;
}

QString pillowPython(const QString &module)
{
    const QString python = QStringLiteral("/usr/bin/python3");
    // Python exits with a nonzero status when the import fails. No error string is passed, so
    // runTool logs a warning in that case.
    if (!QFile::exists(python)
        || !runTool(python, { QStringLiteral("-c"), QStringLiteral("import ") + module }))
        return {};
    return python;
}

bool runTool(const QString &program, const QStringList &arguments, QByteArray *output,
             QString *error)
{
    QProcess process;
    process.start(program, arguments);
    // waitForFinished is also false when the program could not start or is still running after
    // 60000 ms.
    if (process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0) {
        if (output)
            *output = process.readAllStandardOutput();
        return true;
    }
    const QString failure = program + QLatin1String(" failed: ")
            + QString::fromLocal8Bit(process.readAllStandardError());
    if (error)
        *error = failure;
    else
        qWarning().noquote() << failure << arguments;
    return false;
}

SequentialDevice::SequentialDevice(const QByteArray &bytes) : m_bytes(bytes)
{
    open(QIODevice::ReadOnly);
}

qint64 SequentialDevice::bytesAvailable() const
{
    // QIODevice may read ahead into its own buffer, which moves m_offset past bytes the caller has
    // not seen. If one read(1) pulls in all of 100 bytes, this gives 0 + 99.
    return m_bytes.size() - m_offset + QIODevice::bytesAvailable();
}

qint64 SequentialDevice::readData(char *data, qint64 maxSize)
{
    const qint64 count = std::min<qint64>(maxSize, m_bytes.size() - m_offset);
    if (count <= 0)
        return 0;
    std::memcpy(data, m_bytes.constData() + m_offset, size_t(count));
    m_offset += count;
    return count;
}

FailingDevice::FailingDevice()
{
    open(QIODevice::WriteOnly);
    // Set after open(), which clears the error string.
    setErrorString(QStringLiteral("disk full"));
}

// The handler is process-wide, so nested instances must end in reverse order. readWithThreads
// still captures messages inside one, because it installs its own handler and then puts this one
// back.
QuietMessages::QuietMessages()
    : m_previous(
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {}))
{
}

QuietMessages::~QuietMessages()
{
    qInstallMessageHandler(m_previous);
}

namespace {

// Qt's message handler is a plain function pointer and cannot carry state, so the target list is
// passed through this global. It is null except while readWithThreads is reading.
QStringList *capturedMessages = nullptr;

void captureMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    capturedMessages->append(message);
}

} // namespace

ThreadedRead readWithThreads(const QByteArray &bytes, const QByteArray &format,
                             const QByteArray &threads, bool fromFile)
{
    ThreadedRead result;
    if (threads.isEmpty())
        qunsetenv("VEXO_THREADS");
    else
        qputenv("VEXO_THREADS", threads);
    QTemporaryFile file;
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    QIODevice *device = &buffer;
    if (fromFile) {
        // The seek matters: after the write the position is at the end, and the reader starts from
        // the current position.
        if (!file.open() || file.write(bytes) != bytes.size() || !file.seek(0))
            return result;
        device = &file;
    } else {
        buffer.open(QIODevice::ReadOnly);
    }
    // Set before the handler is installed and cleared after it is removed, because captureMessage
    // uses the pointer unchecked.
    capturedMessages = &result.messages;
    const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
    QImageReader reader(device, format);
    result.ok = reader.read(&result.image);
    qInstallMessageHandler(previous);
    capturedMessages = nullptr;
    qunsetenv("VEXO_THREADS");
    return result;
}

// Compares stored bytes without conversion. A 10-pixel, 1-bit line compares (10 + 7) / 8 = 2
// bytes, including the 6 spare bits of the second. Two null images are equal, so reads that both
// fail can still match.
bool sameBits(const QImage &a, const QImage &b)
{
    if (a.size() != b.size() || a.format() != b.format() || a.colorTable() != b.colorTable()
        || a.bytesPerLine() != b.bytesPerLine())
        return false;
    // The padding at the end of a scan line is not part of the picture.
    const size_t pixelBytes = (size_t(a.width()) * size_t(a.depth()) + 7) / 8;
    for (int y = 0; y < a.height(); ++y) {
        if (memcmp(a.constScanLine(y), b.constScanLine(y), pixelBytes) != 0)
            return false;
    }
    return true;
}

// The QVERIFY2 and QCOMPARE macros return from this function only; a caller that must stop after a
// failure has to check for it.
void compareThreadedReads(const QByteArray &bytes, const QByteArray &format)
{
    // Files and buffers differ in what a seek past the end does, so each is
    // compared with itself.
    for (const bool fromFile : { false, true }) {
        const char *what = fromFile ? "from a file" : "from memory";
        const ThreadedRead one = readWithThreads(bytes, format, "1", fromFile);
        const ThreadedRead all = readWithThreads(bytes, format, QByteArray(), fromFile);
        QVERIFY2(all.ok == one.ok, what);
        QVERIFY2(sameBits(all.image, one.image), what);
        // Joining the messages makes their order and number count as well as their text.
        QCOMPARE(all.messages.join(QLatin1Char('\n')), one.messages.join(QLatin1Char('\n')));
    }
}

} // namespace testsupport
