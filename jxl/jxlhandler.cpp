/*
 * JPEG XL reader and writer over libjxl.
 *
 * Reading: the whole remaining content of the device is read once and handed
 * to libjxl as closed input; it is kept for rewinds. Each side is limited to
 * 65535 pixels and the picture to 256 megapixels. Frames are decoded one by
 * one in a single pass, straight into the QImage's memory as 8-bit RGBA
 * (delivered as RGB32 or ARGB32) or 16-bit RGBA (delivered as RGBX64 or
 * RGBA64); each frame's header gives its delay and tells whether it is the
 * last. Only a question that needs the number of frames beforehand (the
 * image count, a jump) walks all frame headers, with a second decoder and
 * without decoding pixels. Pictures whose pixels are
 * stored in XYB are asked for in sRGB; otherwise the stored colour encoding
 * is kept and attached as an ICC profile when Qt can read it. After the last
 * frame of an animation the decoder is rewound to the first one. The byte
 * swap from RGBA to Qt's 32-bit ARGB order runs on the decoder's worker
 * threads when it has them. Premultiplied (associated) alpha is delivered
 * straight, as libjxl un-premultiplies it. Extra channels beyond alpha are
 * not delivered; grey pictures come out as libjxl produces them for a
 * 4-channel request.
 *
 * Writing: one frame, 8 or 16 bits per sample with or without alpha, lossless
 * at quality 100 (keeping the image's ICC profile) and lossy otherwise, with
 * distance (100 - quality) / 10 and the pixels converted to sRGB.
 */

#include "jxlhandler.h"

#include "colorspaceattach.h"
#include "imageallocation.h"
#include "jxlcompat.h"

#include <QIODevice>
#include <QSize>
#include <QSysInfo>
#include <QThread>
#include <QVariant>
#include <QtGlobal>

#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/encode_cxx.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace {

constexpr int JxlMaxSide = 65535;
constexpr quint64 JxlMaxPixels = 256 * 1024 * 1024;
constexpr int JxlProbeSize = 32;
constexpr int JxlMinProbeSize = 12;
constexpr int JxlMaxThreads = 64;
constexpr int JxlMinQuality = 0;
constexpr int JxlMaxQuality = 100;
constexpr int JxlDefaultQuality = 90;
constexpr size_t JxlInitialOutputSize = 4096;

bool isJxlSignature(const QByteArray &bytes)
{
    const JxlSignature signature = JxlSignatureCheck(
            reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()));
    return signature == JXL_SIG_CODESTREAM || signature == JXL_SIG_CONTAINER;
}

// Out-of-range quality values: above the maximum is the maximum, negative is
// the default.
int clampedQuality(int quality)
{
    if (quality > JxlMaxQuality)
        return JxlMaxQuality;
    if (quality < JxlMinQuality)
        return JxlDefaultQuality;
    return quality;
}

// The delay of a frame in milliseconds from its duration in ticks.
int frameDelay(const JxlAnimationHeader &animation, uint32_t duration)
{
    if (animation.tps_numerator == 0 || animation.tps_denominator == 0)
        return 0;
    const double delay =
            animation.tps_denominator * (duration * 1000.0) / animation.tps_numerator + 0.5;
    return int(std::min(delay, double(std::numeric_limits<int>::max())));
}

bool isSrgb(const JxlColorEncoding &encoding)
{
    return encoding.color_space == JXL_COLOR_SPACE_RGB
            && encoding.white_point == JXL_WHITE_POINT_D65
            && encoding.primaries == JXL_PRIMARIES_SRGB
            && encoding.transfer_function == JXL_TRANSFER_FUNCTION_SRGB;
}

bool exceedsPixelLimit(quint64 width, quint64 height)
{
    return width > JxlMaxPixels / height;
}

// Rows of an RGBA8888 image turned in place into ARGB32 or RGB32 pixels,
// the conversion QImage makes, split into bands for libjxl's thread pool.
struct RgbaToArgbJob
{
    uchar *bits;
    qsizetype bytesPerLine;
    int width;
    int height;
    quint32 alphaMask; // 0xFF000000 for RGB32, 0 for ARGB32
};

constexpr int RowsPerBand = 32;

JxlParallelRetCode noInit(void *, size_t)
{
    return 0;
}

