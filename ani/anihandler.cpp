/*
 * Windows animated cursor (ANI) reader.
 *
 * An ANI file is a little-endian RIFF file of form type "ACON". The "anih"
 * chunk (36 bytes) gives the number of stored frames, the number of
 * animation steps, the size and the default step duration in jiffies
 * (1/60 s); "rate" gives one duration per step, "seq " the stored frame
 * shown at each step; a LIST of type "INFO" holds the title ("INAM") and
 * author ("IART"); a LIST of type "fram" holds the frames, one "icon" chunk
 * each, every one a complete Windows icon or cursor file.
 *
 * The structure is indexed once per handler by reading chunk headers and
 * small payloads only; frame payloads are seeked over and read one at a
 * time on demand, then decoded by Qt's own "cur" reader straight from the
 * device through a read-only window on the frame's bytes, so no copy of
 * the payload is held beside the decoded picture. Chunks are padded
 * to an even size, as RIFF requires. Scanning stops at the "fram" list, so
 * chunks after it are never seen; chunk kinds the reader does not know are
 * not skipped but scanned through, and the sub-chunks of any LIST other
 * than "fram" are read as if they stood at the top level. The device must
 * be random-access and hold the file from position 0.
 */

#include "anihandler.h"

#include "pluginframe.h"

#include <QDebug>
#include <QImage>
#include <QImageReader>
#include <QIODevice>
#include <QVariant>
#include <QtEndian>

#include <algorithm>
#include <climits>

