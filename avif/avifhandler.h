#pragma once

#include <QByteArray>
#include <QImage>
#include <QImageIOHandler>
#include <QSize>

#include <avif/avif.h>

#include <memory>

struct AvifDecoderDeleter {
    void operator()(avifDecoder *decoder) const { avifDecoderDestroy(decoder); }
};

class QAVIFHandler : public QImageIOHandler
{
public:
    bool canRead() const override;
    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant &value) override;
    bool supportsOption(ImageOption option) const override;

    bool jumpToNextImage() override;
    bool jumpToImage(int imageNumber) override;
    int loopCount() const override;
    int imageCount() const override;
    int nextImageDelay() const override;
    int currentImageNumber() const override;

    static bool canRead(QIODevice *device);

private:
    enum ParseState {
        ParseError = -1,
        NotParsed = 0,
        FrameReady = 1,
        MetadataParsed = 2,
        Finished = 3,
    };

    bool ensureParsed() const;
    bool parseContainer() const;
    bool ensureFrameDecoded() const;
    bool advanceFrame() const;
    bool decodeNextFrame() const;
    bool convertDecodedImage() const;
    bool fail() const;

    mutable ParseState m_parseState = NotParsed;
    int m_quality = 68;
    mutable int m_containerWidth = 0;
    mutable int m_containerHeight = 0;
    mutable QSize m_estimatedSize{-1, -1};
    mutable QByteArray m_rawData;
    mutable avifROData m_rawAvifData{nullptr, 0};
    mutable std::unique_ptr<avifDecoder, AvifDecoderDeleter> m_decoder;
    mutable QImage m_currentImage;
    mutable bool m_mustAdvance = false;
    mutable bool m_playsOnce = false;
};
