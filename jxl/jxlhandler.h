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
    enum ParseState : qint32 {
        ParseError = -1,
        NotParsed = 0,
        Ready = 1,
        BasicInfoParsed = 2,
        Finished = 3,
    };

    // The queries of the animation interface are const but may have to
    // parse the file first, so the decoding state is mutable.
    bool ensureParsed() const;
    bool ensureFramesCounted() const;
    bool parseBasicInfo() const;
    bool countFrames() const;
    void chooseOutputFormat() const;
    void readColorSpace() const;
    bool collectFrameDelays() const;
    void preferSrgbOutput() const;
    bool rewind() const;
    bool decodeOneFrame() const;
    void convertToTargetFormat() const;
    bool fail(const char *message) const;
    bool writeToDevice(const QByteArray &bytes);

    mutable ParseState m_parseState = NotParsed;
    int m_quality = 90;
    mutable int m_currentImageIndex = 0;
    mutable int m_previousImageIndex = -1;
    mutable QByteArray m_rawData;
    mutable JxlDecoderPtr m_decoder;
    mutable JxlThreadParallelRunnerPtr m_runner;
    mutable JxlBasicInfo m_basicInfo = {};
    mutable QList<int> m_frameDelays;
    mutable int m_nextImageDelay = 0;
    mutable QImage m_current;
    mutable QColorSpace m_colorSpace;
    mutable QImage::Format m_inputImageFormat = QImage::Format_Invalid;
    mutable QImage::Format m_targetImageFormat = QImage::Format_Invalid;
    mutable JxlPixelFormat m_pixelFormat = {};
    mutable size_t m_bufferSize = 0;
};
