/*
 * Merged images of zipped layered documents (Tarvo, OpenRaster).
 *
 * Both formats are ZIP archives whose first entry is an uncompressed file
 * "mimetype" holding the document's MIME type, so that the type can be
 * recognised at byte 38 of the file (a 30-byte local header and the 8-byte
 * name, with no extra field). Beside the layers they store the composed
 * picture as the PNG file "mergedimage.png" at the root; that is all that
 * is read: layers are not interpreted.
 *
 * The handler is written once; each format supplies its names, key and
 * MIME type as a traits class. An entry whose stated size is beyond the
 * bound derived from QImageReader's allocation limit is refused before it is
 * inflated. Within the bound the entry is inflated only as far as the PNG
 * reader asks, so memory follows the size the PNG declares for its picture,
 * not the size of the entry: a small archive cannot make the host inflate
 * and hold gigabytes of data stored after the picture. A PNG whose chunks
 * declare more data than the entry holds is refused before Qt's reader
 * sees it. Where Qt's reader drops the PNG's ICC profile (from Qt 6.8 a grey
 * profile on a grey picture with alpha, which Qt reads as ARGB), the profile
 * is taken from the "iCCP" chunk and attached as its RGB equivalent.
 */
#pragma once

#include "colorspaceattach.h"
#include "pluginframe.h"
#include "ziparchive.h"

#include <QByteArray>
#include <QColorSpace>
#include <QImage>
#include <QImageIOHandler>
#include <QImageReader>
#include <QIODevice>
#include <QtEndian>

#include <zlib.h>

#include <cstring>
#include <memory>

namespace vexo {

// Offset of the first entry's data in a ZIP archive whose first local
// header carries the 8-byte name "mimetype" and no extra field.
constexpr int MimeTypeOffset = 38;

// Largest entry inflated when the allocation limit is switched off.
constexpr qint64 MergedImageSizeCap = qint64(1) << 30;

// The largest merged image, in bytes, worth inflating: short of a
// pathological file, a PNG holding a picture that fits the allocation limit
// is smaller than that limit, since the picture is stored compressed.
inline qint64 maximumMergedImageSize()
{
    const int limitMiB = QImageReader::allocationLimit();
    return limitMiB > 0 ? qint64(limitMiB) << 20 : MergedImageSizeCap;
}

// Whether every chunk of the PNG up to its end chunk declares no more data
// than the entry holds. libpng allocates the buffer a chunk declares before
// reading it, so a few bytes declaring a 2 GB text chunk would otherwise cost
// the host 2 GB. The walk skips the chunks' data and stops at the end chunk;
// what it cannot judge (no PNG signature, a cut-short chunk header) is left
// to Qt's reader. The stream is back at its start afterwards.
inline bool pngChunksFitEntry(QIODevice *png)
{
    static const char signature[8] = { '\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n' };
    const qint64 size = png->size();
    char header[8];
    bool fits = true;
    if (png->read(header, 8) == 8 && std::memcmp(header, signature, 8) == 0) {
        qint64 position = 8;
        while (png->read(header, 8) == 8) {
            const qint64 length = qFromBigEndian<quint32>(header);
            if (position + 8 + length > size) {
                fits = false;
                break;
            }
            if (std::memcmp(header + 4, "IEND", 4) == 0)
                break;
            position += 8 + length + 4;
            if (position >= size || !png->seek(position))
                break;
        }
    }
    return png->seek(0) && fits;
}

// Largest ICC profile taken from a PNG's "iCCP" chunk, compressed or not.
constexpr qint64 MaxIccProfileSize = qint64(16) << 20;

// The zlib stream `compressed` inflated, empty when it is damaged or would
// inflate beyond MaxIccProfileSize.
inline QByteArray inflateIccProfile(const QByteArray &compressed)
{
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return {};
    QByteArray profile;
    char buffer[16384];
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.constData()));
    stream.avail_in = uInt(compressed.size());
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        const qsizetype produced = qsizetype(sizeof buffer - stream.avail_out);
        if (profile.size() + produced > MaxIccProfileSize) {
            status = Z_MEM_ERROR;
            break;
        }
        profile.append(buffer, produced);
    }
    inflateEnd(&stream);
    return status == Z_STREAM_END ? profile : QByteArray();
}

