// Shared pieces of the benchmarks: our plug-ins only, in-memory reads and
// writes through QImageReader/QImageWriter, and test pictures.
#pragma once

#include <QByteArray>
#include <QImage>

namespace benchsupport {

// Creates the application object and restricts Qt to the built plug-ins.
void initialise(int &argc, char **argv);

// A picture with smooth shading, edges and fine noise, like a photograph.
QImage photographic(int width, int height, bool alpha);

QImage readImage(const QByteArray &bytes, const QByteArray &format);
QByteArray writeImage(const QImage &image, const QByteArray &format, int quality = -1);

} // namespace benchsupport
