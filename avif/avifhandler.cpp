/*
 * AVIF reader and writer over libavif.
 *
 * Reading: still AVIF images and AVIF image sequences. The rest of the
 * device is read into memory once and libavif parses and decodes from that
 * memory. Each side is limited to 65535 pixels and the whole picture to 256
 * megapixels. Frames are converted by libavif straight into the QImage (8-bit
 * BGRA or 16-bit RGBA), given the colour space of the ICC profile or of the
 * CICP codes, cropped to the clean aperture, rotated and mirrored as the
 * container's transform properties say, and delivered as (A)RGB32, RGBA64 or
 * RGBX64, or as 8- or 16-bit grey for monochrome pictures without alpha.
 * A sequence repeats as often as libavif reports (from 1.1), for ever when
 * that is unknown; with older libavif it plays once when its colour track's
 * edit list says so without the repeat flag, and loops for ever otherwise
 * (avifeditlist.cpp).
 *
 * Writing: one still image, 8-bit or 10-bit. Grey pictures without alpha are
 * written as 4:0:0, others as 4:4:4, 4:2:2 or 4:2:0 by quality. Colour
 * spaces that CICP describes are written as CICP codes; others are converted
 * to one that it does (lossy) or kept with their ICC profile (lossless, at
 * quality 100 with the AOM encoder: quantizer 0, 4:4:4, identity matrix).
 */

#include "avifhandler.h"

#include "avifcompat.h"
#include "colorspaceattach.h"
#include "imageallocation.h"
#include "qtcompat.h"

#include <QColorSpace>
#include <QIODevice>
#include <QPointF>
#include <QThread>
#include <QTransform>
#include <QVariant>
#include <QtGlobal>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// The side and pixel limits bind both the reader and the writer. MaxPixels is 16384 * 16384, so a
// picture within the side limit can still be refused for its area.
constexpr quint32 MaxSide = 65535;
constexpr quint32 MaxPixels = 268435456;
// Exceeding this side length brings a warning in write() but does not stop the save.
constexpr int PortableSide = 32768;
constexpr qint64 ProbeBytes = 144;
// A device that can offer fewer bytes than this is turned down before libavif is asked about the
// type.
constexpr int MinProbeBytes = 12;
// Used when the caller sets no quality or a negative one. It gives quantizer 20 and 4:2:0 colour.
constexpr int DefaultQuality = 68;
constexpr int EncoderSpeed = 6;

// Pictures made by avifImageCreate() must go back to libavif's own destroy function, so a plain
// unique_ptr with delete would not do.
struct AvifImageDeleter
{
    void operator()(avifImage *image) const { avifImageDestroy(image); }
};
using AvifImagePtr = std::unique_ptr<avifImage, AvifImageDeleter>;

struct AvifEncoderDeleter
{
    void operator()(avifEncoder *encoder) const { avifEncoderDestroy(encoder); }
};

// The encoded file, freed with libavif's own allocator.
struct EncodedOutput
{
    avifRWData data = AVIF_DATA_EMPTY;
    EncodedOutput() = default;
    // A copy would hold the same data pointer and both destructors would free it, so copying is
    // ruled out.
    EncodedOutput(const EncodedOutput &) = delete;
    EncodedOutput &operator=(const EncodedOutput &) = delete;
    ~EncodedOutput() { avifRWDataFree(&data); }
};

// Keeps the count at 1 or more whatever Qt reports, and at 64 or less on very large machines. The
// decoder and the encoder both use it.
int threadCount()
{
    return std::clamp(QThread::idealThreadCount(), 1, 64);
}

// numerator / denominator rounded to the nearest integer, at most `side`.
int apertureSide(quint32 numerator, quint32 denominator, int side)
{
    // For example 1001 / 2 gives 500.5 + 0.5 = 501, and 1 / 4 gives 0.75, cut to 0, which callers
    // treat as an unusable aperture. The denominator must not be 0; hasUsableClap() checks that
    // first.
    const double value = double(numerator) / double(denominator) + 0.5;
    // Compared as a double before the cast, because a large fraction would not fit in an int.
    return value >= side ? side : int(value);
}

// Left (or top) edge of a clean aperture of `cropped` pixels inside `side`:
// the centred position moved by the signed offset fraction, within the image.
int apertureOffset(int side, int cropped, quint32 offsetN, quint32 offsetD)
{
    // Not negative, as apertureSide() limits the cropped side to the full one.
    const int room = side - cropped;
    // The numerator is stored unsigned but holds a signed value. With side 100 and cropped 60
    // there is room for 40: offset 0 gives 20.5, so 20; offset -30/1 gives -9.5, so 0; offset 30/1
    // gives 50.5, so 40.
    const double value = room * 0.5 + double(qint32(offsetN)) / double(offsetD) + 0.5;
    if (!(value > 0))
        return 0;
    return value >= room ? room : int(value);
}

// Checks the four denominators only, since they are divided by later. Sides that come out empty
// are caught by the callers after apertureSide().
bool hasUsableClap(const avifCleanApertureBox &clap)
{
    return clap.widthD != 0 && clap.heightD != 0 && clap.horizOffD != 0 && clap.vertOffD != 0;
}

