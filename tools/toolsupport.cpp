/*
 * Turns command-line arguments into opened picture readers and puts failures and pixel formats
 * into words for the user. The name split by parseInputName goes to OpenedInput::open, which sets
 * up a reader over a file or over standard input held in memory; seekFrame can then advance such a
 * reader to the wanted frame. Failures come back as false plus a message that leaves out the file
 * name. The one shared state is the diagnostic stream: once silenceLibraryOutput has run, messages
 * must go through diagnostics() to stay visible.
 */
#include "toolsupport.h"

#include <QFile>
#include <QFileInfo>
#include <QMetaEnum>
#include <QPixelFormat>
#include <QRegularExpression>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace vexotools {

namespace {
FILE *diagnosticStream = stderr;
}

void silenceLibraryOutput()
{
    // Redirecting the descriptor itself also drops output that bypasses stdio; the duplicate still
    // leads to the original target.
    std::fflush(stderr);
    const int kept = dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (kept < 0 || null < 0)
        return;
    FILE *stream = fdopen(kept, "w");
    if (stream && dup2(null, STDERR_FILENO) >= 0)
        diagnosticStream = stream;
    ::close(null);
}

FILE *diagnostics()
{
    return diagnosticStream;
}

InputName parseInputName(const QString &argument)
{
    InputName name{ argument, argument, -1 };
    // An existing file wins, so a picture really named "a[2]" is not split.
    if (argument == QLatin1String("-") || QFileInfo::exists(argument))
        return name;
    // "scan.tga[2]" gives path "scan.tga" and frame 2; at most nine digits keep the number within
    // an int.
    static const QRegularExpression framePattern(QStringLiteral("^(.+)\\[(\\d{1,9})\\]$"));
    const QRegularExpressionMatch match = framePattern.match(argument);
    if (match.hasMatch() && QFileInfo::exists(match.captured(1))) {
        name.path = match.captured(1);
        name.frame = match.captured(2).toInt();
    }
    return name;
}

bool OpenedInput::open(const InputName &name, QString *error)
{
    if (name.isStandardInput()) {
        QFile in;
        if (!in.open(stdin, QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read standard input");
            return false;
        }
        m_data = in.readAll();
        if (m_data.isEmpty()) {
            *error = QStringLiteral("standard input is empty");
            return false;
        }
        m_byteSize = m_data.size();
        // The reader keeps only a pointer to the buffer, so both are members, and the buffer stays
        // seekable even when standard input is a pipe.
        m_buffer.setData(m_data);
        m_buffer.open(QIODevice::ReadOnly);
        m_reader.setDevice(&m_buffer);
        return true;
    }
    const QFileInfo info(name.path);
    if (!info.exists()) {
        *error = QStringLiteral("no such file");
        return false;
    }
    if (info.isDir()) {
        *error = QStringLiteral("is a directory, not a picture");
        return false;
    }
    if (!info.isReadable()) {
        *error = QStringLiteral("cannot be read (permission denied)");
        return false;
    }
    // Only regular files are judged by size, since a pipe or device can report 0 and still deliver
    // data.
    if (info.isFile() && info.size() == 0) {
        *error = QStringLiteral("is empty (0 bytes)");
        return false;
    }
    m_byteSize = info.size();
    m_reader.setFileName(name.path);
    return true;
}

QString readFailure(const QImageReader &reader)
{
    if (reader.error() == QImageReader::UnsupportedFormatError)
        return QStringLiteral(
                "unknown picture format: no image plug-in recognises it (see --list-formats)");
    if (reader.error() == QImageReader::InvalidDataError)
        return QStringLiteral("damaged or unsupported data (%1)").arg(reader.errorString());
    return reader.errorString();
}

bool seekFrame(QImageReader &reader, int frame, QString *error)
{
    if (frame <= 0)
        return true;
    const int count = reader.imageCount();
    // A count of 0 or less leaves the number of frames unknown, so the attempt goes on.
    if (count > 0 && frame >= count) {
        *error = QStringLiteral("has %1 frame(s), so there is no frame %2 (frames count from 0)")
                         .arg(count)
                         .arg(frame);
        return false;
    }
    if (reader.jumpToImage(frame))
        return true;
    // Without jumping, earlier frames are decoded and dropped: for frame 2, frames 0 and 1 are
    // read, so the next read yields frame 2.
    for (int skipped = 0; skipped < frame; ++skipped) {
        if (reader.read().isNull()) {
            *error = QStringLiteral("frame %1: %2").arg(skipped).arg(readFailure(reader));
            return false;
        }
    }
    return true;
}

QString imageFormatName(QImage::Format format)
{
    const char *key = QMetaEnum::fromType<QImage::Format>().valueToKey(format);
    if (!key)
        return QString::number(int(format));
    return QString::fromLatin1(key).remove(QStringLiteral("Format_"));
}

PixelLayout pixelLayout(QImage::Format format)
{
    if (format == QImage::Format_Invalid)
        return {};
    const QPixelFormat pixel = QImage::toPixelFormat(format);
    const bool alpha = pixel.alphaUsage() == QPixelFormat::UsesAlpha;
    switch (pixel.colorModel()) {
    case QPixelFormat::Grayscale:
        return { int(pixel.bitsPerPixel()), 1, false, false };
    case QPixelFormat::Alpha:
        return { int(pixel.alphaSize()), 1, true, false };
    case QPixelFormat::Indexed:
        // The palette may carry alpha; the pixel is one index.
        return { int(pixel.bitsPerPixel()), 1, false, true };
    default:
        // ARGB32 gives 8 bits, 4 channels with alpha; RGB32 gives 8 bits, 3 channels without.
        return { int(pixel.redSize()), alpha ? 4 : 3, alpha, false };
    }
}

} // namespace vexotools