namespace {

constexpr int ChunkIdSize = 4;
constexpr int ChunkHeaderSize = 8;
constexpr quint32 AniHeaderSize = 36;
constexpr int IconDirectorySize = 6;
constexpr int IconDirectoryEntrySize = 16;
constexpr qint64 JiffiesPerSecond = 60;

quint32 littleEndian32(const char *bytes)
{
    return qFromLittleEndian<quint32>(bytes);
}

bool readUInt32(QIODevice *device, quint32 *value)
{
    char bytes[4];
    if (device->read(bytes, sizeof bytes) != qint64(sizeof bytes))
        return false;
    *value = littleEndian32(bytes);
    return true;
}

// Exactly size bytes, or false when the device cannot hold them.
bool readPayload(QIODevice *device, quint32 size, QByteArray *payload)
{
    if (qint64(size) > device->size() - device->pos())
        return false;
    *payload = device->read(size);
    return payload->size() == qint64(size);
}

// A read-only, random-access view of `length` bytes of another device
// starting at `start`, for handing one frame to Qt's reader in place. The
// underlying device's position is left wherever the last read put it.
class DeviceWindow : public QIODevice
{
public:
    DeviceWindow(QIODevice *device, qint64 start, qint64 length)
        : m_device(device), m_start(start), m_length(length)
    {
        // Unbuffered, as QBuffer is: readData() then starts at pos().
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_length; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 wanted = std::min(maxSize, m_length - pos());
        if (wanted <= 0)
            return 0;
        if (!m_device->seek(m_start + pos()))
            return -1;
        return m_device->read(data, wanted);
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QIODevice *m_device;
    qint64 m_start;
    qint64 m_length;
};

bool readValues(QIODevice *device, quint32 size, QList<qint32> *values)
{
    QByteArray payload;
    if (size % 4 != 0 || !readPayload(device, size, &payload))
        return false;
    values->clear();
    values->reserve(payload.size() / 4);
    for (qsizetype offset = 0; offset < payload.size(); offset += 4)
        values->append(qint32(littleEndian32(payload.constData() + offset)));
    return true;
}

bool isIdentity(const QList<qint32> &sequence)
{
    for (qsizetype i = 0; i < sequence.size(); ++i) {
        if (sequence.at(i) != i)
            return false;
    }
    return true;
}

QString textUpToNul(const QByteArray &payload)
{
    const qsizetype nul = payload.indexOf('\0');
    return QString::fromLocal8Bit(nul < 0 ? payload : payload.left(nul));
}

// The position just past a chunk payload and its pad byte, never beyond the
// device's end: a last chunk written without its pad byte still ends there.
qint64 chunkEnd(const QIODevice *device, qint64 payloadStart, quint32 size)
{
    const qint64 padded = payloadStart + qint64(size) + (size & 1);
    return std::min(padded, device->size());
}

int jiffiesToMilliseconds(qint64 jiffies)
{
    return int(std::clamp<qint64>(jiffies * 1000 / JiffiesPerSecond, INT_MIN, INT_MAX));
}

} // namespace

bool ANIHandler::canRead() const
{
    QIODevice *dev = device();
    if (vexo::canReadWithProbe(*this, "ani", ANIHandler::canRead))
        return true;
    if (!dev)
        return false;
    // A reader sitting on the next frame chunk of an open file goes on.
    const QByteArray head = dev->peek(ChunkHeaderSize);
    if (head.size() != ChunkHeaderSize || !head.startsWith("icon")
        || littleEndian32(head.constData() + 4) == 0)
        return false;
    setFormat("ani");
    return true;
}

bool ANIHandler::canRead(QIODevice *device)
{
    if (!device) {
        vexo::logNoDevice("ANIHandler");
        return false;
    }
    if (device->isSequential())
        return false;
    const QByteArray head = device->peek(12);
    return head.size() == 12 && head.startsWith("RIFF") && head.mid(8, 4) == "ACON";
}

bool ANIHandler::ensureScanned() const
{
    return m_structure.scanned || scanStructure();
}

bool ANIHandler::scanStructure() const
{
    QIODevice *dev = device();
    if (!dev || dev->isSequential())
        return false;
    const qint64 start = dev->pos();
    if (!dev->seek(0))
        return false;
    m_structure = AniStructure();
    quint32 riffSize = 0;
    const bool scanned = dev->read(ChunkIdSize) == "RIFF" && readUInt32(dev, &riffSize)
            && riffSize != 0 && scanChunks(dev, riffSize) && validateStructure();
    dev->seek(start);
    m_structure.scanned = scanned;
    return scanned;
}

bool ANIHandler::scanChunks(QIODevice *dev, quint32 riffSize) const
{
    AniStructure &s = m_structure;
    while (dev->pos() < qint64(riffSize)) {
        const QByteArray id = dev->read(ChunkIdSize);
        if (id.size() != ChunkIdSize)
            return false;
        if (id == "ACON")
            continue;
        quint32 size = 0;
        if (!readUInt32(dev, &size))
            return false;
        if (id == "anih") {
            if (size != AniHeaderSize) {
                qWarning("anih chunk size does not match ANIHEADER size");
                return false;
            }
            QByteArray header;
            if (!readPayload(dev, size, &header))
                return false;
            const char *fields = header.constData();
            s.frameCount = qint32(littleEndian32(fields + 4));
            s.stepCount = qint32(littleEndian32(fields + 8));
            s.size =
                    QSize(qint32(littleEndian32(fields + 12)), qint32(littleEndian32(fields + 16)));
            s.displayRate = qint32(littleEndian32(fields + 28));
        } else if (id == "rate" || id == "seq ") {
            QList<qint32> values;
            if (!readValues(dev, size, &values))
                return false;
            if (id == "rate")
                s.rates = values;
            else if (!isIdentity(values))
                s.stepSequence = values;
        } else if (id == "INAM" || id == "IART") {
            QByteArray payload;
            if (!readPayload(dev, size, &payload))
                return false;
            if (size & 1)
                dev->read(1);
            (id == "INAM" ? s.name : s.artist) = textUpToNul(payload);
        } else if (id == "LIST") {
            if (dev->read(ChunkIdSize) == "fram")
                return scanFrameList(dev, size);
        }
    }
    return true;
}

bool ANIHandler::scanFrameList(QIODevice *dev, quint32 listSize) const
{
    AniStructure &s = m_structure;
    quint64 counted = 0;
    while (counted < listSize) {
        const QByteArray id = dev->read(ChunkIdSize);
        counted += ChunkIdSize;
        if (id != "icon")
            break;
        const qint64 idPosition = dev->pos() - ChunkIdSize;
        if (s.firstFrameOffset == 0) {
            s.firstFrameOffset = idPosition;
            s.currentImageNumber = 0;
            if (s.size.width() <= 0 || s.size.height() <= 0) {
                // The size of the first entry of the first frame's icon directory.
                const qint64 position = dev->pos();
                dev->read(4);
                const QByteArray directory = dev->read(IconDirectorySize);
                const QByteArray entry = dev->read(IconDirectoryEntrySize);
                if (directory.size() == IconDirectorySize && entry.size() == IconDirectoryEntrySize)
                    s.size = QSize(quint8(entry.at(0)), quint8(entry.at(1)));
                dev->seek(position);
            }
            if (s.stepSequence.isEmpty())
                break;
        }
        s.frameOffsets.append(idPosition);
        quint32 size = 0;
        if (!readUInt32(dev, &size))
            return false;
        const qint64 end = chunkEnd(dev, dev->pos(), size);
        counted += quint64(end - dev->pos());
        if (!dev->seek(end))
            return false;
        if (s.frameOffsets.size() == s.frameCount) {
            s.frameOffsets.append(dev->pos() - ChunkIdSize);
            break;
        }
    }
    return true;
}

bool ANIHandler::validateStructure() const
{
    const AniStructure &s = m_structure;
    if (s.stepCount != s.frameCount && s.stepSequence.isEmpty()) {
        qWarning("ANIHandler: 'nSteps' is not equal to 'nFrames' but no 'seq' entries were "
                 "provided");
        return false;
    }
    if (!s.stepSequence.isEmpty() && s.stepSequence.size() != s.stepCount) {
        qWarning("ANIHandler: count of entries in 'seq' does not match 'nSteps' in anih");
        return false;
    }
    if (!s.rates.isEmpty() && s.rates.size() != s.stepCount) {
        qWarning("ANIHandler: count of entries in 'rate' does not match 'nSteps' in anih");
        return false;
    }
    if (!s.frameOffsets.isEmpty() && s.frameOffsets.size() - 1 != s.frameCount) {
        qWarning("ANIHandler: number of actual frames does not match 'nFrames' in anih");
        return false;
    }
    return true;
}

// Positions the device on the frame the step sequence names for step.
bool ANIHandler::seekToStep(int step)
{
    const AniStructure &s = m_structure;
    if (step < 0 || step >= s.stepSequence.size())
        return false;
    const qint32 frame = s.stepSequence.at(step);
    if (frame < 0 || frame >= s.frameOffsets.size())
        return false;
    return device()->seek(s.frameOffsets.at(frame));
}

bool ANIHandler::read(QImage *image)
{
    if (!ensureScanned())
        return false;
    AniStructure &s = m_structure;
    QIODevice *dev = device();
    if (dev->pos() < s.firstFrameOffset) {
        const bool positioned = s.stepSequence.isEmpty() ? dev->seek(s.firstFrameOffset)
                                                         : seekToStep(s.currentImageNumber);
        if (!positioned)
            return false;
    }
    quint32 size = 0;
    if (dev->read(ChunkIdSize) != "icon" || !readUInt32(dev, &size) || size == 0)
        return false;
    const qint64 payloadStart = dev->pos();
    if (qint64(size) > dev->size() - payloadStart)
        return false;
    DeviceWindow payload(dev, payloadStart, size);
    const QImage frame = QImageReader(&payload, "cur").read();
    bool result = !frame.isNull();
    if (result)
        *image = frame;
    // On past the frame and its pad byte, as reading the payload would have gone.
    const qint64 chunkEnd = payloadStart + qint64(size) + (size & 1);
    dev->seek(std::min(chunkEnd, dev->size()));
    ++s.currentImageNumber;

    const qsizetype steps = s.stepSequence.size();
    if (s.currentImageNumber < steps) {
        result = seekToStep(s.currentImageNumber) && result;
    } else if (steps > 0 && s.currentImageNumber == steps && !s.frameOffsets.isEmpty()) {
        // After the last step the device rests on the end marker.
        if (dev->pos() != s.frameOffsets.last())
            dev->seek(s.frameOffsets.last());
    }
    return result;
}

bool ANIHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == Description || option == Name || option == Animation;
}

