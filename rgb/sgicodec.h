#pragma once

#include <QByteArray>
#include <QImage>
#include <QtGlobal>

#include <map>
#include <memory>
#include <vector>

namespace vexo {
class DeviceMemory;
}

class QIODevice;

// The distinct run-length encoded rows of an SGI file being written. Rows
// that compress to the same bytes are stored once and share one file offset.
class RleRowPool
{
public:
    explicit RleRowPool(quint64 firstOffset);

    // The index of the row with these compressed bytes, adding it at the
    // next free offset when it has not been seen before.
    quint32 add(const uchar *bytes, qsizetype length);

    qsizetype distinctRowCount() const { return qsizetype(m_rowsByIndex.size()); }
    const QByteArray &rowBytes(quint32 index) const { return m_rowsByIndex[index]->first; }
    quint64 rowOffset(quint32 index) const { return m_rowsByIndex[index]->second.offset; }
    // The offset just past the last distinct row.
    quint64 nextOffset() const { return m_nextOffset; }
    quint64 storedBytes() const { return m_storedBytes; }

private:
    struct RowRecord
    {
        quint64 offset;
        quint32 index;
    };
    // QByteArray orders by unsigned bytes, a prefix first.
    using RowMap = std::map<QByteArray, RowRecord>;

    RowMap m_rows;
    std::vector<RowMap::const_iterator> m_rowsByIndex;
    quint64 m_nextOffset;
    quint64 m_storedBytes = 0;
};

// Reads and writes one SGI image on a device; one codec per read() or write().
class SgiCodec
{
public:
    explicit SgiCodec(QIODevice *device);
    ~SgiCodec();

    bool read(QImage *image);
    bool write(const QImage &image);

private:
    bool readHeader();
    QImage decodeImage();
    bool readRleTables();
    // Samples of one channel row (data rows count from the bottom): into
    // the data for 8-bit verbatim files, else decoded into scratch; null
    // when the row runs past the data or decodes to the wrong length.
    const uchar *channelRow(int channel, int row, uchar *scratch) const;
    bool decodeRleRow(qsizetype cursor, uchar *samples) const;
    bool decodeChannels(QImage &image) const;

    QIODevice *m_device;

    quint8 m_storage = 0;
    quint8 m_bytesPerChannel = 0;
    quint16 m_dimension = 0;
    quint16 m_xSize = 0;
    quint16 m_ySize = 0;
    quint16 m_zSize = 0;
    quint32 m_pixMin = 0;
    quint32 m_pixMax = 0;
    quint32 m_colorMap = 0;
    char m_imageName[80] = {};

    quint32 m_count = 0;
    std::vector<quint32> m_startTable;
    std::vector<quint32> m_lengthTable;
    // The data behind the header, in the device's own memory where it has
    // some; m_data refers to it.
    std::unique_ptr<vexo::DeviceMemory> m_memory;
    QByteArray m_data;
};