// A chromaticity QColorSpace accepts: x in 0..1, y positive, x + y at most 1.
QPointF usableChromaticity(float x, float y)
{
    // A y of 0 is raised to the smallest positive double, and x gives way when the sum is too
    // large: (0.8, 0.4) becomes (0.6, 0.4). As y is at most 1, the reduced x cannot become
    // negative.
    double cx = std::clamp(double(x), 0.0, 1.0);
    const double cy = std::clamp(double(y), std::numeric_limits<double>::min(), 1.0);
    if (cx + cy > 1.0)
        cx = 1.0 - cy;
    return QPointF(cx, cy);
}

// Builds the colour space from the two CICP code numbers when there is no ICC profile. The
// transfer function is settled first, then combined with the primaries.
QColorSpace colorSpaceFromCicp(const avifImage &image)
{
    QColorSpace::TransferFunction transfer = QColorSpace::TransferFunction::SRgb;
    float gamma = 0.0f;
    switch (image.transferCharacteristics) {
    // These codes keep the sRGB curve set above, without a warning.
    case 0:
    case 2:
    case 13:
        break;
    case 4:
        transfer = QColorSpace::TransferFunction::Gamma;
        gamma = 2.2f;
        break;
    case 5:
        transfer = QColorSpace::TransferFunction::Gamma;
        gamma = 2.8f;
        break;
    case 8:
        transfer = QColorSpace::TransferFunction::Linear;
        break;
    // Any other code is reported, and the picture still gets the sRGB curve, so decoding goes on
    // with approximate colours.
    default:
        qWarning("CICP colorPrimaries: %d, transferCharacteristics: %d\nThe colorspace is "
                 "unsupported by this plug-in yet.",
                 int(image.colorPrimaries), int(image.transferCharacteristics));
        break;
    }

    switch (image.colorPrimaries) {
    case 0:
    case 1:
    case 2:
        return QColorSpace(QColorSpace::Primaries::SRgb, transfer, gamma);
    case 12:
        return QColorSpace(QColorSpace::Primaries::DciP3D65, transfer, gamma);
    default: {
        // Starts as the sRGB primaries, in the order red, green, blue, white, each as x then y.
        // libavif fills in the values for the code in the same order.
        float primaries[8] = { 0.64f, 0.33f, 0.3f, 0.6f, 0.15f, 0.06f, 0.3127f, 0.329f };
        avifColorPrimariesGetValues(image.colorPrimaries, primaries);
        // QColorSpace takes the white point first, so the last pair of the array leads here.
        return QColorSpace(usableChromaticity(primaries[6], primaries[7]),
                           usableChromaticity(primaries[0], primaries[1]),
                           usableChromaticity(primaries[2], primaries[3]),
                           usableChromaticity(primaries[4], primaries[5]), transfer, gamma);
    }
    }
}

// An embedded ICC profile takes precedence over the CICP codes. When Qt cannot use the profile,
// the invalid space is returned after a warning, and the CICP codes are not tried instead.
QColorSpace decodedColorSpace(const avifImage &image)
{
    if (image.icc.data && image.icc.size > 0) {
        const QColorSpace space = QColorSpace::fromIccProfile(QByteArray(
                reinterpret_cast<const char *>(image.icc.data), qsizetype(image.icc.size)));
        if (!space.isValid())
            qWarning("AVIF image has Qt-unsupported or invalid ICC profile!");
        return space;
    }
    const QColorSpace space = colorSpaceFromCicp(image);
    if (!space.isValid())
        qWarning("AVIF plugin created invalid QColorSpace from NCLX/CICP!");
    return space;
}

// The clean aperture, rotation and mirroring of the container, in that order.
QImage applyTransforms(QImage image, const avifImage &avif)
{
    // The order matters: the aperture is given in coordinates of the picture as decoded, so
    // cropping after a rotation would cut out the wrong area. parseContainer() predicts the
    // resulting size and must follow the same rules.
    if (avif.transformFlags & AVIF_TRANSFORM_CLAP) {
        const avifCleanApertureBox &clap = avif.clap;
        if (!hasUsableClap(clap)) {
            qWarning("ERROR: Wrong values in avifCleanApertureBox");
        } else {
            const int width = apertureSide(clap.widthN, clap.widthD, image.width());
            const int height = apertureSide(clap.heightN, clap.heightD, image.height());
            // An aperture that rounds to an empty side is ignored and the whole picture kept.
            if (width > 0 && height > 0) {
                const int x = apertureOffset(image.width(), width, clap.horizOffN, clap.horizOffD);
                const int y = apertureOffset(image.height(), height, clap.vertOffN, clap.vertOffD);
                image = image.copy(x, y, width, height);
            }
        }
    }
    if (avif.transformFlags & AVIF_TRANSFORM_IROT) {
        // irot turns anti-clockwise; QTransform's positive angles turn clockwise.
        static constexpr qreal Angles[4] = { 0, -90, 180, 90 };
        const quint8 angle = avif.irot.angle;
        // The angle counts quarter turns, so 1 is 90 degrees anti-clockwise and uses -90. Quarter
        // turns only move pixels, so the fast transformation loses nothing.
        if (angle >= 1 && angle <= 3)
            image = image.transformed(QTransform().rotate(Angles[angle]), Qt::FastTransformation);
    }
    if (avif.transformFlags & AVIF_TRANSFORM_IMIR) {
        // Axis 1 swaps left and right, axis 0 top and bottom; another value leaves the picture as
        // it is.
        const quint8 axis = vexo::avifcompat::mirrorAxis(avif);
        if (axis == 1)
            image = vexo::flipped(image, true, false);
        else if (axis == 0)
            image = vexo::flipped(image, false, true);
    }
    return image;
}

