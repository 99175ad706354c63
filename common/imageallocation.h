// Guarded allocation of decoded images: every reader creates its output
// image here, so Qt's process-wide allocation limit applies to all of them.
#pragma once

#include <QImage>
#include <QSize>

namespace vexo {

// Returns an allocated image of the given size and format, or a null image
// when the size is invalid, the format is invalid or the allocation limit of
// QImageReader refuses it. Pixel contents of the image are undefined.
QImage allocateImageOrNull(const QSize &size, QImage::Format format);
QImage allocateImageOrNull(qint32 width, qint32 height, QImage::Format format);

} // namespace vexo
