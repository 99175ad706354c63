/*
 * Reads the file header field by field and fetches byte blocks of a requested length. readBytes
 * asks bytesLeft whether the remaining size is known, then either rejects an oversized length
 * through failStream or reads in steps.
 */
#include "psdsections.h"

#include <QDataStream>
#include <QIODevice>

#include <algorithm>
#include <climits>

namespace {

constexpr qint64 ReadChunk = 16 * 1024 * 1024;

} // namespace

QDataStream &operator>>(QDataStream &stream, PSDFileHeader &header)
{
    quint16 colorMode = 0;
    stream >> header.signature >> header.version;
    for (quint8 &byte : header.reserved)
        stream >> byte;
    stream >> header.channelCount >> header.height >> header.width >> header.depth >> colorMode;
    header.colorMode = PSDColorMode(colorMode);
    return stream;
}

qint64 bytesLeft(const QIODevice *device)
{
    return device->isSequential() ? -1 : device->size() - device->pos();
}

bool failStream(QDataStream &stream)
{
    stream.setStatus(QDataStream::ReadPastEnd);
    return false;
}

bool readBytes(QDataStream &stream, quint64 length, QByteArray &bytes)
{
    bytes.resize(0);
    const qint64 left = bytesLeft(stream.device());
    if (left >= 0 && length > quint64(left))
        return failStream(stream);
    // On a sequential device a 40 MiB request grows the buffer to 16, 32 and then 40 MiB, so its
    // size never runs more than one chunk ahead of the data.
    for (quint64 done = 0; done < length;) {
        // A random-access device is known to hold the whole length.
        const quint64 size = left >= 0 ? length : std::min<quint64>(length, done + ReadChunk);
        bytes.resize(qsizetype(size));
        const int wanted = int(std::min<quint64>(size - done, INT_MAX));
        const int got = stream.readRawData(bytes.data() + done, wanted);
        if (got < wanted) {
            // Trims the buffer to the bytes that arrived, dropping the unfilled tail.
            bytes.resize(qsizetype(done + quint64(std::max(got, 0))));
            return false;
        }
        done += quint64(got);
    }
    return true;
}