// Quality 0..100 as the AV1 quantizer 63..0.
int quantizerForQuality(int quality)
{
    // Adding 50 before dividing by 100 rounds to nearest. Quality 100 gives 0, 68 gives 2066 / 100
    // = 20 and 0 gives 63. The quality must already lie in 0..100.
    return ((100 - quality) * 63 + 50) / 100;
}

// Alpha loses quality far more slowly than colour, as errors along transparent edges stand out.
// From 51 up it stays at 100; colour quality 49 gives 99 and 0 gives 75.
int alphaQuality(int quality)
{
    return quality >= 51 ? 100 : 100 - (51 - quality) / 2;
}

// Decides by pixel format, not by looking at the pixels: an RGB picture that happens to contain
// only greys counts as colour. For indexed pictures the image itself is asked.
bool isGrey(const QImage &image)
{
    switch (image.format()) {
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB:
    case QImage::Format_Grayscale8:
    case QImage::Format_Grayscale16:
        return true;
    case QImage::Format_Indexed8:
        return image.isGrayscale();
    default:
        return false;
    }
}

// Picks 10 bits for sources with more than 8 bits per channel. The 30-bit formats occupy 32 bits
// per pixel and Grayscale16 only 16, so the depth test below would miss them and they have to be
// listed.
int encodingDepth(const QImage &image)
{
    switch (image.format()) {
    case QImage::Format_BGR30:
    case QImage::Format_A2BGR30_Premultiplied:
    case QImage::Format_RGB30:
    case QImage::Format_A2RGB30_Premultiplied:
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
    case QImage::Format_RGBA64_Premultiplied:
    case QImage::Format_Grayscale16:
        return 10;
    default:
        return image.depth() > 32 ? 10 : 8;
    }
}

// From 90 up the colour keeps full resolution, from 80 to 89 it is halved across, and below 80 it
// is halved both ways. Lossless writing happens at quality 100 and so gets 4:4:4, which the
// identity matrix needs.
avifPixelFormat colourSubsampling(int quality)
{
    if (quality >= 90)
        return AVIF_PIXEL_FORMAT_YUV444;
    if (quality >= 80)
        return AVIF_PIXEL_FORMAT_YUV422;
    return AVIF_PIXEL_FORMAT_YUV420;
}

// The counterpart of colorSpaceFromCicp() for primaries. Unspecified tells chooseColourCodes()
// that a conversion or an ICC profile is needed.
avifColorPrimaries primariesCode(const QColorSpace &space)
{
    switch (space.primaries()) {
    case QColorSpace::Primaries::SRgb:
        return AVIF_COLOR_PRIMARIES_BT709;
    case QColorSpace::Primaries::DciP3D65:
        return AVIF_COLOR_PRIMARIES_SMPTE432;
    default:
        return AVIF_COLOR_PRIMARIES_UNSPECIFIED;
    }
}

// The counterpart of colorSpaceFromCicp() for transfer functions.
avifTransferCharacteristics transferCode(const QColorSpace &space)
{
    switch (space.transferFunction()) {
    case QColorSpace::TransferFunction::Linear:
        return AVIF_TRANSFER_CHARACTERISTICS_LINEAR;
    case QColorSpace::TransferFunction::SRgb:
        return AVIF_TRANSFER_CHARACTERISTICS_SRGB;
    case QColorSpace::TransferFunction::Gamma:
        // Gammas close to the two that CICP can name are taken as those: 2.25 is written with the
        // 2.2 code and is read back as exactly 2.2. A gamma of 2.4 matches neither and stays
        // unspecified.
        if (std::abs(space.gamma() - 2.2f) <= 0.1f)
            return AVIF_TRANSFER_CHARACTERISTICS_BT470M;
        if (std::abs(space.gamma() - 2.8f) <= 0.1f)
            return AVIF_TRANSFER_CHARACTERISTICS_BT470BG;
        return AVIF_TRANSFER_CHARACTERISTICS_UNSPECIFIED;
    default:
        return AVIF_TRANSFER_CHARACTERISTICS_UNSPECIFIED;
    }
}

// The sRGB-primaries colour space with the transfer function a code names.
QColorSpace srgbPrimariesWith(avifTransferCharacteristics transfer)
{
    switch (transfer) {
    case AVIF_TRANSFER_CHARACTERISTICS_LINEAR:
        return QColorSpace(QColorSpace::Primaries::SRgb, QColorSpace::TransferFunction::Linear);
    case AVIF_TRANSFER_CHARACTERISTICS_BT470M:
        return QColorSpace(QColorSpace::Primaries::SRgb, 2.2f);
    case AVIF_TRANSFER_CHARACTERISTICS_BT470BG:
        return QColorSpace(QColorSpace::Primaries::SRgb, 2.8f);
    // The caller passes only a transfer code it has recognised, so what arrives here is the sRGB
    // one.
    default:
        return QColorSpace(QColorSpace::SRgb);
    }
}

struct CicpCodes
{
    avifColorPrimaries primaries = AVIF_COLOR_PRIMARIES_UNSPECIFIED;
    avifTransferCharacteristics transfer = AVIF_TRANSFER_CHARACTERISTICS_UNSPECIFIED;
    avifMatrixCoefficients matrix = AVIF_MATRIX_COEFFICIENTS_BT709;
};

