// The structure of Photoshop documents (classic PSD and large PSB) in front
// of the image data: the header checks, the colour mode data, the image
// resources and the layer and mask information, and LoadPSD, which reads
// them and hands the image data section to the pixel decoder.
#pragma once

#include "psdsections.h"

#include <QImage>

// Signature, version, depth, colour mode, channel count and size within the
// format's limits; logs the first offending field.
bool headerIsValid(const PSDFileHeader &header);
// Valid, and decodable: Multichannel documents need at least 3 channels.
bool headerIsSupported(const PSDFileHeader &header);

// Decodes the document behind `header` from `stream` (big-endian, just behind
// the header) into `image`; false, with a message, when it cannot.
bool LoadPSD(QDataStream &stream, const PSDFileHeader &header, QImage &image);