void convertBand(void *opaque, uint32_t band, size_t)
{
    const auto *job = static_cast<const RgbaToArgbJob *>(opaque);
    // Copied out of the job: stores into the pixels could otherwise alias
    // it, and the compiler would reload it for every pixel instead of
    // converting several pixels at once.
    const int width = job->width;
    const quint32 alphaMask = job->alphaMask;
    const int first = int(band) * RowsPerBand;
    const int last = std::min(job->height, first + RowsPerBand);
    for (int y = first; y < last; ++y) {
        uchar *line = job->bits + y * job->bytesPerLine;
        for (int x = 0; x < width; ++x) {
            // Bytes R, G, B, A loaded little-endian: A B G R from the top.
            quint32 abgr;
            std::memcpy(&abgr, line + 4 * x, 4);
            const quint32 swapped = (abgr & 0xFF00FF00u) | (abgr & 0x000000FFu) << 16
                    | (abgr & 0x00FF0000u) >> 16 | alphaMask;
            std::memcpy(line + 4 * x, &swapped, 4);
        }
    }
}

} // namespace

bool QJpegXLHandler::canRead(QIODevice *device)
{
    if (!device)
        return false;
    const QByteArray header = device->peek(JxlProbeSize);
    return header.size() >= JxlMinProbeSize && isJxlSignature(header);
}

bool QJpegXLHandler::canRead() const
{
    if (d.parseState == ParseState::Error)
        return false;
    if (d.parseState == ParseState::NotParsed && !canRead(device()))
        return false;
    setFormat("jxl");
    return d.parseState != ParseState::Finished;
}

bool QJpegXLHandler::fail(const char *message) const
{
    qWarning("%s", message);
    d.parseState = ParseState::Error;
    return false;
}

bool QJpegXLHandler::ensureParsed() const
{
    switch (d.parseState) {
    case ParseState::Error:
        return false;
    case ParseState::NotParsed:
        return parseBasicInfo();
    default:
        return true;
    }
}

bool QJpegXLHandler::ensureReady() const
{
    if (!ensureParsed())
        return false;
    switch (d.parseState) {
    case ParseState::Ready:
    case ParseState::Finished:
        return true;
    case ParseState::BasicInfoParsed:
        return prepareDecoding();
    default:
        return false;
    }
}

bool QJpegXLHandler::ensureFramesCounted() const
{
    return ensureReady() && (d.framesCounted || countFrames());
}

bool QJpegXLHandler::parseBasicInfo() const
{
    if (d.decoder)
        return true;
    if (!device())
        return false;
    d.rawData = device()->readAll();
    if (d.rawData.isEmpty())
        return false;
    if (!isJxlSignature(d.rawData)) {
        d.parseState = ParseState::Error;
        return false;
    }

    d.decoder = JxlDecoderMake(nullptr);
    if (!d.decoder)
        return fail("ERROR: JxlDecoderCreate failed");
    // The QImage formats delivered hold straight alpha, so libjxl divides
    // associated alpha out of the colour before handing the samples over.
    // Pictures with straight alpha are not affected; rewinds keep the setting.
    if (JxlDecoderSetUnpremultiplyAlpha(d.decoder.get(), JXL_TRUE) != JXL_DEC_SUCCESS)
        return fail("ERROR: JxlDecoderSetUnpremultiplyAlpha failed");

    const int idealThreads = QThread::idealThreadCount();
    if (idealThreads >= 4 && !d.runner) {
        const size_t workers = size_t(std::max(2, std::min(idealThreads / 2, JxlMaxThreads)));
        d.runner = JxlThreadParallelRunnerMake(nullptr, workers);
        if (JxlDecoderSetParallelRunner(d.decoder.get(), JxlThreadParallelRunner, d.runner.get())
            != JXL_DEC_SUCCESS)
            return fail("ERROR: JxlDecoderSetParallelRunner failed");
    }

    if (JxlDecoderSetInput(d.decoder.get(),
                           reinterpret_cast<const uint8_t *>(d.rawData.constData()),
                           size_t(d.rawData.size()))
        != JXL_DEC_SUCCESS)
        return fail("ERROR: JxlDecoderSetInput failed");
    JxlDecoderCloseInput(d.decoder.get());

    // One pass delivers the headers and then the frames: each frame's header
    // gives its delay and tells whether it is the last.
    if (JxlDecoderSubscribeEvents(d.decoder.get(),
                                  JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME
                                          | JXL_DEC_FULL_IMAGE)
        == JXL_DEC_ERROR)
        return fail("ERROR: JxlDecoderSubscribeEvents failed");

    const JxlDecoderStatus status = JxlDecoderProcessInput(d.decoder.get());
    if (status == JXL_DEC_NEED_MORE_INPUT)
        return fail("ERROR: JXL data incomplete");
    if (status == JXL_DEC_ERROR)
        return fail("ERROR: JXL decoding failed");

    if (JxlDecoderGetBasicInfo(d.decoder.get(), &d.basicInfo) != JXL_DEC_SUCCESS)
        return fail("ERROR: JXL basic info not available");

    const quint32 width = d.basicInfo.xsize;
    const quint32 height = d.basicInfo.ysize;
    if (width == 0 || height == 0)
        return fail("ERROR: JXL image has zero dimensions");
    if (width > JxlMaxSide || height > JxlMaxSide) {
        qWarning("JXL image (%ux%u) is too large", width, height);
        d.parseState = ParseState::Error;
        return false;
    }
    if (exceedsPixelLimit(width, height)) {
        qWarning("JXL image (%ux%u) is bigger than security limit 256 megapixels", width, height);
        d.parseState = ParseState::Error;
        return false;
    }

    d.parseState = ParseState::BasicInfoParsed;
    return true;
}