QVariant ANIHandler::option(ImageOption option) const
{
    if (!supportsOption(option) || !ensureScanned())
        return {};
    const AniStructure &s = m_structure;
    switch (option) {
    case Size:
        return s.size;
    case Name:
        return s.name;
    case Description: {
        QString description;
        if (!s.name.isEmpty())
            description += QStringLiteral("Title: %1\n\n").arg(s.name);
        if (!s.artist.isEmpty())
            description += QStringLiteral("Author: %1\n\n").arg(s.artist);
        return description;
    }
    case Animation:
        return true;
    default:
        return {};
    }
}

bool ANIHandler::jumpToNextImage()
{
    if (!ensureScanned())
        return false;
    AniStructure &s = m_structure;
    if (!s.stepSequence.isEmpty())
        return jumpToImage(s.currentImageNumber + 1);
    QIODevice *dev = device();
    if (dev->pos() < s.firstFrameOffset && !dev->seek(s.firstFrameOffset))
        return false;
    const QByteArray head = dev->peek(ChunkHeaderSize);
    if (head.size() != ChunkHeaderSize || !head.startsWith("icon"))
        return false;
    const quint32 size = littleEndian32(head.constData() + 4);
    if (!dev->seek(chunkEnd(dev, dev->pos() + ChunkHeaderSize, size)))
        return false;
    ++s.currentImageNumber;
    return true;
}

