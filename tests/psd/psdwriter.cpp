/*
 * Assembles Photoshop documents in memory so that a test controls every byte, including wrong
 * ones. A caller fills a PsdDocument, with its rows from channelRows and its sections from
 * resourceBlock and extraInfoBlock, and hands it to writePsd, which adds the section lengths and
 * packs the rows with packBits when compression is 1. Numbers go through QDataStream, whose
 * default byte order is big-endian, as the format needs. The fields are written as given and not
 * checked against each other.
 */
#include "psdwriter.h"

#include <QDataStream>
#include <QIODevice>

namespace {

void writeLength(QDataStream &stream, bool wide, qint64 length)
{
    if (wide)
        stream << qint64(length);
    else
        stream << quint32(length);
}

} // namespace

// A repeat stores 1 - run, so three equal bytes give fe and the byte. The limit of 128 keeps that
// header at 81 or above, clear of 80, which readers skip.
QByteArray packBits(const QByteArray &row)
{
    QByteArray out;
    qsizetype i = 0;
    while (i < row.size()) {
        qsizetype run = 1;
        while (i + run < row.size() && run < 128 && row[i + run] == row[i])
            ++run;
        if (run >= 2) {
            out.append(char(1 - run));
            out.append(row[i]);
            i += run;
            continue;
        }
        qsizetype literal = 1;
        // A literal stops before the next equal pair, which the outer loop then takes as a run: 01
        // 02 02 becomes 00 01 ff 02.
        while (i + literal < row.size() && literal < 128
               && !(i + literal + 1 < row.size() && row[i + literal] == row[i + literal + 1]))
            ++literal;
        out.append(char(literal - 1));
        out.append(row.mid(i, literal));
        i += literal;
    }
    return out;
}

QByteArray writePsd(const PsdDocument &d)
{
    const bool large = d.version == 2;
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.writeRawData("8BPS", 4);
    stream << d.version;
    stream.writeRawData("\0\0\0\0\0\0", 6);
    stream << d.channels << d.height << d.width << d.depth << d.mode;
    stream << quint32(d.colorModeData.size());
    stream.writeRawData(d.colorModeData.constData(), int(d.colorModeData.size()));
    stream << quint32(d.resources.size());
    stream.writeRawData(d.resources.constData(), int(d.resources.size()));
    writeLength(stream, large, d.layerSection.size());
    stream.writeRawData(d.layerSection.constData(), int(d.layerSection.size()));
    stream << d.compression;
    if (d.compression == 1) {
        QList<QByteArray> stored = d.storedRows;
        if (stored.isEmpty()) {
            for (const QByteArray &row : d.rows)
                stored.append(packBits(row));
        }
        // The lengths of all rows of all channels come first, then the data; version 2 widens each
        // length to four bytes.
        for (const QByteArray &row : stored) {
            if (large)
                stream << quint32(row.size());
            else
                stream << quint16(row.size());
        }
        for (const QByteArray &row : stored)
            stream.writeRawData(row.constData(), int(row.size()));
    } else {
        for (const QByteArray &row : d.rows)
            stream.writeRawData(row.constData(), int(row.size()));
    }
    return bytes;
}

QByteArray resourceBlock(quint16 id, const QByteArray &data, const QByteArray &name,
                         const QByteArray &signature)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.writeRawData(signature.constData(), 4);
    stream << id << quint8(name.size());
    stream.writeRawData(name.constData(), int(name.size()));
    // Length byte and name together must be even: an empty name takes one pad byte, and so does a
    // four-letter one.
    if ((name.size() + 1) % 2 != 0)
        stream << quint8(0);
    stream << quint32(data.size());
    stream.writeRawData(data.constData(), int(data.size()));
    if (data.size() % 2 != 0)
        stream << quint8(0);
    return bytes;
}

QByteArray extraInfoBlock(const QByteArray &key, const QByteArray &data,
                          const QByteArray &signature)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.writeRawData(signature.constData(), 4);
    stream.writeRawData(key.constData(), 4);
    // The width follows the signature alone, so an 8B64 block has an eight-byte length in a
    // classic document too.
    writeLength(stream, signature == "8B64", data.size());
    stream.writeRawData(data.constData(), int(data.size()));
    return bytes;
}

QList<QByteArray> channelRows(const PsdDocument &d,
                              const std::function<double(int, int, int)> &sample)
{
    QList<QByteArray> rows;
    for (int c = 0; c < d.channels; ++c) {
        for (int y = 0; y < int(d.height); ++y) {
            QByteArray row;
            QDataStream stream(&row, QIODevice::WriteOnly);
            // Without this, QDataStream would write each float as an eight-byte double.
            stream.setFloatingPointPrecision(QDataStream::SinglePrecision);
            if (d.depth == 1) {
                row.fill('\0', (d.width + 7) / 8);
                for (int x = 0; x < int(d.width); ++x) {
                    if (sample(c, x, y) != 0)
                        row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
                }
            } else {
                for (int x = 0; x < int(d.width); ++x) {
                    const double value = sample(c, x, y);
                    if (d.depth == 8)
                        stream << quint8(value);
                    else if (d.depth == 16)
                        stream << quint16(value);
                    else
                        stream << float(value);
                }
            }
            rows.append(row);
        }
    }
    return rows;
}
