// Colour spaces attached so that they hold on every Qt version.
#pragma once

#include <QColorSpace>
#include <QImage>

namespace vexo {

// Gives `image` the colour space `space` (nothing when it is invalid). Where
// Qt refuses the space for the image's format, as Qt 6.8 and later refuse a
// grey profile's Gray space on an RGB or indexed image, the image gets the
// equivalent RGB space instead (the profile's white point and transfer
// curve), so a valid space is never lost. Readers whose format table has a
// grey format for the picture choose it; this is for the others.
void attachColorSpace(QImage &image, const QColorSpace &space);

} // namespace vexo
