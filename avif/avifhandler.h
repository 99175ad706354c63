#pragma once

#include <QByteArray>
#include <QImage>
#include <QImageIOHandler>
#include <QSize>

#include <avif/avif.h>

#include <memory>

struct AvifDecoderDeleter
{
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
    enum class ParseState { Error, NotParsed, FrameReady, MetadataParsed, Finished };
    // What a decoded frame's size is held against, as its message names it.
    enum class SizeReference { FirstImage, DeclaredContainer };

    // Everything the reader learns from the file and the decoder it drives.
    struct DecodingState
    {
        ParseState parseState = ParseState::NotParsed;
        int containerWidth = 0; // the first image's size from the header
        int containerHeight = 0;
        QSize estimatedSize{ -1, -1 }; // the size the next image will have
        QByteArray rawData; // the whole file; libavif reads from it
        avifROData rawAvifData{ nullptr, 0 };
        std::unique_ptr<avifDecoder, AvifDecoderDeleter> decoder;
        QImage currentImage;
        bool mustAdvance = false; // the next read decodes the following frame first
    };

    bool ensureParsed() const;
    bool parseContainer() const;
    bool ensureFrameDecoded() const;
    bool advanceFrame() const;
    bool decodeNextFrame() const;
    bool takeDecodedFrame(SizeReference reference) const;
    bool convertDecodedImage() const;
    bool fail() const;

    // The queries of the animation interface are const but may have to
    // parse the file first, so the decoding state is mutable.
    mutable DecodingState d;
    int m_quality = 68;
};