// Pictures stored in XYB can be decoded into any colour encoding: ask for
// sRGB. Where libjxl refuses, the pixels keep the encoding it reports.
void QJpegXLHandler::preferSrgbOutput() const
{
    JxlColorEncoding srgb;
    JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
    JxlDecoderSetPreferredColorProfile(d.decoder.get(), &srgb);
}

void QJpegXLHandler::chooseOutputFormat() const
{
    const bool alpha = d.basicInfo.alpha_bits != 0;
    const bool eightBit = d.basicInfo.bits_per_sample < 9;
    int bytesPerPixel;
    if (eightBit) {
        d.pixelFormat = { 4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0 };
        d.inputImageFormat = QImage::Format_RGBA8888;
        d.targetImageFormat = alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
        bytesPerPixel = 4;
    } else {
        d.pixelFormat = { 4, JXL_TYPE_UINT16, JXL_NATIVE_ENDIAN, 0 };
        d.inputImageFormat = QImage::Format_RGBA64;
        d.targetImageFormat = alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64;
        bytesPerPixel = 8;
    }
    d.bufferSize = size_t(d.basicInfo.xsize) * d.basicInfo.ysize * size_t(bytesPerPixel);
}

void QJpegXLHandler::readColorSpace() const
{
    JxlColorEncoding encoding;
    if (vexo::jxlcompat::colorAsEncodedProfile(d.decoder.get(), &encoding) == JXL_DEC_SUCCESS
        && isSrgb(encoding)) {
        d.colorSpace = QColorSpace(QColorSpace::SRgb);
        return;
    }

    size_t iccSize = 0;
    if (vexo::jxlcompat::iccProfileSize(d.decoder.get(), &iccSize) != JXL_DEC_SUCCESS) {
        qWarning("no ICC, other color profile");
        return;
    }
    if (iccSize == 0) {
        qWarning("Empty ICC data");
        return;
    }
    QByteArray icc(qsizetype(iccSize), Qt::Uninitialized);
    if (vexo::jxlcompat::colorAsIccProfile(d.decoder.get(), reinterpret_cast<uint8_t *>(icc.data()),
                                           iccSize)
        != JXL_DEC_SUCCESS) {
        qWarning("Failed to obtain data from JPEG XL decoder");
        return;
    }
    d.colorSpace = QColorSpace::fromIccProfile(icc);
    if (!d.colorSpace.isValid())
        qWarning("JXL image has Qt-unsupported or invalid ICC profile!");
}

// What a frame header that did not come means: an error with a message.
bool QJpegXLHandler::failWithoutFrameHeader(JxlDecoderStatus status, bool noFrames) const
{
    switch (status) {
    case JXL_DEC_SUCCESS:
        if (noFrames)
            return fail("no frames loaded by the JXL plug-in");
        break;
    case JXL_DEC_NEED_MORE_INPUT:
        return fail("ERROR: JXL data incomplete");
    case JXL_DEC_ERROR:
        return fail("ERROR: JXL decoding failed");
    default:
        break;
    }
    qWarning("Unexpected event %d instead of JXL_DEC_FRAME", int(status));
    d.parseState = ParseState::Error;
    return false;
}

void QJpegXLHandler::treatSingleFrameAsStill() const
{
    qWarning("JXL file was marked as animation but it has only one frame.");
    d.basicInfo.have_animation = JXL_FALSE;
}

