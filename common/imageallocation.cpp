#include "imageallocation.h"

#include <QImageIOHandler>

QImage allocateImageOrNull(const QSize &size, QImage::Format format)
{
    QImage image;
    if (!QImageIOHandler::allocateImage(size, format, &image))
        return QImage();
    return image;
}

QImage allocateImageOrNull(qint32 width, qint32 height, QImage::Format format)
{
    return allocateImageOrNull(QSize(width, height), format);
}