// Chooses the CICP codes and ICC profile for `converted`, converting its
// pixels (and raising `depth` to 10) when a lossy write needs a colour space
// that CICP can describe.
CicpCodes chooseColourCodes(QImage &converted, int &depth, bool lossless, QByteArray &icc)
{
    CicpCodes codes;
    const QColorSpace space = converted.colorSpace();
    // Even an invalid colour space may carry profile bytes. They are passed on unchanged, with the
    // BT.601 matrix, and the pixels are left alone.
    if (!space.isValid()) {
        icc = space.iccProfile();
        if (!icc.isEmpty())
            codes.matrix = AVIF_MATRIX_COEFFICIENTS_BT601;
        return codes;
    }
    codes.primaries = primariesCode(space);
    codes.transfer = transferCode(space);
    const bool primariesKnown = codes.primaries != AVIF_COLOR_PRIMARIES_UNSPECIFIED;
    const bool transferKnown = codes.transfer != AVIF_TRANSFER_CHARACTERISTICS_UNSPECIFIED;
    if (primariesKnown && transferKnown) {
        // The cast works because the numbers agree for the two codes primariesCode() can return: 1
        // is BT.709 in both enumerations, and 12 as a matrix means one derived from the primaries.
        codes.matrix = avifMatrixCoefficients(codes.primaries);
        return codes;
    }
    // Converting the pixels would change them, so a lossless write keeps them and describes the
    // colours by profile instead.
    if (lossless) {
        icc = space.iccProfile();
        return codes;
    }
    // Converting between colour spaces in 8 bits would add visible rounding steps, so the work is
    // done in 16 bits per channel and the file becomes 10-bit. The caller must use the changed
    // depth from here on.
    if (depth == 8) {
        converted.convertTo(converted.hasAlphaChannel() ? QImage::Format_RGBA64
                                                        : QImage::Format_RGBX64);
        depth = 10;
    }
    // At least one of the two codes is unknown here. The known part is kept where possible, so the
    // pixels change no more than needed: known transfer with unknown primaries moves to sRGB
    // primaries, known primaries with unknown transfer takes the sRGB curve, and with neither
    // known the picture becomes plain sRGB.
    if (!primariesKnown && transferKnown) {
        converted.convertToColorSpace(srgbPrimariesWith(codes.transfer));
        codes.primaries = AVIF_COLOR_PRIMARIES_BT709;
        codes.matrix = AVIF_MATRIX_COEFFICIENTS_BT709;
    } else if (primariesKnown) {
        converted.convertToColorSpace(
                space.withTransferFunction(QColorSpace::TransferFunction::SRgb));
        codes.transfer = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
        codes.matrix = avifMatrixCoefficients(codes.primaries);
    } else {
        converted.convertToColorSpace(QColorSpace(QColorSpace::SRgb));
        codes.primaries = AVIF_COLOR_PRIMARIES_BT709;
        codes.transfer = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
        codes.matrix = AVIF_MATRIX_COEFFICIENTS_BT709;
    }
    return codes;
}

// Converts the picture to a layout libavif can read, settles its colour description, then lets
// libavif make the YUV planes. Returns null on failure, which write() turns into false.
AvifImagePtr colourImage(const QImage &image, int depth, int quality, bool lossless)
{
    const bool alpha = image.hasAlphaChannel();
    QImage converted = image.convertToFormat(
            depth == 10 ? (alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                        : (alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888));
    if (converted.isNull())
        return nullptr;
    QByteArray icc;
    const CicpCodes codes = chooseColourCodes(converted, depth, lossless, icc);

    // Has to come after chooseColourCodes(), which may have raised the depth from 8 to 10.
    AvifImagePtr avif(avifImageCreate(quint32(converted.width()), quint32(converted.height()),
                                      quint32(depth), colourSubsampling(quality)));
    if (!avif)
        return nullptr;
    avif->colorPrimaries = codes.primaries;
    avif->transferCharacteristics = codes.transfer;
    // The identity matrix stores the RGB channels themselves, avoiding the rounding of a YUV
    // conversion.
    avif->matrixCoefficients =
            lossless ? avifMatrixCoefficients(AVIF_MATRIX_COEFFICIENTS_IDENTITY) : codes.matrix;
    if (!icc.isEmpty()) {
        const avifResult result = vexo::avifcompat::setProfileIcc(
                avif.get(), reinterpret_cast<const uint8_t *>(icc.constData()), size_t(icc.size()));
        if (result != AVIF_RESULT_OK) {
            qWarning("ERROR in avifImageSetProfileICC: %s", avifResultToString(result));
            return nullptr;
        }
    }

    avifRGBImage rgb;
    // Takes over the size from the picture and sets the remaining fields; the lines below override
    // what differs. The colour codes are already in place, since the conversion to YUV depends on
    // the matrix.
    avifRGBImageSetDefaults(&rgb, avif.get());
    // libavif only reads the pixels here; constBits() avoids detaching a shared copy.
    rgb.pixels = const_cast<uint8_t *>(converted.constBits());
    // Qt pads each row to a multiple of 4 bytes: a row of 5 RGB888 pixels takes 16 bytes, not 15.
    rgb.rowBytes = quint32(converted.bytesPerLine());
    if (depth == 10) {
        // The source has 16 bits per channel although the file gets 10; libavif scales the values
        // down.
        rgb.depth = 16;
        rgb.format = AVIF_RGB_FORMAT_RGBA;
        // RGBX64 has a fourth channel with no meaning, which must not turn into an alpha plane.
        rgb.ignoreAlpha = alpha ? AVIF_FALSE : AVIF_TRUE;
    } else {
        rgb.depth = 8;
        rgb.format = alpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
    }
    const avifResult result = avifImageRGBToYUV(avif.get(), &rgb);
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR in avifImageRGBToYUV: %s", avifResultToString(result));
        return nullptr;
    }
    return avif;
}