// Walks every frame header of an animation with a decoder of its own, so the
// decoder that delivers the pixels keeps its place; no pixels are decoded.
bool QJpegXLHandler::countFrames() const
{
    const JxlDecoderPtr counter = JxlDecoderMake(nullptr);
    if (!counter)
        return fail("ERROR: JxlDecoderCreate failed");
    if (JxlDecoderSetInput(counter.get(), reinterpret_cast<const uint8_t *>(d.rawData.constData()),
                           size_t(d.rawData.size()))
        != JXL_DEC_SUCCESS)
        return fail("ERROR: JxlDecoderSetInput failed");
    JxlDecoderCloseInput(counter.get());
    if (JxlDecoderSubscribeEvents(counter.get(), JXL_DEC_FRAME) == JXL_DEC_ERROR)
        return fail("ERROR: JxlDecoderSubscribeEvents failed");

    QList<int> delays;
    JxlDecoderStatus status;
    while ((status = JxlDecoderProcessInput(counter.get())) == JXL_DEC_FRAME) {
        JxlFrameHeader header;
        if (JxlDecoderGetFrameHeader(counter.get(), &header) != JXL_DEC_SUCCESS)
            return fail("ERROR: JxlDecoderGetFrameHeader failed");
        delays.append(frameDelay(d.basicInfo.animation, header.duration));
    }
    if (status != JXL_DEC_SUCCESS || delays.isEmpty())
        return failWithoutFrameHeader(status, delays.isEmpty());
    d.frameDelays = delays;
    d.framesCounted = true;
    if (delays.size() == 1)
        treatSingleFrameAsStill();
    if (d.previousImageIndex < 0)
        d.nextImageDelay = delays.first();
    return true;
}

// Takes the colour encoding and chooses the output; the decoder then stands
// before the first frame's header, which decodeOneFrame reads.
bool QJpegXLHandler::prepareDecoding() const
{
    const JxlDecoderStatus status = JxlDecoderProcessInput(d.decoder.get());
    if (status != JXL_DEC_COLOR_ENCODING) {
        qWarning("Unexpected event %d instead of JXL_DEC_COLOR_ENCODING", int(status));
        d.parseState = ParseState::Error;
        return false;
    }
    if (!d.basicInfo.uses_original_profile)
        preferSrgbOutput();

    chooseOutputFormat();
    readColorSpace();
    if (!d.basicInfo.have_animation) {
        d.frameDelays = { 0 };
        d.framesCounted = true;
    }
    d.parseState = ParseState::Ready;
    return true;
}

// The header of the frame about to be decoded. Until the frames are counted
// they are met in order, so each header adds its frame's delay, and the
// last one completes the count.
bool QJpegXLHandler::readFrameHeader() const
{
    JxlFrameHeader header;
    if (JxlDecoderGetFrameHeader(d.decoder.get(), &header) != JXL_DEC_SUCCESS)
        return fail("ERROR: JxlDecoderGetFrameHeader failed");
    if (d.framesCounted || d.currentImageIndex != d.frameDelays.size())
        return true;
    d.frameDelays.append(frameDelay(d.basicInfo.animation, header.duration));
    if (header.is_last) {
        d.framesCounted = true;
        if (d.frameDelays.size() == 1)
            treatSingleFrameAsStill();
    }
    return true;
}

bool QJpegXLHandler::rewind() const
{
    d.currentImageIndex = 0;
    d.rewindPending = false;
    JxlDecoderReleaseInput(d.decoder.get());
    JxlDecoderRewind(d.decoder.get());
    if (d.runner
        && JxlDecoderSetParallelRunner(d.decoder.get(), JxlThreadParallelRunner, d.runner.get())
                != JXL_DEC_SUCCESS)
        return fail("ERROR: JxlDecoderSetParallelRunner failed");
    if (JxlDecoderSetInput(d.decoder.get(),
                           reinterpret_cast<const uint8_t *>(d.rawData.constData()),
                           size_t(d.rawData.size()))
        != JXL_DEC_SUCCESS)
        return fail("ERROR: JxlDecoderSetInput failed");
    JxlDecoderCloseInput(d.decoder.get());

    if (d.basicInfo.uses_original_profile) {
        if (JxlDecoderSubscribeEvents(d.decoder.get(), JXL_DEC_FRAME | JXL_DEC_FULL_IMAGE)
            != JXL_DEC_SUCCESS)
            return fail("ERROR: JxlDecoderSubscribeEvents failed");
        return true;
    }
    if (JxlDecoderSubscribeEvents(d.decoder.get(),
                                  JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME | JXL_DEC_FULL_IMAGE)
        != JXL_DEC_SUCCESS)
        return fail("ERROR: JxlDecoderSubscribeEvents failed");
    const JxlDecoderStatus status = JxlDecoderProcessInput(d.decoder.get());
    if (status != JXL_DEC_COLOR_ENCODING) {
        qWarning("Unexpected event %d instead of JXL_DEC_COLOR_ENCODING", int(status));
        d.parseState = ParseState::Error;
        return false;
    }
    preferSrgbOutput();
    return true;
}

bool QJpegXLHandler::settleRewind() const
{
    return !d.rewindPending || rewind();
}

