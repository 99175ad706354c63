/*
 * Attaches a colour space and checks that it held.
 */
#include "colorspaceattach.h"

#include "qtcompat.h"

namespace vexo {

void attachColorSpace(QImage &image, const QColorSpace &space)
{
    if (!space.isValid())
        return;
    image.setColorSpace(space);
    // setColorSpace() returns nothing, so a refusal shows only on reading back.
    if (image.colorSpace() != space)
        image.setColorSpace(asRgbColorSpace(space));
}

} // namespace vexo