// Fills the luma plane directly, without an RGB conversion. No quality is needed, as there are no
// colour planes to subsample.
AvifImagePtr greyImage(const QImage &image, int depth)
{
    const QImage grey = image.convertToFormat(depth == 10 ? QImage::Format_Grayscale16
                                                          : QImage::Format_Grayscale8);
    if (grey.isNull())
        return nullptr;
    AvifImagePtr avif(avifImageCreate(quint32(grey.width()), quint32(grey.height()), quint32(depth),
                                      AVIF_PIXEL_FORMAT_YUV400));
    if (!avif)
        return nullptr;
    const avifResult result = avifImageAllocatePlanes(avif.get(), AVIF_PLANES_YUV);
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR in avifImageAllocatePlanes: %s", avifResultToString(result));
        return nullptr;
    }
    const QColorSpace space = grey.colorSpace();
    // Without a valid colour space the codes stay as avifImageCreate() set them. A transfer
    // function other than linear or sRGB likewise leaves that code untouched.
    if (space.isValid()) {
        avif->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
        avif->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT709;
        if (space.transferFunction() == QColorSpace::TransferFunction::Linear)
            avif->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_LINEAR;
        else if (space.transferFunction() == QColorSpace::TransferFunction::SRgb)
            avif->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
    }

    const int width = grey.width();
    for (int y = 0; y < grey.height(); ++y) {
        // Rows are addressed by libavif's own row size, which may be larger than the picture's
        // width and differ from Qt's.
        uint8_t *plane = avif->yuvPlanes[AVIF_CHAN_Y] + size_t(y) * avif->yuvRowBytes[AVIF_CHAN_Y];
        if (depth == 10) {
            const auto *source = reinterpret_cast<const quint16 *>(grey.constScanLine(y));
            auto *target = reinterpret_cast<uint16_t *>(plane);
            for (int x = 0; x < width; ++x) {
                // Scales 0..65535 to 0..1023, rounding to nearest: 32768 gives about 512.008 and
                // is stored as 512, 65535 gives 1023.5 and is stored as 1023. Depths above 8 use
                // 16-bit samples in the plane.
                const float value = float(source[x]) / 65535.0f * 1023.0f + 0.5f;
                target[x] = uint16_t(std::clamp(int(value), 0, 1023));
            }
        } else {
            // Copies the pixels alone and leaves any padding at the row's end untouched.
            std::memcpy(plane, grey.constScanLine(y), size_t(width));
        }
    }
    return avif;
}

} // namespace

// Before parsing, the answer comes from the first bytes; afterwards it comes from the state. It
// turns false once the last frame has been read, so a loop that reads while canRead() holds comes
// to an end.
bool QAVIFHandler::canRead() const
{
    if (d.parseState == ParseState::Error)
        return false;
    if (d.parseState == ParseState::NotParsed && !canRead(device()))
        return false;
    setFormat("avif");
    return d.parseState != ParseState::Finished;
}

bool QAVIFHandler::canRead(QIODevice *device)
{
    if (!device)
        return false;
    // Peeking leaves the device position alone, so other readers can still probe the same data.
    const QByteArray header = device->peek(ProbeBytes);
    if (header.size() < MinProbeBytes)
        return false;
    const avifROData input{ reinterpret_cast<const uint8_t *>(header.constData()),
                            size_t(header.size()) };
    return avifPeekCompatibleFileType(&input);
}

// Enters the error state and returns false, so that callers can end with "return fail();". The
// state is lasting: the parse and decode steps refuse to run once it is set.
bool QAVIFHandler::fail() const
{
    d.parseState = ParseState::Error;
    return false;
}

// Parses at the first call and afterwards answers from the state. After true, d.decoder is set and
// the metadata can be used without a further check.
bool QAVIFHandler::ensureParsed() const
{
    if (d.parseState == ParseState::Error)
        return false;
    if (d.parseState != ParseState::NotParsed)
        return true;
    return parseContainer();
}