bool QJpegXLHandler::decodeOneFrame() const
{
    if (!settleRewind())
        return false;
    JxlDecoderStatus status = JxlDecoderProcessInput(d.decoder.get());
    if (status == JXL_DEC_FRAME) {
        if (!readFrameHeader())
            return false;
        status = JxlDecoderProcessInput(d.decoder.get());
    } else if (!d.framesCounted) {
        return failWithoutFrameHeader(status, d.frameDelays.isEmpty());
    }
    if (status != JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
        qWarning("Unexpected event %d instead of JXL_DEC_NEED_IMAGE_OUT_BUFFER", int(status));
        d.parseState = ParseState::Error;
        return false;
    }

    d.current = vexo::allocateImageOrNull(int(d.basicInfo.xsize), int(d.basicInfo.ysize),
                                          d.inputImageFormat);
    if (d.current.isNull())
        return fail("Memory cannot be allocated");
    vexo::attachColorSpace(d.current, d.colorSpace);
    if (JxlDecoderSetImageOutBuffer(d.decoder.get(), &d.pixelFormat, d.current.bits(), d.bufferSize)
        != JXL_DEC_SUCCESS)
        return fail("ERROR: JxlDecoderSetImageOutBuffer failed");

    status = JxlDecoderProcessInput(d.decoder.get());
    if (status != JXL_DEC_FULL_IMAGE) {
        qWarning("Unexpected event %d instead of JXL_DEC_FULL_IMAGE", int(status));
        d.parseState = ParseState::Error;
        return false;
    }
    convertToTargetFormat();

    d.nextImageDelay = d.frameDelays.value(d.currentImageIndex);
    d.previousImageIndex = d.currentImageIndex;

    if (d.basicInfo.have_animation) {
        ++d.currentImageIndex;
        if (!d.framesCounted || d.currentImageIndex < d.frameDelays.size()) {
            d.parseState = ParseState::Ready;
            return true;
        }
        // Back at the first frame; the decoder is rewound only when it is
        // used again, so a single pass over an animation costs no rewind.
        d.currentImageIndex = 0;
        d.rewindPending = true;
    }
    d.parseState = ParseState::Finished;
    return true;
}

// The 8-bit swizzle of a large picture is spread over the decoder's worker
// threads; everything else is converted by QImage on this thread.
void QJpegXLHandler::convertToTargetFormat() const
{
    if (d.targetImageFormat == d.inputImageFormat)
        return;
    if (!d.runner || d.inputImageFormat != QImage::Format_RGBA8888
        || QSysInfo::ByteOrder != QSysInfo::LittleEndian) {
        d.current.convertTo(d.targetImageFormat);
        return;
    }
    RgbaToArgbJob job{ d.current.bits(), d.current.bytesPerLine(), d.current.width(),
                       d.current.height(),
                       d.targetImageFormat == QImage::Format_RGB32 ? 0xFF000000u : 0u };
    const uint32_t bands = uint32_t((job.height + RowsPerBand - 1) / RowsPerBand);
    // The runner fails only before it starts any band (the initialiser
    // cannot fail), so on failure the pixels are still untouched.
    if (JxlThreadParallelRunner(d.runner.get(), &job, noInit, convertBand, 0, bands) == 0)
        d.current.reinterpretAsFormat(d.targetImageFormat);
    else
        d.current.convertTo(d.targetImageFormat);
}

bool QJpegXLHandler::read(QImage *image)
{
    if (!ensureReady())
        return false;
    if (d.currentImageIndex != d.previousImageIndex) {
        if (!decodeOneFrame())
            return false;
        *image = d.current;
        return true;
    }
    *image = d.current;
    return jumpToNextImage();
}

bool QJpegXLHandler::jumpToNextImage()
{
    if (!ensureFramesCounted())
        return false;
    if (d.frameDelays.size() > 1) {
        if (!settleRewind())
            return false;
        ++d.currentImageIndex;
        if (d.currentImageIndex < d.frameDelays.size())
            JxlDecoderSkipFrames(d.decoder.get(), 1);
        else if (!rewind())
            return false;
    }
    d.parseState = ParseState::Ready;
    return true;
}

bool QJpegXLHandler::jumpToImage(int imageNumber)
{
    if (!ensureFramesCounted() || imageNumber < 0 || imageNumber >= d.frameDelays.size())
        return false;
    if (imageNumber != d.currentImageIndex) {
        if (imageNumber > d.currentImageIndex) {
            if (!settleRewind())
                return false;
            JxlDecoderSkipFrames(d.decoder.get(), size_t(imageNumber - d.currentImageIndex));
        } else {
            if (!rewind())
                return false;
            if (imageNumber != 0)
                JxlDecoderSkipFrames(d.decoder.get(), size_t(imageNumber));
        }
    }
    d.currentImageIndex = imageNumber;
    d.parseState = ParseState::Ready;
    return true;
}

