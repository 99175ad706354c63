/*
 * Encapsulated PostScript reader.
 *
 * Reads plain EPS (the file begins with "%!") and MS-DOS EPS (a binary
 * header C5 D0 D3 C6 giving the offset and length of the PostScript section).
 * No PostScript is interpreted here: the first numeric "%%BoundingBox:" line
 * gives the picture's size at one pixel per point, Ghostscript renders the
 * code's first page into a temporary binary PPM file, and renderedpage.cpp
 * reads it back.
 *
 * Limits: the bounding box must give a positive size of at most 32767 pixels
 * a side that the allocation limit admits, and gs must finish within
 * epsConverterTimeLimitMs(); a program that runs longer is stopped and the
 * read fails. The kernel holds gs to an address-space ceiling of the
 * picture's size (which the allocation limit caps) plus a fixed margin, and
 * to a CPU-time ceiling (see limitConverterResources), so a program that
 * allocates without end fails as soon as it reaches the ceiling.
 */

#include "epshandler.h"

#include "deviceread.h"
#include "pluginframe.h"
#include "renderedpage.h"

#include <QDeadlineTimer>
#include <QImage>
#include <QImageReader>
#include <QIODevice>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <locale.h>
#include <stdlib.h>
#include <sys/resource.h>

Q_LOGGING_CATEGORY(LOG_EPSPLUGIN, "tova.imageformats.plugins.eps", QtWarningMsg)