bool QAVIFHandler::parseContainer() const
{
    if (d.decoder)
        return true;
    QIODevice *dev = device();
    if (!dev)
        return fail();
    // Kept as a member because libavif does not copy the data given to avifDecoderSetIOMemory().
    // The bytes must stay unchanged for as long as the decoder is in use, and loopCount() passes
    // them on too.
    d.rawData = dev->readAll();
    d.rawAvifData.data = reinterpret_cast<const uint8_t *>(d.rawData.constData());
    d.rawAvifData.size = size_t(d.rawData.size());
    if (!avifPeekCompatibleFileType(&d.rawAvifData))
        return fail();

    d.decoder.reset(avifDecoderCreate());
    if (!d.decoder)
        return fail();
    d.decoder->ignoreExif = AVIF_TRUE;
    d.decoder->ignoreXMP = AVIF_TRUE;
    d.decoder->maxThreads = threadCount();
    // Lets libavif accept files that break some rules of the format, among them odd clean
    // apertures. These are therefore checked here, in hasUsableClap() and apertureSide().
    d.decoder->strictFlags = AVIF_STRICT_DISABLED;
    d.decoder->imageDimensionLimit = MaxSide;

    avifResult result =
            avifDecoderSetIOMemory(d.decoder.get(), d.rawAvifData.data, d.rawAvifData.size);
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR: avifDecoderSetIOMemory failed: %s", avifResultToString(result));
        d.decoder.reset();
        return fail();
    }
    result = avifDecoderParse(d.decoder.get());
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR: Failed to parse input: %s", avifResultToString(result));
        d.decoder.reset();
        return fail();
    }

    const avifImage &image = *d.decoder->image;
    if (image.width > MaxSide || image.height > MaxSide) {
        qWarning("AVIF image (%ux%u) is too large!", image.width, image.height);
        return fail();
    }
    if (image.width == 0 || image.height == 0) {
        qWarning("Empty image, nothing to decode");
        return fail();
    }
    // The zero test above must come first, as this divides by the height. At a height of 20000 the
    // quotient is 13421, the widest picture allowed.
    if (image.width > MaxPixels / image.height) {
        qWarning("AVIF image (%ux%u) has more than 256 megapixels!", image.width, image.height);
        return fail();
    }
    // The size before any transform. takeDecodedFrame() compares each frame with it, so it must
    // not be replaced by the cropped or rotated size.
    d.containerWidth = int(image.width);
    d.containerHeight = int(image.height);

    int width = d.containerWidth;
    int height = d.containerHeight;
    if ((image.transformFlags & AVIF_TRANSFORM_CLAP) && hasUsableClap(image.clap)) {
        // The same rule as the crop after decoding: an empty side keeps the
        // whole picture.
        const int apertureWidth = apertureSide(image.clap.widthN, image.clap.widthD, width);
        const int apertureHeight = apertureSide(image.clap.heightN, image.clap.heightD, height);
        if (apertureWidth > 0 && apertureHeight > 0) {
            width = apertureWidth;
            height = apertureHeight;
        }
    }
    // A quarter turn exchanges the sides: 400x300 with an aperture of 200x100 and angle 1 is
    // announced as 100x200. Mirroring does not affect the size.
    if ((image.transformFlags & AVIF_TRANSFORM_IROT)
        && (image.irot.angle == 1 || image.irot.angle == 3))
        std::swap(width, height);
    // Lets the Size option be answered without decoding. The first converted frame replaces it
    // with its real size.
    d.estimatedSize = QSize(width, height);

    d.parseState = ParseState::MetadataParsed;
    return true;
}

// Makes sure there is a current frame, decoding the first one if need be. The finished state also
// counts, because the last frame is still held in d.currentImage.
bool QAVIFHandler::ensureFrameDecoded() const
{
    if (d.parseState == ParseState::FrameReady || d.parseState == ParseState::Finished)
        return true;
    if (d.parseState == ParseState::Error)
        return false;
    if (!ensureParsed() || d.parseState != ParseState::MetadataParsed)
        return fail();
    return advanceFrame();
}

bool QAVIFHandler::advanceFrame() const
{
    if (!ensureParsed())
        return false;
    // The index is negative until the first frame has been decoded; in that case decoding simply
    // starts.
    if (d.decoder->imageIndex >= 0) {
        // A still picture has nothing to advance to, so the frame already held is made available
        // again.
        if (d.decoder->imageCount < 2) {
            d.parseState = ParseState::FrameReady;
            return true;
        }
        // After the last frame the decoder is rewound, so the next decode yields frame 0 and
        // playback can loop.
        if (d.decoder->imageIndex >= d.decoder->imageCount - 1) {
            const avifResult result = avifDecoderReset(d.decoder.get());
            if (result != AVIF_RESULT_OK) {
                qWarning("ERROR in avifDecoderReset: %s", avifResultToString(result));
                return fail();
            }
        }
    }
    return decodeNextFrame();
}

bool QAVIFHandler::decodeNextFrame() const
{
    const avifResult result = avifDecoderNextImage(d.decoder.get());
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR: Failed to decode Next image in sequence: %s", avifResultToString(result));
        return fail();
    }
    return takeDecodedFrame(SizeReference::FirstImage);
}

// The frame libavif has just decoded becomes the current frame, when it has
// the size of the container's first image.
bool QAVIFHandler::takeDecodedFrame(SizeReference reference) const
{
    const avifImage &image = *d.decoder->image;
    // Checked before conversion. The reference argument affects only the wording of the warning,
    // not the test.
    if (image.width != quint32(d.containerWidth) || image.height != quint32(d.containerHeight)) {
        if (reference == SizeReference::FirstImage)
            qWarning("Decoded image sequence size (%ux%u) do not match first image size (%dx%d)!",
                     image.width, image.height, d.containerWidth, d.containerHeight);
        else
            qWarning("Decoded image sequence size (%ux%u) do not match declared container size "
                     "(%dx%d)!",
                     image.width, image.height, d.containerWidth, d.containerHeight);
        return fail();
    }
    if (!convertDecodedImage())
        return fail();
    d.parseState = ParseState::FrameReady;
    return true;
}

