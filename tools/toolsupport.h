// Pieces the command-line tools share: where a picture comes from (a file,
// a frame of a file, standard input), the checks that turn a bad input into
// a message a person can act on, and names of QImage formats.

#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QString>

#include <memory>

#include <cstdio>

namespace vexotools {

// Codec libraries (libjxl, for one) print to the standard error stream
// themselves. This points file descriptor 2 at /dev/null and keeps the real
// stream for the tool's own messages, which go through diagnostics().
void silenceLibraryOutput();
FILE *diagnostics();

// One input as given on the command line: "-" is standard input, and
// "file.ani[2]" names frame 2 (counted from 0) of file.ani when no file of
// that full name exists.
struct InputName
{
    QString argument;
    QString path;
    int frame = -1;

    bool isStandardInput() const { return path == QLatin1String("-"); }
};

InputName parseInputName(const QString &argument);

// An opened input: the reader, over the file or over standard input read
// whole into memory. Not copyable: the reader points at the buffer.
class OpenedInput
{
public:
    // Returns false with `error` set when the input is missing, a directory,
    // empty or unreadable.
    bool open(const InputName &name, QString *error);
    QImageReader &reader() { return m_reader; }
    qint64 byteSize() const { return m_byteSize; }

private:
    QByteArray m_data;
    QBuffer m_buffer;
    QImageReader m_reader;
    qint64 m_byteSize = 0;
};

// The reader's failure in words: "unknown picture format" when no plug-in
// recognised the input, else the handler's own message.
QString readFailure(const QImageReader &reader);

// Moves the reader to `frame`, without decoding when the handler can jump.
bool seekFrame(QImageReader &reader, int frame, QString *error);

// "RGB32" for QImage::Format_RGB32, from Qt's meta-object data.
QString imageFormatName(QImage::Format format);

// What a pixel holds, as people count it: bits per channel, channels
// (colour plus alpha), and whether there is an alpha channel.
struct PixelLayout
{
    int bitsPerChannel = 0;
    int channels = 0;
    bool alpha = false;
    bool indexed = false;
};

PixelLayout pixelLayout(QImage::Format format);

} // namespace vexotools