namespace {

constexpr int ProbeLineLength = 64;
constexpr int BoundingBoxLineBuffer = 200;
constexpr char BoundingBoxKeyword[] = "%%BoundingBox:";
constexpr size_t KeywordLength = sizeof(BoundingBoxKeyword) - 1;
constexpr int CopyBlockSize = 4096;
constexpr int DefaultTimeLimitMs = 120000;
// gs itself (interpreter, fonts, shared libraries) needs about 57 MB of
// address space whatever the page size, since it renders big pages in bands,
// and pdftops less; the rest of the margin is for the program's own strings,
// fonts and patterns. Only part of the address space is ever resident, so
// gs stays within about 100 MB of memory beyond the picture itself.
constexpr qint64 ConverterMemoryMarginMB = 128;
// The CPU-time ceiling lies this far beyond the wall-clock bound, which thus
// always acts first while we wait; the ceiling ends a gs whose host is gone.
constexpr qint64 ConverterCpuMarginSeconds = 10;
// Larger coordinates cannot be pictures; clamping keeps the truncation defined.
constexpr float MaxCoordinate = 1e9f;
// Beyond this gs would spend minutes and gigabytes on one page.
constexpr int MaxSide = 32767;

struct PostScriptSection
{
    qint32 offset = 0;
    qint32 length = 0;
};

// The sides are differences of clamped coordinates, held in 64 bits so that
// no box can overflow them.
struct BoundingBox
{
    int x = 0;
    int y = 0;
    qint64 width = 0;
    qint64 height = 0;
};

int truncatedCoordinate(float value)
{
    if (std::isnan(value))
        return 0;
    return int(std::clamp(value, -MaxCoordinate, MaxCoordinate));
}

qint32 readLittleEndian32(const char *bytes)
{
    return qint32(quint32(uchar(bytes[0])) | quint32(uchar(bytes[1])) << 8
                  | quint32(uchar(bytes[2])) << 16 | quint32(uchar(bytes[3])) << 24);
}

// Finds where the PostScript code starts; the device is left after its "%!".
bool locatePostScript(QIODevice *device, PostScriptSection *section)
{
    char magic[4];
    if (device->read(magic, 2) != 2) {
        qCDebug(LOG_EPSPLUGIN) << "EPS file has less than 2 bytes.";
        return false;
    }
    if (magic[0] == '%' && magic[1] == '!') {
        qCDebug(LOG_EPSPLUGIN) << "normal EPS file";
        return true;
    }
    if (uchar(magic[0]) != 0xC5 || uchar(magic[1]) != 0xD0) {
        qCDebug(LOG_EPSPLUGIN) << "not an EPS file!";
        return false;
    }
    qCDebug(LOG_EPSPLUGIN) << "MS-DOS EPS file";
    if (device->read(magic + 2, 2) != 2) {
        qCDebug(LOG_EPSPLUGIN) << "potential MS-DOS EPS file has less than 4 bytes.";
        return false;
    }
    if (uchar(magic[2]) != 0xD3 || uchar(magic[3]) != 0xC6) {
        qCDebug(LOG_EPSPLUGIN) << "wrong magic for potential MS-DOS EPS file!";
        return false;
    }
    char field[4];
    if (device->read(field, 4) != 4) {
        qCDebug(LOG_EPSPLUGIN) << "cannot read offset of MS-DOS EPS file";
        return false;
    }
    section->offset = readLittleEndian32(field);
    if (device->read(field, 4) != 4) {
        qCDebug(LOG_EPSPLUGIN) << "cannot read size of MS-DOS EPS file";
        return false;
    }
    section->length = readLittleEndian32(field);
    qCDebug(LOG_EPSPLUGIN) << "Offset: " << section->offset << " Size: " << section->length;
    const bool beyondEnd = !device->isSequential() && section->offset > device->size();
    if (section->offset < 0 || beyondEnd || !device->seek(section->offset)) {
        qCDebug(LOG_EPSPLUGIN) << "cannot seek in MS-DOS EPS file";
        return false;
    }
    if (device->read(magic, 2) != 2) {
        qCDebug(LOG_EPSPLUGIN) << "PostScript code has less than 2 bytes.";
        return false;
    }
    if (magic[0] != '%' || magic[1] != '!') {
        qCDebug(LOG_EPSPLUGIN)
                << "supposed Postscript code of a MS-DOS EPS file doe not start with %!.";
        return false;
    }
    return true;
}

// Reads `count` numbers the way scanf's "%f %f ..." does, but always with a
// full stop as the decimal point: Qt applications run under the user's
// locale, and under a comma locale "0.5" would otherwise stop at the point.
bool scanNumbers(const char *text, float *numbers, int count)
{
    static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", locale_t(nullptr));
    for (int i = 0; i < count; ++i) {
        char *end = nullptr;
        numbers[i] = cLocale ? strtof_l(text, &end, cLocale) : std::strtof(text, &end);
        if (end == text)
            return false;
        text = end;
    }
    return true;
}

// The first "%%BoundingBox:" line with four numbers; deferred boxes ("(atend)") are passed over.
bool findBoundingBox(QIODevice *device, BoundingBox *box)
{
    char line[BoundingBoxLineBuffer];
    for (;;) {
        const qint64 length = device->readLine(line, sizeof(line));
        if (length <= 0) {
            qCDebug(LOG_EPSPLUGIN) << "no bounding box found!";
            return false;
        }
        if (std::strncmp(line, BoundingBoxKeyword, KeywordLength) != 0)
            continue;
        // The numbers follow the keyword with or without a blank: Ghostscript's
        // own examples write "%%BoundingBox:7 31 577 726".
        float numbers[4];
        if (!scanNumbers(line + KeywordLength, numbers, 4))
            continue;
        const float llx = numbers[0], lly = numbers[1], urx = numbers[2], ury = numbers[3];
        qCDebug(LOG_EPSPLUGIN) << "BBOX: " << llx << " " << lly << " " << urx << " " << ury;
        box->x = truncatedCoordinate(llx);
        box->y = truncatedCoordinate(lly);
        box->width = qint64(truncatedCoordinate(urx)) - box->x;
        box->height = qint64(truncatedCoordinate(ury)) - box->y;
        return true;
    }
}

// A rendering gs could not deliver as an image anyway is not started.
bool isRenderable(const BoundingBox &box)
{
    if (box.width <= 0 || box.height <= 0) {
        qCDebug(LOG_EPSPLUGIN) << "empty bounding box";
        return false;
    }
    bool tooLarge = box.width > MaxSide || box.height > MaxSide;
    if (!tooLarge) {
        // Both sides are at most MaxSide here, so the product fits easily.
        const qint64 megabytes = box.width * box.height * 4 / (1024 * 1024);
        const int limit = QImageReader::allocationLimit();
        tooLarge = limit > 0 && megabytes > limit;
    }
    if (tooLarge) {
        qCWarning(LOG_EPSPLUGIN) << "bounding box too large to render:" << box.width << "x"
                                 << box.height;
        return false;
    }
    return true;
}

// gs reads the program from standard input as "-_", in blocks ("-" reads it
// one byte per system call), and writes binary PPM ("ppmraw"; "ppm" writes
// every sample as decimal text). The closing "showpage" renders programs that
// never show their page; after a program that does, it would make a second,
// blank page, so only the first page is written ("-dLastPage=1"), which also
// gives the first of several. The pixels are those of the "ppm" device.
QStringList ghostscriptArguments(const QString &outputFile, const BoundingBox &box)
{
    return { QStringLiteral("-sOutputFile=") + outputFile,
             QStringLiteral("-q"),
             QStringLiteral("-g%1x%2").arg(box.width).arg(box.height),
             QStringLiteral("-dSAFER"),
             QStringLiteral("-dPARANOIDSAFER"),
             QStringLiteral("-dNOPAUSE"),
             QStringLiteral("-dLastPage=1"),
             QStringLiteral("-sDEVICE=ppmraw"),
             QStringLiteral("-c"),
             QStringLiteral("0 0 moveto 1000 0 lineto 1000 1000 lineto 0 1000 lineto "
                            "1 1 254 255 div setrgbcolor fill 0 0 0 setrgbcolor"),
             QStringLiteral("-_"),
             QStringLiteral("-c"),
             QStringLiteral("showpage quit") };
}

// Feeds the PostScript code to gs's standard input in blocks, never holding
// more than a few blocks in the process's write buffer.
bool feedPostScript(QIODevice *device, const PostScriptSection &section, QProcess &gs,
                    const QDeadlineTimer &deadline)
{
    device->reset();
    if (section.offset > 0 && !device->seek(section.offset))
        return false;
    qint64 remaining = section.length > 0 ? section.length : -1;
    char block[CopyBlockSize];
    while (remaining != 0) {
        const qint64 wanted =
                remaining > 0 ? std::min<qint64>(remaining, CopyBlockSize) : CopyBlockSize;
        const qint64 got = device->read(block, wanted);
        if (got <= 0)
            break;
        if (gs.write(block, got) != got)
            return gs.state() == QProcess::NotRunning; // gs stopped reading: it has what it wanted
        if (remaining > 0)
            remaining -= got;
        while (gs.bytesToWrite() > 4 * CopyBlockSize) {
            if (deadline.hasExpired() || gs.state() == QProcess::NotRunning)
                return gs.state() == QProcess::NotRunning;
            gs.waitForBytesWritten(100);
            gs.readAllStandardOutput();
        }
    }
    return true;
}

// Waits for gs, discarding what it prints; false when it has to be stopped.
bool waitForProcess(QProcess &process, const QDeadlineTimer &deadline)
{
    while (process.state() != QProcess::NotRunning) {
        if (deadline.hasExpired()) {
            process.kill();
            process.waitForFinished(-1);
            return false;
        }
        process.waitForFinished(int(std::min<qint64>(deadline.remainingTime(), 200)));
        process.readAllStandardOutput();
    }
    return true;
}

// The picture's bytes in whole megabytes plus the margin, in bytes.
rlim_t converterMemoryCeiling(qint64 pictureBytes)
{
    constexpr qint64 MB = 1024 * 1024;
    const qint64 bytes = std::max<qint64>(pictureBytes, 0);
    const qint64 megabytes = bytes / MB + (bytes % MB != 0) + ConverterMemoryMarginMB;
    if (quint64(megabytes) > std::numeric_limits<rlim_t>::max() / MB)
        return RLIM_INFINITY;
    return rlim_t(megabytes) * MB;
}

} // namespace