// Turns libavif's planes into the QImage that read() hands out. The steps are allocation,
// conversion to RGB, transforms and, for monochrome pictures, reduction to grey. The state is left
// to the caller.
bool QAVIFHandler::convertDecodedImage() const
{
    const avifImage &avif = *d.decoder->image;
    const bool alpha = avif.alphaPlane != nullptr;
    const bool deep = avif.depth > 8;
    const QImage::Format allocated = deep ? (alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                                          : (alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    // Monochrome frames are still converted as RGB first and reduced to grey after the transforms.
    QImage::Format delivered = allocated;
    if (!alpha && avif.yuvFormat == AVIF_PIXEL_FORMAT_YUV400)
        delivered = deep ? QImage::Format_Grayscale16 : QImage::Format_Grayscale8;

    QImage image = vexo::allocateImageOrNull(int(avif.width), int(avif.height), allocated);
    if (image.isNull()) {
        qWarning("Memory cannot be allocated");
        return false;
    }
    vexo::attachColorSpace(image, decodedColorSpace(avif));

    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, &avif);
    if (deep) {
        rgb.depth = 16;
        rgb.format = AVIF_RGB_FORMAT_RGBA;
    } else {
        // (A)RGB32 holds each pixel as one native-endian 32-bit word 0xAARRGGBB.
        rgb.depth = 8;
        rgb.format = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? AVIF_RGB_FORMAT_BGRA : AVIF_RGB_FORMAT_ARGB;
        // Animations favour speed over the smoothest colour edges, as each frame has to be
        // converted in time.
        if (d.decoder->imageCount > 1)
            rgb.chromaUpsampling = AVIF_CHROMA_UPSAMPLING_FASTEST;
    }
    rgb.pixels = image.bits();
    rgb.rowBytes = quint32(image.bytesPerLine());
    const avifResult result = avifImageYUVToRGB(&avif, &rgb);
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR in avifImageYUVToRGB: %s", avifResultToString(result));
        return false;
    }

    image = applyTransforms(std::move(image), avif);
    if (image.format() != delivered)
        image.convertTo(delivered);
    // Catches a crop, rotation or format change that ran out of memory, before the current frame
    // is replaced.
    if (image.isNull()) {
        qWarning("Memory cannot be allocated");
        return false;
    }
    d.currentImage = image;
    d.estimatedSize = image.size();
    // The new frame has not been handed out yet, so the next read() must deliver it rather than go
    // on.
    d.mustAdvance = false;
    return true;
}

// Hands out the current frame and notes that the next call has to advance first. With three
// frames, successive calls give 0, 1 and 2, after which canRead() is false; a fourth call rewinds
// and gives 0 again. A still picture can be read repeatedly.
bool QAVIFHandler::read(QImage *image)
{
    if (!ensureFrameDecoded())
        return false;
    // A sequence whose next frame cannot be decoded ends here rather than
    // handing out the previous frame again.
    if (d.mustAdvance && !advanceFrame())
        return false;
    *image = d.currentImage;
    if (d.decoder->imageCount < 2) {
        d.parseState = ParseState::Finished;
    } else {
        d.mustAdvance = true;
        if (d.decoder->imageIndex >= d.decoder->imageCount - 1)
            d.parseState = ParseState::Finished;
    }
    return true;
}

bool QAVIFHandler::write(const QImage &image)
{
    QIODevice *dev = device();
    if (!dev)
        return false;
    if (image.format() == QImage::Format_Invalid) {
        qWarning("No image data to save!");
        return false;
    }
    const int width = image.width();
    const int height = image.height();
    if (width <= 0 || height <= 0) {
        qWarning("Image has zero dimension!");
        return false;
    }
    if (quint32(width) > MaxSide || quint32(height) > MaxSide) {
        qWarning("Image (%dx%d) is too large to save!", width, height);
        return false;
    }
    // The height is known to be positive here, so the division is defined.
    if (quint32(width) > MaxPixels / quint32(height)) {
        qWarning("Image (%dx%d) will not be saved because it has more than 256 megapixels!", width,
                 height);
        return false;
    }
    if (width > PortableSide || height > PortableSide)
        qWarning("Image (%dx%d) has a dimension above 32768 pixels, saved AVIF may not work in "
                 "other software!",
                 width, height);

    const char *encoderName = avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_ENCODE);
    if (!encoderName) {
        qWarning("Cannot save AVIF images because libavif was built without AV1 encoders!");
        return false;
    }
    // The value is stored, so the Quality option reports the default from then on.
    if (m_quality < 0)
        m_quality = DefaultQuality;
    bool lossless = false;
    if (m_quality >= 100) {
        // Lossless writing depends on the AOM encoder. Without it the picture is still written at
        // quality 100, but through the normal lossy colour path.
        lossless = avifCodecName(AVIF_CODEC_CHOICE_AOM, AVIF_CODEC_FLAG_CAN_ENCODE) != nullptr;
        if (!lossless)
            qWarning("You are using %s encoder. It is recommended to enable libAOM encoder in "
                     "libavif to use "
                     "lossless compression.",
                     encoderName);
        m_quality = 100;
    }

    const int depth = encodingDepth(image);
    // Grey pictures with alpha take the colour path, as greyImage() makes no alpha plane.
    AvifImagePtr avif = isGrey(image) && !image.hasAlphaChannel()
            ? greyImage(image, depth)
            : colourImage(image, depth, m_quality, lossless);
    if (!avif)
        return false;

    std::unique_ptr<avifEncoder, AvifEncoderDeleter> encoder(avifEncoderCreate());
    if (!encoder)
        return false;
    encoder->maxThreads = threadCount();
    encoder->speed = EncoderSpeed;
    // Equal limits pin the quantizer to one value, leaving the encoder no range to vary it in.
    encoder->minQuantizer = encoder->maxQuantizer = quantizerForQuality(m_quality);
    if (image.hasAlphaChannel())
        encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha =
                quantizerForQuality(alphaQuality(m_quality));

    EncodedOutput output;
    const avifResult result = avifEncoderWrite(encoder.get(), avif.get(), &output.data);
    // The encoder and the YUV planes are no longer needed, so their memory is released before the
    // device is written to.
    encoder.reset();
    avif.reset();
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR: Failed to encode: %s", avifResultToString(result));
        return false;
    }

    const qint64 written =
            dev->write(reinterpret_cast<const char *>(output.data.data), qint64(output.data.size));
    if (written < 0) {
        qWarning("Write error: %s", dev->errorString().toUtf8().constData());
        return false;
    }
    // A device that took only part of the file has not stored a picture.
    return written == qint64(output.data.size);
}

