#pragma once

#include "psdsections.h"

#include <QImage>

// Decodes the image data section (the stream stands on its compression
// field) into a new image of the format the document's mode, depth and
// channels call for; false, with a message, when it cannot.
bool decodeImageData(QDataStream &stream, const PSDFileHeader &header,
                     const PSDDocumentSections &sections, QImage &image);