int QJpegXLHandler::imageCount() const
{
    if (!ensureParsed())
        return 0;
    if (d.parseState == ParseState::BasicInfoParsed && !d.basicInfo.have_animation)
        return 1;
    if (!ensureFramesCounted())
        return 0;
    return int(d.frameDelays.size());
}

int QJpegXLHandler::currentImageNumber() const
{
    switch (d.parseState) {
    case ParseState::NotParsed:
        return -1;
    case ParseState::Error:
    case ParseState::BasicInfoParsed:
        return 0;
    default:
        return d.decoder ? d.currentImageIndex : 0;
    }
}

int QJpegXLHandler::loopCount() const
{
    if (!ensureParsed() || !d.basicInfo.have_animation)
        return 0;
    // JPEG XL counts plays (0: for ever), Qt counts repeats (-1: for ever).
    const quint32 plays =
            std::min<quint32>(d.basicInfo.animation.num_loops, std::numeric_limits<int>::max());
    return int(plays) - 1;
}

int QJpegXLHandler::nextImageDelay() const
{
    if (d.parseState == ParseState::Error)
        return 0;
    // Once a frame of an animation is decoded, a second one is known to
    // follow (a single frame makes the picture a still), so no count is needed.
    const bool animationFrameDecoded = d.previousImageIndex >= 0 && d.basicInfo.have_animation;
    if (!animationFrameDecoded && (!ensureFramesCounted() || d.frameDelays.size() < 2))
        return 0;
    return d.nextImageDelay;
}

bool QJpegXLHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == Quality || option == Animation;
}

QVariant QJpegXLHandler::option(ImageOption option) const
{
    if (!supportsOption(option))
        return {};
    if (option == Quality)
        return m_quality;
    if (!ensureParsed())
        return {};
    if (option == Size)
        return QSize(int(d.basicInfo.xsize), int(d.basicInfo.ysize));
    return bool(d.basicInfo.have_animation);
}

void QJpegXLHandler::setOption(ImageOption option, const QVariant &value)
{
    if (option == Quality) {
        m_quality = clampedQuality(value.toInt());
        return;
    }
    QImageIOHandler::setOption(option, value);
}

namespace {

// Whether an image is saved with 16 bits per sample rather than 8.
bool savesSixteenBits(const QImage &image)
{
    switch (image.format()) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_RGB888:
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBA8888_Premultiplied:
        return false;
    case QImage::Format_BGR30:
    case QImage::Format_A2BGR30_Premultiplied:
    case QImage::Format_RGB30:
    case QImage::Format_A2RGB30_Premultiplied:
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
    case QImage::Format_RGBA64_Premultiplied:
    case QImage::Format_Grayscale16:
        return true;
    default:
        return image.depth() > 32;
    }
}

bool isSrgb(const QColorSpace &colorSpace)
{
    return colorSpace.primaries() == QColorSpace::Primaries::SRgb
            && colorSpace.transferFunction() == QColorSpace::TransferFunction::SRgb;
}

// The image converted to the layout of the pixel format and, when asked, to
// sRGB; null when a conversion fails.
QImage convertedForEncoding(const QImage &image, QImage::Format format, bool toSrgb)
{
    QImage converted = image.convertToFormat(format);
    if (toSrgb && !converted.isNull()) {
        converted = converted.convertedToColorSpace(QColorSpace(QColorSpace::SRgb));
        if (converted.format() != format)
            converted.convertTo(format);
    }
    return converted;
}

// Packs the rows of an RGB888 or RGBX64 image without padding and without
// the fourth sample; null on allocation failure.
std::unique_ptr<quint8[]> packedRgb(const QImage &image, bool deep, size_t size)
{
    std::unique_ptr<quint8[]> packed(new (std::nothrow) quint8[size]);
    if (!packed)
        return packed;
    const int width = image.width();
    quint8 *out = packed.get();
    for (int y = 0; y < image.height(); ++y) {
        if (deep) {
            const auto *in = reinterpret_cast<const quint16 *>(image.constScanLine(y));
            auto *line = reinterpret_cast<quint16 *>(out);
            for (int x = 0; x < width; ++x, in += 4, line += 3) {
                line[0] = in[0];
                line[1] = in[1];
                line[2] = in[2];
            }
            out += size_t(width) * 6;
        } else {
            std::memcpy(out, image.constScanLine(y), size_t(width) * 3);
            out += size_t(width) * 3;
        }
    }
    return packed;
}

