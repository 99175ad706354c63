// Shared pieces of the plug-in tests: loading our plug-ins only, reading and
// writing through QImageReader/QImageWriter on memory buffers, fixture paths.
#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QImage>
#include <QImageIOHandler>
#include <QString>
#include <QStringList>

#include <memory>

namespace testsupport {

// Restricts Qt's plug-in search to the freshly built plug-ins (call from initTestCase).
void useBuiltPluginsOnly();

// A handler made by the built plug-in vexo_<key> itself, bypassing
// QImageReader; null when the plug-in cannot be loaded.
std::unique_ptr<QImageIOHandler> createHandler(const char *key, QIODevice *device,
                                               const QByteArray &format);

// The path of a committed fixture: tests/<relative>.
QString fixturePath(const QString &relative);
QByteArray readFixture(const QString &relative);

// Reads bytes through the plug-in for `format` (empty: let Qt detect it).
QImage readImage(const QByteArray &bytes, const QByteArray &format, QString *error = nullptr);

// Writes image through the plug-in for `format`; empty on failure.
QByteArray writeImage(const QImage &image, const QByteArray &format, int quality = -1);

// True when both images have the same size and the same ARGB32 pixels.
bool sameArgbPixels(const QImage &a, const QImage &b);

// The levels in which the difference helpers count: 8-bit levels (the top
// byte of each 16-bit channel) or 16-bit ones.
enum class Levels { EightBit, SixteenBit };

// Largest difference of any channel between two images of the same size;
// -1 when the sizes differ.
int maxChannelDifference(const QImage &a, const QImage &b, Levels levels = Levels::EightBit);

// The mean over all pixels of each pixel's largest channel difference, from
// the 16-bit channels, in 8-bit levels.
double meanPixelDifference(const QImage &a, const QImage &b);

// The mean absolute difference over every channel of every pixel, from the
// 8-bit channels.
double meanChannelDifference(const QImage &a, const QImage &b);

// A grey ICC profile (version 2, display class): a D65 white point and a
// gamma curve (2.2 by default, as the 8.8 fixed-point number 0x0233).
QByteArray greyIccProfile(quint16 gamma8Dot8 = 0x0233);

// The path of the program `name` on PATH; empty when it is not installed.
QString externalTool(const QString &name);

// ImageMagick's command-line converter, which takes convert's arguments:
// convert-im6.q16 of ImageMagick 6 (Debian 12), else magick of ImageMagick 7
// (Debian 13 and later); empty when neither is installed.
QString imageMagick();

// "/usr/bin/python3" when it can import the Pillow module `module`; empty
// otherwise.
QString pillowPython(const QString &module = QStringLiteral("PIL"));

// Runs a program to its end (at most a minute). True when it exits normally
// with status 0; then *output holds its standard output. On failure *error
// (or, without one, a warning) says which program failed, with its error
// output.
bool runTool(const QString &program, const QStringList &arguments, QByteArray *output = nullptr,
             QString *error = nullptr);

// A read-only device that serves its bytes forward only, like a pipe or a
// socket; open from construction.
class SequentialDevice : public QIODevice
{
public:
    explicit SequentialDevice(const QByteArray &bytes);
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_bytes;
    qint64 m_offset = 0;
};

// A device open for writing whose every read and write fails, with the
// error string "disk full".
class FailingDevice : public QIODevice
{
public:
    FailingDevice();

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64) override { return -1; }
};

// Silences Qt's messages for its lifetime (sweeps over damaged files make
// plug-ins log at every step).
class QuietMessages
{
public:
    QuietMessages();
    ~QuietMessages();
    QuietMessages(const QuietMessages &) = delete;
    QuietMessages &operator=(const QuietMessages &) = delete;

private:
    QtMessageHandler m_previous;
};

// One read of bytes through the plug-in for `format` with VEXO_THREADS set
// to `threads` ("1", or empty for all threads), from a memory buffer or a
// file: the image, whether the read succeeded, and every message logged.
struct ThreadedRead
{
    QImage image;
    bool ok = false;
    QStringList messages;
};
ThreadedRead readWithThreads(const QByteArray &bytes, const QByteArray &format,
                             const QByteArray &threads, bool fromFile);

// True when both images have the same size, format, colour table and bytes
// in every scan line, padding included.
bool sameBits(const QImage &a, const QImage &b);

// Reads bytes on one thread and on all, from memory and from a file, and
// fails the current test unless the two reads from each agree bit for bit,
// in success and in their messages. The picture must be large enough for the
// threads to be used (a megapixel or more).
void compareThreadedReads(const QByteArray &bytes, const QByteArray &format);

} // namespace testsupport

// In a test function: `variable` becomes the path of the program `name`, and
// the test is skipped when it is not installed (`package` says what to
// install).
#define EXTERNAL_TOOL(variable, name, package)                                                     \
  const QString variable = testsupport::externalTool(QStringLiteral(name));                        \
  if (variable.isEmpty())                                                                          \
  QSKIP(name " (" package ") is not installed")
