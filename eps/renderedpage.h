// The page Ghostscript rendered, read back from its binary PPM file.
#pragma once

#include <QString>

class QImage;

// Reads the binary PPM ("P6", maximum value 255) at `fileName` into `image`
// as Format_RGB32, the first picture of the file only. On failure `error`
// says why and `image` is left untouched.
bool readRenderedPage(const QString &fileName, QImage *image, QString *error);
