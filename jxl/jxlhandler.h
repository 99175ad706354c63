#pragma once

#include <QByteArray>
#include <QColorSpace>
#include <QImage>
#include <QImageIOHandler>
#include <QList>

#include <jxl/codestream_header.h>
#include <jxl/decode_cxx.h>
#include <jxl/thread_parallel_runner_cxx.h>
#include <jxl/types.h>

class QJpegXLHandler : public QImageIOHandler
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
    enum class ParseState { Error, NotParsed, Ready, BasicInfoParsed, Finished };

    // Everything the reader learns from the file and the decoder it drives.
    struct DecodingState
    {
        ParseState parseState = ParseState::NotParsed;
        int currentImageIndex = 0; // the frame the next decode delivers
        int previousImageIndex = -1; // the frame held in `current`
        QByteArray rawData; // the whole file, kept for rewinds
        JxlDecoderPtr decoder;
        JxlThreadParallelRunnerPtr runner;
        JxlBasicInfo basicInfo = {};
        QList<int> frameDelays; // of the frames met so far, or of all once counted
        bool framesCounted = false;
        bool rewindPending = false; // back at frame 0, the decoder not yet rewound
        int nextImageDelay = 0;
        QImage current;
        QColorSpace colorSpace;
        QImage::Format inputImageFormat = QImage::Format_Invalid;
        QImage::Format targetImageFormat = QImage::Format_Invalid;
        JxlPixelFormat pixelFormat = {};
        size_t bufferSize = 0;
    };

    bool ensureParsed() const;
    bool ensureReady() const;
    bool ensureFramesCounted() const;
    bool parseBasicInfo() const;
    bool prepareDecoding() const;
    bool countFrames() const;
    bool readFrameHeader() const;
    bool failWithoutFrameHeader(JxlDecoderStatus status, bool noFrames) const;
    void treatSingleFrameAsStill() const;
    void chooseOutputFormat() const;
    void readColorSpace() const;
    void preferSrgbOutput() const;
    bool rewind() const;
    bool settleRewind() const;
    bool decodeOneFrame() const;
    void convertToTargetFormat() const;
    bool fail(const char *message) const;
    bool writeToDevice(const QByteArray &bytes);

    // The queries of the animation interface are const but may have to
    // parse the file first, so the decoding state is mutable.
    mutable DecodingState d;
    int m_quality = 90;
};