int epsConverterTimeLimitMs()
{
    bool ok = false;
    const int limit = qEnvironmentVariableIntValue("VEXO_EPS_TIME_LIMIT_MS", &ok);
    return ok && limit > 0 ? limit : DefaultTimeLimitMs;
}

void limitConverterResources(QProcess &process, qint64 pictureBytes)
{
    const rlim_t memory = converterMemoryCeiling(pictureBytes);
    const rlim_t cpuSeconds =
            rlim_t((qint64(epsConverterTimeLimitMs()) + 999) / 1000 + ConverterCpuMarginSeconds);
    // Runs in the child between fork and exec: system calls only. A ceiling
    // the host has already set lower is kept.
    process.setChildProcessModifier([memory, cpuSeconds] {
        const auto lower = [](auto resource, rlim_t soft, rlim_t hard) {
            rlimit current;
            if (getrlimit(resource, &current) != 0)
                return;
            current.rlim_cur = std::min(current.rlim_cur, soft);
            current.rlim_max = std::min(current.rlim_max, hard);
            setrlimit(resource, &current);
        };
        lower(RLIMIT_AS, memory, memory);
        // At the soft ceiling the kernel sends SIGXCPU, which ends gs; a
        // second later SIGKILL.
        lower(RLIMIT_CPU, cpuSeconds, cpuSeconds + 1);
    });
}

