// What differs between the Qt versions we build against (6.4 to 6.11):
// the one place that checks QT_VERSION.
#pragma once

#include <QColorSpace>
#include <QDataStream>
#include <QImage>
#include <QPointF>
#include <QtGlobal>

namespace vexo {

// The length type of QDataStream::readBytes(char *&, length): qint64 from
// Qt 6.7, which deprecates the uint overload.
#if QT_VERSION >= QT_VERSION_CHECK(6, 7, 0)
using DataStreamLength = qint64;
#else
using DataStreamLength = uint;
#endif

// The image turned over left to right (horizontal) and/or top to bottom
// (vertical): QImage::flipped from Qt 6.9, which deprecates mirrored.
inline QImage flipped(const QImage &image, bool horizontal, bool vertical)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 9, 0)
    Qt::Orientations orientations;
    orientations.setFlag(Qt::Horizontal, horizontal);
    orientations.setFlag(Qt::Vertical, vertical);
    return image.flipped(orientations);
#else
    return image.mirrored(horizontal, vertical);
#endif
}

// The same in place (QImage::flip from Qt 6.9).
inline void flip(QImage &image, bool horizontal, bool vertical)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 9, 0)
    Qt::Orientations orientations;
    orientations.setFlag(Qt::Horizontal, horizontal);
    orientations.setFlag(Qt::Vertical, vertical);
    image.flip(orientations);
#else
    image.mirror(horizontal, vertical);
#endif
}

// The colour space as an RGB one. From Qt 6.8 a grey ICC profile gives a
// Gray colour space, which QImage::setColorSpace refuses on RGB and indexed
// images; the RGB space made here keeps the profile's white point and
// transfer curve with sRGB's primaries, as Qt before 6.8 made of every grey
// profile. Other spaces are returned as they are.
inline QColorSpace asRgbColorSpace(const QColorSpace &space)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    if (space.colorModel() == QColorSpace::ColorModel::Gray) {
        QColorSpace rgb = space;
        rgb.setPrimaries(space.whitePoint(), QPointF(0.64, 0.33), QPointF(0.30, 0.60),
                         QPointF(0.15, 0.06));
        return rgb;
    }
#endif
    return space;
}

} // namespace vexo
