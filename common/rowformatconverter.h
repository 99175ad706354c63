// Hands out the scan lines of an image one at a time in a fixed pixel format
// and, optionally, in another colour space. Only one line is ever converted,
// so writers stream any image with a few lines of extra memory.
#pragma once

#include <QColorSpace>
#include <QImage>

namespace vexo {

// True when lines of `image` must be converted to reach `outputColorSpace`:
// both spaces valid and differing in transfer function or primaries (custom
// ones always count as different; gamma values alone do not).
bool needsColorSpaceConversion(const QImage &image, const QColorSpace &outputColorSpace);

class RowFormatConverter
{
public:
    explicit RowFormatConverter(QImage::Format targetFormat);

    void setOutputColorSpace(const QColorSpace &colorSpace);

    // Line y of image in the target format (and output colour space), or
    // null when the line cannot be converted. The pointer stays valid until
    // the next call, the converter's destruction or a change to image.
    const uchar *convertRow(const QImage &image, int y);

private:
    QImage::Format m_targetFormat;
    QColorSpace m_outputColorSpace;
    QImage m_lineBuffer;
    QImage m_convertedLine;
};

} // namespace vexo
