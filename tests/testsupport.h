// Shared pieces of the plug-in tests: loading our plug-ins only, reading and
// writing through QImageReader/QImageWriter on memory buffers, fixture paths.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QImageIOHandler>
#include <QString>

#include <memory>

namespace testsupport {

// Restricts Qt's plug-in search to the freshly built plug-ins (call from initTestCase).
void useBuiltPluginsOnly();

// A handler made by the built plug-in vexo_<key> itself, bypassing
// QImageReader; null when the plug-in cannot be loaded.
std::unique_ptr<QImageIOHandler> createHandler(const char *key, QIODevice *device, const QByteArray &format);

// The path of a committed fixture: tests/<relative>.
QString fixturePath(const QString &relative);
QByteArray readFixture(const QString &relative);

// Reads bytes through the plug-in for `format` (empty: let Qt detect it).
QImage readImage(const QByteArray &bytes, const QByteArray &format, QString *error = nullptr);

// Writes image through the plug-in for `format`; empty on failure.
QByteArray writeImage(const QImage &image, const QByteArray &format, int quality = -1);

// True when both images have the same size and the same ARGB32 pixels.
bool sameArgbPixels(const QImage &a, const QImage &b);

// Largest difference of any channel between two images of the same size,
// in 8-bit levels; -1 when the sizes differ.
int maxChannelDifference(const QImage &a, const QImage &b);

} // namespace testsupport