// Runs the encoder until it has produced everything; empty on failure.
QByteArray encodedOutput(JxlEncoder *encoder)
{
    QByteArray output(qsizetype(JxlInitialOutputSize), Qt::Uninitialized);
    auto *next = reinterpret_cast<uint8_t *>(output.data());
    size_t available = size_t(output.size());
    for (;;) {
        const JxlEncoderStatus status = JxlEncoderProcessOutput(encoder, &next, &available);
        const qsizetype produced = reinterpret_cast<char *>(next) - output.data();
        if (status == JXL_ENC_NEED_MORE_OUTPUT) {
            output.resize(output.size() * 2);
            next = reinterpret_cast<uint8_t *>(output.data()) + produced;
            available = size_t(output.size() - produced);
        } else if (status == JXL_ENC_ERROR) {
            qWarning("JxlEncoderProcessOutput failed!");
            return {};
        } else {
            output.truncate(produced);
            return output;
        }
    }
}

// The checks every picture passes before an encoder is made.
bool isSaveable(const QImage &image)
{
    if (image.format() == QImage::Format_Invalid) {
        qWarning("No image data to save");
        return false;
    }
    const int width = image.width();
    const int height = image.height();
    if (width <= 0 || height <= 0) {
        qWarning("Image has zero dimension!");
        return false;
    }
    if (width > JxlMaxSide || height > JxlMaxSide) {
        qWarning("Image (%dx%d) is too large to save!", width, height);
        return false;
    }
    if (exceedsPixelLimit(quint64(width), quint64(height))) {
        qWarning("Image (%dx%d) will not be saved because it has more than 256 megapixels", width,
                 height);
        return false;
    }
    return true;
}

// A thread pool of one thread per core, at most 64, for two cores or more.
bool attachRunner(JxlEncoder *encoder, JxlThreadParallelRunnerPtr *runner)
{
    const int threads = std::min(QThread::idealThreadCount(), JxlMaxThreads);
    if (threads < 2)
        return true;
    *runner = JxlThreadParallelRunnerMake(nullptr, size_t(threads));
    if (JxlEncoderSetParallelRunner(encoder, JxlThreadParallelRunner, runner->get())
        != JXL_ENC_SUCCESS) {
        qWarning("JxlEncoderSetParallelRunner failed");
        return false;
    }
    return true;
}

// How the samples are stored: 8 or 16 bits, with or without alpha, the Qt
// format the picture is converted to and libjxl's layout of it.
struct SampleLayout
{
    bool deep;
    bool alpha;
    QImage::Format format;
    JxlPixelFormat pixelFormat;
};

SampleLayout sampleLayout(const QImage &image)
{
    const bool deep = savesSixteenBits(image);
    const bool alpha = image.hasAlphaChannel();
    QImage::Format format;
    if (deep)
        format = alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64;
    else
        format = alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888;
    const JxlPixelFormat pixelFormat = { alpha ? 4u : 3u, deep ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8,
                                         JXL_NATIVE_ENDIAN, 0 };
    return { deep, alpha, format, pixelFormat };
}

// Lossy pictures are stored in sRGB; lossless ones and pictures without a
// colour space keep their pixels and their own profile.
struct ColourSetup
{
    bool convertToSrgb = false;
    QByteArray iccProfile;
    bool usesOriginalProfile = false;
};

ColourSetup colourSetup(const QColorSpace &colorSpace, int quality)
{
    ColourSetup setup;
    if (colorSpace.isValid() && quality <= 99) {
        setup.convertToSrgb = !isSrgb(colorSpace);
    } else {
        setup.iccProfile = colorSpace.iccProfile();
        setup.usesOriginalProfile = !setup.iccProfile.isEmpty() || quality == JxlMaxQuality;
    }
    return setup;
}

bool setColourEncoding(JxlEncoder *encoder, const ColourSetup &setup)
{
    if (setup.iccProfile.isEmpty() || setup.convertToSrgb) {
        JxlColorEncoding srgb;
        JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
        if (JxlEncoderSetColorEncoding(encoder, &srgb) != JXL_ENC_SUCCESS) {
            qWarning("JxlEncoderSetColorEncoding failed!");
            return false;
        }
        return true;
    }
    if (JxlEncoderSetICCProfile(encoder,
                                reinterpret_cast<const uint8_t *>(setup.iccProfile.constData()),
                                size_t(setup.iccProfile.size()))
        != JXL_ENC_SUCCESS) {
        qWarning("JxlEncoderSetICCProfile failed!");
        return false;
    }
    return true;
}

