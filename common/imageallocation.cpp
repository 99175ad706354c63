#include "imageallocation.h"

#include <QImageIOHandler>

#ifdef Q_OS_LINUX
#  include <sys/mman.h>
#endif

namespace vexo {

namespace {

// A decoder writes its picture once from end to end, so every 4 KiB page of
// a fresh allocation costs a page fault, which on large pictures takes more
// time than the decoding. Where the kernel offers transparent huge pages on
// request, the 2 MiB-aligned interior of a large buffer asks for them: one
// fault per 2 MiB. It is only advice; the memory is the same either way.
void adviseHugePages(QImage &image)
{
#if defined(Q_OS_LINUX) && defined(MADV_HUGEPAGE)
    constexpr quintptr HugePage = quintptr(2) << 20;
    if (image.sizeInBytes() < qsizetype(4 * HugePage))
        return;
    const auto start = quintptr(image.bits());
    const quintptr begin = (start + HugePage - 1) & ~(HugePage - 1);
    const quintptr end = (start + quintptr(image.sizeInBytes())) & ~(HugePage - 1);
    if (end > begin)
        madvise(reinterpret_cast<void *>(begin), size_t(end - begin), MADV_HUGEPAGE);
#else
    Q_UNUSED(image);
#endif
}

} // namespace

QImage allocateImageOrNull(const QSize &size, QImage::Format format)
{
    QImage image;
    if (!QImageIOHandler::allocateImage(size, format, &image))
        return QImage();
    adviseHugePages(image);
    return image;
}

QImage allocateImageOrNull(qint32 width, qint32 height, QImage::Format format)
{
    return allocateImageOrNull(QSize(width, height), format);
}

} // namespace vexo
