#pragma once

#include <QImageIOHandler>
#include <QList>
#include <QSize>
#include <QString>

// What the structure scan learns about an animated cursor: the "anih"
// header fields in use, the step sequence and rates, the INFO texts and
// where the frames lie on the device.
struct AniStructure
{
    bool scanned = false;
    qint32 currentImageNumber = 0;
    qint32 frameCount = 0;
    qint32 stepCount = 0;
    // The "seq " entries, kept only when they are not 0, 1, 2, ...
    QList<qint32> stepSequence;
    // With a step sequence: the position of each "icon" identifier in file
    // order, then one end marker.
    QList<qint64> frameOffsets;
    qint64 firstFrameOffset = 0;
    qint32 displayRate = 0;
    QList<qint32> rates;
    QString name;
    QString artist;
    QSize size = QSize(-1, -1);
};

class ANIHandler : public QImageIOHandler
{
public:
    bool canRead() const override;
    bool read(QImage *image) override;

    QVariant option(ImageOption option) const override;
    bool supportsOption(ImageOption option) const override;

    bool jumpToNextImage() override;
    bool jumpToImage(int imageNumber) override;
    int loopCount() const override;
    int imageCount() const override;
    int nextImageDelay() const override;
    int currentImageNumber() const override;

    static bool canRead(QIODevice *device);

private:
    bool ensureScanned() const;
    bool scanStructure() const;
    bool scanChunks(QIODevice *device, quint32 riffSize) const;
    bool scanFrameList(QIODevice *device, quint32 listSize) const;
    bool validateStructure() const;
    bool seekToStep(int step);

    mutable AniStructure m_structure;
};
