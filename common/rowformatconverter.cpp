/*
 * Converts a scan line by copying it into a one-row image and running QImage's own conversions on
 * that. A line that already has the target format and needs no colour conversion is returned
 * straight from the source image, without a copy.
 */
#include "rowformatconverter.h"

#include <algorithm>
#include <cstring>

namespace vexo {

bool needsColorSpaceConversion(const QImage &image, const QColorSpace &outputColorSpace)
{
    const QColorSpace source = image.colorSpace();
    if (!source.isValid() || !outputColorSpace.isValid())
        return false;
    const auto sourceTransfer = source.transferFunction();
    const auto outputTransfer = outputColorSpace.transferFunction();
    const auto sourcePrimaries = source.primaries();
    const auto outputPrimaries = outputColorSpace.primaries();
    // Custom only says that no named value applies, so two custom spaces may differ although their
    // enum values are equal.
    if (sourceTransfer == QColorSpace::TransferFunction::Custom
        || outputTransfer == QColorSpace::TransferFunction::Custom
        || sourcePrimaries == QColorSpace::Primaries::Custom
        || outputPrimaries == QColorSpace::Primaries::Custom)
        return true;
    return sourceTransfer != outputTransfer || sourcePrimaries != outputPrimaries;
}

RowFormatConverter::RowFormatConverter(QImage::Format targetFormat) : m_targetFormat(targetFormat)
{
}

void RowFormatConverter::setOutputColorSpace(const QColorSpace &colorSpace)
{
    m_outputColorSpace = colorSpace;
}

const uchar *RowFormatConverter::convertRow(const QImage &image, int y)
{
    const bool convertColorSpace = needsColorSpaceConversion(image, m_outputColorSpace);
    if (!convertColorSpace && image.format() == m_targetFormat)
        return image.constScanLine(y);

    if (m_lineBuffer.width() != image.width() || m_lineBuffer.format() != image.format()) {
        m_lineBuffer = QImage(image.width(), 1, image.format());
        m_lineBuffer.setColorTable(image.colorTable());
    }
    if (m_lineBuffer.isNull())
        return nullptr;

    // The two strides can differ, for instance when the image wraps memory with its own line
    // padding; the smaller one keeps the copy inside both lines.
    const qsizetype length = std::min(m_lineBuffer.bytesPerLine(), image.bytesPerLine());
    std::memcpy(m_lineBuffer.bits(), image.constScanLine(y), size_t(length));

    // This copy shares its pixels until a conversion detaches it, so m_lineBuffer keeps the source
    // format and can be reused for the next row.
    QImage line = m_lineBuffer;
    if (convertColorSpace) {
        // Shallow formats are widened first: an Indexed8 line, 8 bits deep, becomes ARGB32 if its
        // colour table has alpha and RGB32 if not.
        if (line.depth() < 24)
            line.convertTo(line.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        // The row buffer was created without a colour space, and convertToColorSpace() needs a
        // valid source space to start from.
        line.setColorSpace(image.colorSpace());
        line.convertToColorSpace(m_outputColorSpace);
    }
    line.convertTo(m_targetFormat);
    // The member keeps the pixels alive after line goes out of scope, since the caller receives a
    // bare pointer to them.
    m_convertedLine = line;
    if (m_convertedLine.isNull())
        return nullptr;
    return m_convertedLine.constBits();
}

} // namespace vexo