bool QAVIFHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == Quality || option == Animation;
}

QVariant QAVIFHandler::option(ImageOption option) const
{
    // Answered before anything is parsed, so a handler used for writing does not try to read its
    // device.
    if (option == Quality)
        return m_quality;
    if (!supportsOption(option) || !ensureParsed())
        return {};
    if (option == Size)
        return d.estimatedSize;
    return imageCount() > 1;
}

void QAVIFHandler::setOption(ImageOption option, const QVariant &value)
{
    if (option != Quality) {
        QImageIOHandler::setOption(option, value);
        return;
    }
    // Values above 100 become 100 and negative ones the default: 150 gives 100, -1 gives 68. A
    // value that is not a number converts to 0, the lowest quality.
    m_quality = value.toInt();
    if (m_quality > 100)
        m_quality = 100;
    else if (m_quality < 0)
        m_quality = DefaultQuality;
}

bool QAVIFHandler::jumpToNextImage()
{
    // Decodes at once and leaves the frame for the next read(). From the last frame of a sequence
    // it goes round to the first.
    return advanceFrame();
}

bool QAVIFHandler::jumpToImage(int imageNumber)
{
    if (!ensureParsed())
        return false;
    if (d.decoder->imageCount < 2) {
        // Only image 0 exists. Going back to the ready state lets canRead() answer true again
        // after the picture has been read.
        if (imageNumber != 0 || !ensureFrameDecoded())
            return false;
        d.parseState = ParseState::FrameReady;
        return true;
    }
    if (imageNumber < 0 || imageNumber >= d.decoder->imageCount)
        return false;
    // The frame is already held, so nothing is decoded. Clearing mustAdvance makes the next read()
    // return it again instead of the one after it.
    if (imageNumber == d.decoder->imageIndex) {
        d.mustAdvance = false;
        d.parseState = ParseState::FrameReady;
        return true;
    }
    // Moves the decoder's own index too, so later reads continue from the frame after this one.
    const avifResult result = avifDecoderNthImage(d.decoder.get(), quint32(imageNumber));
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR: Failed to decode %d th Image in sequence: %s", imageNumber,
                 avifResultToString(result));
        return fail();
    }
    return takeDecodedFrame(SizeReference::DeclaredContainer);
}

// Zero for a still picture or a failed parse, -1 for a sequence that repeats for ever.
int QAVIFHandler::loopCount() const
{
    if (!ensureParsed() || d.decoder->imageCount < 2)
        return 0;
    return vexo::avifcompat::repetitionCount(*d.decoder, d.rawAvifData);
}

int QAVIFHandler::imageCount() const
{
    if (!ensureParsed())
        return 0;
    return std::max(d.decoder->imageCount, 0);
}

int QAVIFHandler::nextImageDelay() const
{
    // The duration belongs to the frame decoded last, so the first frame is decoded here if that
    // has not happened yet.
    if (!ensureFrameDecoded() || d.decoder->imageCount < 2)
        return 0;
    // libavif gives seconds: 0.04 becomes 40 ms. Anything below 2 ms, including zero and values
    // that are not a number, gives 1.
    const double milliseconds = d.decoder->imageTiming.duration * 1000.0;
    if (!(milliseconds >= 2.0))
        return 1;
    // A double beyond the int range must not be cast, so long durations stop at INT_MAX.
    if (milliseconds >= double(INT_MAX))
        return INT_MAX;
    return int(milliseconds);
}

// Reports from the state alone and starts no parsing. Before the first frame of a sequence is
// decoded the answer is -1, while a parsed still picture gives 0 from the start.
int QAVIFHandler::currentImageNumber() const
{
    if (d.parseState == ParseState::Error)
        return 0;
    if (d.parseState == ParseState::NotParsed)
        return -1;
    if (!d.decoder)
        return 0;
    if (d.parseState == ParseState::MetadataParsed)
        return d.decoder->imageCount >= 2 ? -1 : 0;
    return d.decoder->imageIndex;
}