// The ICC profile of a grey PNG with alpha (colour type 4), from its "iCCP"
// chunk (a name of 1 to 79 bytes, a zero, compression method 0 and the zlib
// stream): the one kind of PNG whose valid profile Qt's reader drops (from
// Qt 6.8 a grey profile, which it refuses on the ARGB image it makes; libpng
// itself refuses grey profiles on colour PNGs). Empty for other PNGs, when
// there is no such chunk before the picture data, or when it cannot be read.
inline QByteArray greyAlphaPngIccProfile(QIODevice *png)
{
    char header[8];
    if (!png->seek(8) || png->read(header, 8) != 8 || std::memcmp(header + 4, "IHDR", 4) != 0
        || qFromBigEndian<quint32>(header) != 13)
        return {};
    const QByteArray imageHeader = png->read(13 + 4);
    if (imageHeader.size() != 13 + 4 || imageHeader.at(9) != 4)
        return {};
    while (png->read(header, 8) == 8) {
        const qint64 length = qFromBigEndian<quint32>(header);
        if (std::memcmp(header + 4, "IDAT", 4) == 0 || std::memcmp(header + 4, "IEND", 4) == 0)
            return {};
        if (std::memcmp(header + 4, "iCCP", 4) == 0) {
            if (length > MaxIccProfileSize)
                return {};
            const QByteArray chunk = png->read(length);
            const qsizetype nameEnd = chunk.indexOf('\0');
            if (chunk.size() != length || nameEnd < 1 || nameEnd > 79 || nameEnd + 1 >= chunk.size()
                || chunk.at(nameEnd + 1) != 0)
                return {};
            return inflateIccProfile(chunk.mid(nameEnd + 2));
        }
        if (!png->seek(png->pos() + length + 4))
            return {};
    }
    return {};
}

// Qt's PNG reader pulls the entry through the archive's stream: it inflates
// only as far as the PNG's own end, so bytes stored after it cost nothing.
inline bool readMergedImage(QIODevice *device, QImage *image)
{
    cofra::ZipArchive archive(device);
    if (!archive.open())
        return false;
    const cofra::ArchiveEntry *entry =
            archive.directory()->entry(QStringLiteral("mergedimage.png"));
    if (!entry || !entry->isFile())
        return false;
    const std::unique_ptr<cofra::EntryStream> content = entry->open(maximumMergedImageSize());
    if (!content || !pngChunksFitEntry(content.get()))
        return false;
    QImage merged;
    if (!QImageReader(content.get(), "PNG").read(&merged) || !content->readWithoutFault())
        return false;
    if (!merged.colorSpace().isValid())
        attachColorSpace(merged,
                         QColorSpace::fromIccProfile(greyAlphaPngIccProfile(content.get())));
    *image = merged;
    return true;
}

// Format is a traits class with the static members handlerClass, formatKey
// and mimeType (a string literal).
template<typename Format>
class MergedImageHandler : public QImageIOHandler
{
public:
    bool canRead() const override
    {
        return canReadWithProbe(*this, Format::formatKey, &MergedImageHandler::canRead);
    }

    bool read(QImage *image) override { return device() && readMergedImage(device(), image); }

    static bool canRead(QIODevice *device)
    {
        if (!device) {
            logNoDevice(Format::handlerClass);
            return false;
        }
        if (device->isSequential())
            return false;
        constexpr int mimeTypeLength = sizeof(Format::mimeType) - 1;
        const QByteArray head = device->peek(MimeTypeOffset + mimeTypeLength);
        return head.size() == MimeTypeOffset + mimeTypeLength
                && head.mid(MimeTypeOffset) == QByteArrayView(Format::mimeType, mimeTypeLength);
    }
};

} // namespace vexo
