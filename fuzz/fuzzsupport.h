// Set-up shared by the fuzz targets: an offscreen GUI application (EPS
// needs one), only our plug-ins, an allocation limit, Qt's messages
// silenced, a pass over every decoded byte, and the work bound of a read.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

// The allocation limit in MiB: 16 keeps the small targets fast, the large
// variants use Qt's default of 256.
#ifndef FUZZ_ALLOCATION_LIMIT
#  define FUZZ_ALLOCATION_LIMIT 16
#endif

namespace fuzzsupport {

inline void silence(QtMsgType, const QMessageLogContext &, const QString &) { }

// VEXO_PLUGIN_DIR is absolute in a build tree; a relative one (the layout of
// a fuzzing service's output folder) is taken from the target's own folder.
inline QString pluginDir()
{
    const QString dir = QString::fromUtf8(VEXO_PLUGIN_DIR);
    if (QDir::isAbsolutePath(dir))
        return dir;
    return QDir(QCoreApplication::applicationDirPath()).filePath(dir);
}

inline void initialise(int *argc, char ***argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("VEXO_EPS_TIME_LIMIT_MS"))
        qputenv("VEXO_EPS_TIME_LIMIT_MS", "2000");
    // One decoding thread: runs in parallel share the machine as planned,
    // and findings reproduce the same way every time.
    if (qEnvironmentVariableIsEmpty("VEXO_THREADS"))
        qputenv("VEXO_THREADS", "1");
    if (!QDir::isAbsolutePath(QString::fromUtf8(VEXO_PLUGIN_DIR))) {
        // Qt's offscreen platform plug-in travels beside ours; it is loaded
        // while the application is made, before applicationDirPath() works.
        const QString beside = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
        qputenv("QT_QPA_PLATFORM_PLUGIN_PATH",
                QDir(QFileInfo(beside).absolutePath())
                        .filePath(VEXO_PLUGIN_DIR "/platforms")
                        .toLocal8Bit());
    }
    static std::unique_ptr<QGuiApplication> app(new QGuiApplication(*argc, *argv));
    QCoreApplication::setLibraryPaths({ pluginDir() });
    QImageReader::setAllocationLimit(FUZZ_ALLOCATION_LIMIT);
    if (qEnvironmentVariableIsEmpty("VEXO_FUZZ_VERBOSE"))
        qInstallMessageHandler(silence);
}

// Reads every byte of every scan line, so uninitialised or out-of-bounds
// pixels are touched.
inline unsigned touchPixels(const QImage &image)
{
    unsigned sum = 0;
    const qsizetype lineBytes = (qsizetype(image.width()) * image.depth() + 7) / 8;
    for (int y = 0; y < image.height(); ++y) {
        const uchar *line = image.constScanLine(y);
        for (qsizetype i = 0; i < lineBytes; ++i)
            sum = sum * 31 + line[i];
    }
    for (QRgb color : image.colorTable())
        sum += color;
    return sum;
}

// Stops the target (a finding) with a message on standard error.
[[noreturn]] inline void finding(const char *message)
{
    std::fprintf(stderr, "==vexo finding== %s\n", message);
    std::fflush(stderr);
    std::abort();
}

// The work a read may do is bounded by what the file can justify: one
// second of processor time (all threads, so machine load does not count),
// plus one second for every 16 MiB of pixels it delivers (room for the
// sanitizers' cost on a legitimately large picture). A file that makes
// a reader do more, such as one record referenced many times over, is a
// finding. The clock is the process's, so a child program (gs) is not
// counted; that one has a time bound of its own. JPEG XL and AVIF are not
// held to the bound: libjxl and libavif decode on worker threads of their
// own, whose waiting under load counts as processor time (libFuzzer's
// per-input time bound still applies to them).
class WorkBound
{
public:
    static constexpr double BaseSeconds = 1.0;
    static constexpr double BytesPerSecond = 16.0 * 1024 * 1024;

    WorkBound() : m_start(cpuSeconds()) { }

    void delivered(const QImage &image) { m_bytes += double(image.sizeInBytes()); }

    static bool bounded(const QByteArray &format) { return format != "jxl" && format != "avif"; }

    void check(const QByteArray &format) const
    {
        if (!bounded(format))
            return;
        const double used = cpuSeconds() - m_start;
        const double allowed = BaseSeconds + m_bytes / BytesPerSecond;
        if (used > allowed) {
            char message[160];
            std::snprintf(message, sizeof message,
                          "read took %.2f s of processor time, bound %.2f s for %.0f bytes", used,
                          allowed, m_bytes);
            finding(message);
        }
    }

private:
    static double cpuSeconds()
    {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
    }

    double m_start;
    double m_bytes = 0;
};

} // namespace fuzzsupport