bool EPSHandler::canRead() const
{
    return vexo::canReadWithProbe(*this, "eps", EPSHandler::canRead);
}

bool EPSHandler::canRead(QIODevice *device)
{
    if (!device) {
        vexo::logNoDevice("EPSHandler", LOG_EPSPLUGIN());
        return false;
    }
    const qint64 position = device->pos();
    const QByteArray line = device->readLine(ProbeLineLength);
    vexo::restoreAfterRead(device, position, line);
    return line.contains("%!PS-Adobe");
}

bool EPSHandler::read(QImage *image)
{
    qCDebug(LOG_EPSPLUGIN) << "starting...";
    QIODevice *dev = device();
    if (!dev)
        return false;
    PostScriptSection section;
    BoundingBox box;
    if (!locatePostScript(dev, &section) || !findBoundingBox(dev, &box))
        return false;
    qCDebug(LOG_EPSPLUGIN) << "Offset:" << section.offset << "; size:" << section.length;
    if (!isRenderable(box))
        return false;

    QTemporaryFile output;
    if (!output.open()) {
        qCWarning(LOG_EPSPLUGIN) << "Could not create the temporary file" << output.fileName();
        return false;
    }
    qCDebug(LOG_EPSPLUGIN) << "temporary file:" << output.fileName();
    qCDebug(LOG_EPSPLUGIN) << "origin point: " << box.x << "," << box.y << "  size:" << box.width
                           << "," << box.height;

    const QString gsPath = QStandardPaths::findExecutable(QStringLiteral("gs"));
    if (gsPath.isEmpty()) {
        qCWarning(LOG_EPSPLUGIN) << "Couldn't find gs exectuable (from GhostScript) in PATH.";
        return false;
    }
    const QStringList arguments = ghostscriptArguments(output.fileName(), box);
    qCDebug(LOG_EPSPLUGIN) << "Running gs with args" << arguments;

    QProcess gs;
    gs.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // isRenderable has held the picture to the allocation limit.
    limitConverterResources(gs, box.width * box.height * 4);
    gs.start(gsPath, arguments, QIODevice::ReadWrite);
    if (!gs.waitForStarted(3000)) {
        qCWarning(LOG_EPSPLUGIN) << "Reading EPS files requires gs (from GhostScript)";
        return false;
    }
    const QDeadlineTimer deadline(epsConverterTimeLimitMs());
    gs.write(QStringLiteral("\n%1 %2 translate\n").arg(-box.x).arg(-box.y).toLatin1());
    const bool fed = feedPostScript(dev, section, gs, deadline);
    gs.closeWriteChannel();
    if (!fed || !waitForProcess(gs, deadline)) {
        if (gs.state() != QProcess::NotRunning) {
            gs.kill();
            gs.waitForFinished(-1);
        }
        qCWarning(LOG_EPSPLUGIN) << "gs did not finish within" << epsConverterTimeLimitMs()
                                 << "ms; stopped it";
        return false;
    }

    QString error;
    if (!readRenderedPage(output.fileName(), image, &error)) {
        qCDebug(LOG_EPSPLUGIN) << "Reading failed:" << error;
        return false;
    }
    qCDebug(LOG_EPSPLUGIN) << "success!";
    return true;
}