bool setBasicInfo(JxlEncoder *encoder, const QImage &converted, const SampleLayout &layout,
                  bool usesOriginalProfile, bool container)
{
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.uses_original_profile = usesOriginalProfile ? JXL_TRUE : JXL_FALSE;
    info.have_container = container ? JXL_TRUE : JXL_FALSE;
    info.bits_per_sample = layout.deep ? 16 : 8;
    if (layout.alpha) {
        info.num_extra_channels = 1;
        info.alpha_bits = info.bits_per_sample;
    } else {
        info.alpha_bits = 0;
    }
    info.xsize = uint32_t(converted.width());
    info.ysize = uint32_t(converted.height());
    info.orientation = JXL_ORIENT_IDENTITY;
    info.num_color_channels = 3;
    info.animation.tps_numerator = 10;
    info.animation.tps_denominator = 1;
    if (JxlEncoderSetBasicInfo(encoder, &info) != JXL_ENC_SUCCESS) {
        qWarning("JxlEncoderSetBasicInfo failed!");
        return false;
    }
    return true;
}

// Hands the pixels over as the one frame, with the distance of the quality.
bool submitFrame(JxlEncoder *encoder, const QImage &converted, const SampleLayout &layout,
                 int quality)
{
    JxlEncoderFrameSettings *settings = JxlEncoderFrameSettingsCreate(encoder, nullptr);
    JxlEncoderSetFrameDistance(settings, float(JxlMaxQuality - quality) / 10.0f);
    JxlEncoderSetFrameLossless(settings, quality == JxlMaxQuality ? JXL_TRUE : JXL_FALSE);

    // Alpha formats, and 8-bit RGB rows of a width that is a multiple of 4,
    // are already packed as libjxl expects them.
    const size_t bufferSize = size_t(converted.width()) * size_t(converted.height())
            * layout.pixelFormat.num_channels * (layout.deep ? 2 : 1);
    const bool packed = layout.alpha || (!layout.deep && converted.width() % 4 == 0);
    std::unique_ptr<quint8[]> repacked;
    if (!packed) {
        repacked = packedRgb(converted, layout.deep, bufferSize);
        if (!repacked) {
            qWarning("Memory allocation error");
            return false;
        }
    }
    const void *pixels = packed ? static_cast<const void *>(converted.constBits()) : repacked.get();
    if (JxlEncoderAddImageFrame(settings, &layout.pixelFormat, pixels, bufferSize)
        == JXL_ENC_ERROR) {
        qWarning("JxlEncoderAddImageFrame failed!");
        return false;
    }
    return true;
}

} // namespace

bool QJpegXLHandler::write(const QImage &image)
{
    if (!isSaveable(image))
        return false;
    const SampleLayout layout = sampleLayout(image);
    JxlEncoderPtr encoder = JxlEncoderMake(nullptr);
    if (!encoder) {
        qWarning("Failed to create Jxl encoder");
        return false;
    }
    m_quality = clampedQuality(m_quality);
    const ColourSetup colour = colourSetup(image.colorSpace(), m_quality);

    const bool container = layout.deep && (layout.alpha || colour.usesOriginalProfile);
    if (container) {
        JxlEncoderUseContainer(encoder.get(), JXL_TRUE);
        JxlEncoderSetCodestreamLevel(encoder.get(), 10);
    }

    JxlThreadParallelRunnerPtr runner;
    if (!attachRunner(encoder.get(), &runner))
        return false;

    const QImage converted = convertedForEncoding(image, layout.format, colour.convertToSrgb);
    if (converted.isNull() || converted.width() == 0 || converted.height() == 0) {
        qWarning("Unable to allocate memory for output image");
        return false;
    }
    if (!setBasicInfo(encoder.get(), converted, layout, colour.usesOriginalProfile, container)
        || !setColourEncoding(encoder.get(), colour)
        || !submitFrame(encoder.get(), converted, layout, m_quality))
        return false;

    JxlEncoderCloseInput(encoder.get());
    const QByteArray output = encodedOutput(encoder.get());
    runner.reset();
    encoder.reset();
    if (output.isEmpty())
        return false;
    return writeToDevice(output);
}

// Writes all bytes; a device that accepts only part of them in one call gets
// the rest in further calls until it accepts nothing.
bool QJpegXLHandler::writeToDevice(const QByteArray &bytes)
{
    if (!device())
        return false;
    qint64 written = 0;
    while (written < bytes.size()) {
        const qint64 count = device()->write(bytes.constData() + written, bytes.size() - written);
        if (count < 0) {
            qWarning("Write error: %s\n", qUtf8Printable(device()->errorString()));
            return false;
        }
        if (count == 0)
            return false;
        written += count;
    }
    return true;
}