bool ANIHandler::jumpToImage(int imageNumber)
{
    if (!ensureScanned() || imageNumber < 0)
        return false;
    AniStructure &s = m_structure;
    if (imageNumber == s.currentImageNumber)
        return true;
    if (!s.stepSequence.isEmpty()) {
        if (!seekToStep(imageNumber))
            return false;
        s.currentImageNumber = imageNumber;
        return true;
    }
    if (imageNumber >= s.frameCount)
        return false;
    QIODevice *dev = device();
    const qint64 position = dev->pos();
    const qint32 previousImageNumber = s.currentImageNumber;
    if (s.currentImageNumber > imageNumber) {
        if (!dev->seek(s.firstFrameOffset))
            return false;
        s.currentImageNumber = 0;
    }
    while (s.currentImageNumber < imageNumber) {
        if (!jumpToNextImage()) {
            dev->seek(position);
            s.currentImageNumber = previousImageNumber;
            return false;
        }
    }
    return true;
}

int ANIHandler::loopCount() const
{
    return ensureScanned() ? -1 : 0;
}

int ANIHandler::imageCount() const
{
    return ensureScanned() ? m_structure.stepCount : 0;
}

int ANIHandler::nextImageDelay() const
{
    if (!ensureScanned())
        return 0;
    const AniStructure &s = m_structure;
    qint64 jiffies = s.displayRate;
    if (!s.rates.isEmpty()) {
        const qint64 index = (s.currentImageNumber > 0 ? s.currentImageNumber : s.rates.size()) - 1;
        // Past the end of the rate list the display rate applies.
        if (index < s.rates.size())
            jiffies = s.rates.at(index);
    }
    return jiffiesToMilliseconds(jiffies);
}

int ANIHandler::currentImageNumber() const
{
    return ensureScanned() ? m_structure.currentImageNumber : 0;
}
