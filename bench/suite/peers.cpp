/*
 * Wraps the peer libraries behind plain functions that turn a file into Pixels, or Pixels into a
 * Blob, so the benchmark can time them like our own reader and writer. Each library is compiled in
 * by a switch of its own. A failure the library reports comes back as a null result. Where a
 * library hands out its own buffer, the result takes it over together with the matching release
 * function; other decoders write straight into a buffer from Pixels::allocate().
 */
#include "peers.h"

#include <QThread>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef VEXO_PEER_STB
#  define STB_IMAGE_IMPLEMENTATION
#  define STB_IMAGE_WRITE_IMPLEMENTATION
#  include <stb/stb_image.h>
#  include <stb/stb_image_write.h>
#endif

#ifdef VEXO_PEER_QOI
#  define QOI_IMPLEMENTATION
#  include <qoi.h>
#endif

#ifdef VEXO_PEER_JXL
#  include <jxl/decode_cxx.h>
#  include <jxl/encode_cxx.h>
#  include <jxl/thread_parallel_runner_cxx.h>
#endif

#ifdef VEXO_PEER_AVIF
#  include <avif/avif.h>
#endif

#ifdef VEXO_PEER_MAGICK
#  include <magick/MagickCore.h>
#endif

#ifdef VEXO_PEER_OIIO
#  include <OpenImageIO/filesystem.h>
#  include <OpenImageIO/imageio.h>
#  include <QFile>
#  include <QTemporaryFile>
#endif

namespace suite::peers {

namespace {

// A growing output for encoders that hand their file over in pieces.
struct ByteSink
{
    explicit ByteSink(size_t expected) { bytes.reserve(qsizetype(expected)); }
    static void append(void *context, void *data, int size)
    {
        static_cast<ByteSink *>(context)->bytes.append(static_cast<const char *>(data), size);
    }
    QByteArray bytes;
};

} // namespace

#ifdef VEXO_PEER_STB
// stb converts to the channel count asked for, so stored, the count found in the file, is not used
// and the buffer has channels samples per pixel. On failure stb returns null and there is nothing
// to free.
Pixels stbDecode(const QByteArray &file, int channels, SampleType type)
{
    const auto *bytes = reinterpret_cast<const stbi_uc *>(file.constData());
    const int length = int(file.size());
    int width = 0;
    int height = 0;
    int stored = 0;
    void *data = nullptr;
    switch (type) {
    case SampleType::U8:
        data = stbi_load_from_memory(bytes, length, &width, &height, &stored, channels);
        break;
    case SampleType::U16:
        data = stbi_load_16_from_memory(bytes, length, &width, &height, &stored, channels);
        break;
    case SampleType::F32:
        data = stbi_loadf_from_memory(bytes, length, &width, &height, &stored, channels);
        break;
    }
    if (!data)
        return {};
    return Pixels::adopt(width, height, channels, type, data, stbi_image_free);
}

Blob stbWriteTga(const Pixels &pixels, bool runLength)
{
    ByteSink sink(pixels.size() + 64);
    // The switch is a global variable of stb, so it is set before each write; otherwise a value
    // left by an earlier call would decide.
    stbi_write_tga_with_rle = runLength ? 1 : 0;
    if (!stbi_write_tga_to_func(ByteSink::append, &sink, pixels.width, pixels.height,
                                pixels.channels, pixels.data()))
        return {};
    return Blob::of(sink.bytes);
}

Blob stbWriteHdr(const Pixels &pixels)
{
    // Makes room for four bytes a pixel, one RGBE value, plus the header: 1920 x 1080 reserves
    // 8294656 bytes. The samples are read as float, so pixels must be F32.
    ByteSink sink(size_t(pixels.width) * size_t(pixels.height) * 4 + 256);
    if (!stbi_write_hdr_to_func(ByteSink::append, &sink, pixels.width, pixels.height,
                                pixels.channels, reinterpret_cast<const float *>(pixels.data())))
        return {};
    return Blob::of(sink.bytes);
}
#endif

#ifdef VEXO_PEER_QOI
Pixels qoiDecode(const QByteArray &file, int channels)
{
    qoi_desc desc;
    // The last argument makes the decoder deliver 3 or 4 channels whatever the file holds, so
    // desc.channels is not used below.
    void *data = qoi_decode(file.constData(), int(file.size()), &desc, channels);
    if (!data)
        return {};
    return Pixels::adopt(int(desc.width), int(desc.height), channels, SampleType::U8, data, free);
}

Blob qoiEncode(const Pixels &pixels)
{
    // The format takes 3 or 4 channels only, and qoi_encode() returns null for other counts.
    // QOI_SRGB is a note in the header that does not change how pixels are coded.
    const qoi_desc desc{ unsigned(pixels.width), unsigned(pixels.height), uchar(pixels.channels),
                         QOI_SRGB };
    int length = 0;
    void *data = qoi_encode(pixels.data(), &desc, &length);
    if (!data)
        return {};
    return Blob::adopt(data, size_t(length), free);
}
#endif

#ifdef VEXO_PEER_JXL
namespace {

// Half the threads, at most 64, and none below four: 16 gives 8, 200 gives 64, 3 gives 0. Zero
// means startJxlDecoding() sets no runner, and libjxl then decodes on the caller's thread.
size_t jxlDecoderThreads()
{
    const int ideal = QThread::idealThreadCount();
    return ideal >= 4 ? size_t(std::min(ideal / 2, 64)) : 0;
}

size_t jxlEncoderThreads()
{
    const int ideal = std::min(QThread::idealThreadCount(), 64);
    return ideal >= 2 ? size_t(ideal) : 0;
}

// A decoder over the whole file for the basic info and the full images, on
// libjxl's own threads.
struct JxlDecoding
{
    JxlDecoderPtr decoder;
    // The decoder keeps a plain pointer to the runner, so both travel together and the runner
    // stays available while decoding goes on.
    JxlThreadParallelRunnerPtr runner;
};

JxlDecoding startJxlDecoding(const QByteArray &file)
{
    JxlDecoding decoding{ JxlDecoderMake(nullptr), nullptr };
    JxlDecoder *decoder = decoding.decoder.get();
    if (const size_t threads = jxlDecoderThreads()) {
        decoding.runner = JxlThreadParallelRunnerMake(nullptr, threads);
        JxlDecoderSetParallelRunner(decoder, JxlThreadParallelRunner, decoding.runner.get());
    }
    // Subscriptions have to be made before the first call of JxlDecoderProcessInput(). Basic info
    // is among them because the buffer size depends on it.
    JxlDecoderSubscribeEvents(decoder, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE);
    // The bytes are borrowed, not copied, so file has to outlive the decoding.
    JxlDecoderSetInput(decoder, reinterpret_cast<const uint8_t *>(file.constData()),
                       size_t(file.size()));
    // Tells the decoder that no more input will come, since the whole file was given at once.
    JxlDecoderCloseInput(decoder);
    return decoding;
}

} // namespace

// Runs libjxl's event loop for one picture: basic info, then the request for a buffer, then the
// finished image. break leaves only the switch and so asks for the next event. Of an animation,
// the first frame is returned.
Pixels jxlDecode(const QByteArray &file)
{
    const JxlDecoding decoding = startJxlDecoding(file);
    JxlDecoder *decoder = decoding.decoder.get();
    const JxlPixelFormat format = { 4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0 };
    Pixels pixels;
    JxlBasicInfo info;
    for (;;) {
        switch (JxlDecoderProcessInput(decoder)) {
        case JXL_DEC_BASIC_INFO:
            JxlDecoderGetBasicInfo(decoder, &info);
            pixels = Pixels::allocate(int(info.xsize), int(info.ysize), 4, SampleType::U8);
            break;
        case JXL_DEC_NEED_IMAGE_OUT_BUFFER:
            if (pixels.isNull()
                || JxlDecoderSetImageOutBuffer(decoder, &format, pixels.data(), pixels.size()))
                return {};
            break;
        case JXL_DEC_FULL_IMAGE:
            return pixels;
        // Errors land here, and so do a truncated file that asks for more input and an end without
        // an image.
        default:
            return {};
        }
    }
}

// Every frame into a fresh RGBA buffer of its own, as an application showing
// an animation does; the last frame is returned.
Pixels jxlDecodeFrames(const QByteArray &file)
{
    const JxlDecoding decoding = startJxlDecoding(file);
    JxlDecoder *decoder = decoding.decoder.get();
    const JxlPixelFormat format = { 4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0 };
    Pixels pixels;
    JxlBasicInfo info;
    for (;;) {
        switch (JxlDecoderProcessInput(decoder)) {
        case JXL_DEC_BASIC_INFO:
            JxlDecoderGetBasicInfo(decoder, &info);
            break;
        case JXL_DEC_NEED_IMAGE_OUT_BUFFER:
            pixels = Pixels::allocate(int(info.xsize), int(info.ysize), 4, SampleType::U8);
            if (pixels.isNull()
                || JxlDecoderSetImageOutBuffer(decoder, &format, pixels.data(), pixels.size()))
                return {};
            break;
        // Unlike in jxlDecode() the loop goes on, so the remaining frames are decoded too;
        // JXL_DEC_SUCCESS ends it after the last. A bad later frame discards the good ones.
        case JXL_DEC_FULL_IMAGE:
            break;
        case JXL_DEC_SUCCESS:
            return pixels;
        default:
            return {};
        }
    }
}

Blob jxlEncode(const Pixels &pixels, int quality)
{
    return jxlEncodeFrames({ pixels }, quality);
}

Blob jxlEncodeFrames(const std::vector<Pixels> &frames, int quality)
{
    // frames must not be empty. The first frame gives the size and the channel count for all, so
    // the others have to match it.
    const Pixels &pixels = frames.front();
    JxlEncoderPtr encoder = JxlEncoderMake(nullptr);
    JxlThreadParallelRunnerPtr runner;
    if (const size_t threads = jxlEncoderThreads()) {
        runner = JxlThreadParallelRunnerMake(nullptr, threads);
        JxlEncoderSetParallelRunner(encoder.get(), JxlThreadParallelRunner, runner.get());
    }
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = uint32_t(pixels.width);
    info.ysize = uint32_t(pixels.height);
    info.bits_per_sample = 8;
    // Lossless coding needs the original colour space, while below 100 libjxl may convert to its
    // own XYB space. This has to agree with the frame's lossless setting further down.
    info.uses_original_profile = quality == 100 ? JXL_TRUE : JXL_FALSE;
    // Frames after the first make an animation of 10 ticks per second.
    info.have_animation = frames.size() > 1 ? JXL_TRUE : JXL_FALSE;
    info.animation.tps_numerator = 10;
    info.animation.tps_denominator = 1;
    JxlEncoderSetBasicInfo(encoder.get(), &info);
    JxlColorEncoding srgb;
    JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
    JxlEncoderSetColorEncoding(encoder.get(), &srgb);
    JxlEncoderFrameSettings *settings = JxlEncoderFrameSettingsCreate(encoder.get(), nullptr);
    // Distance is libjxl's error measure, with 0 for lossless: quality 90 gives 1.0, 75 gives 2.5
    // and 100 gives 0.
    JxlEncoderSetFrameDistance(settings, float(100 - quality) / 10.0f);
    JxlEncoderSetFrameLossless(settings, quality == 100 ? JXL_TRUE : JXL_FALSE);
    const JxlPixelFormat format = { uint32_t(pixels.channels), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN,
                                    0 };
    for (const Pixels &frame : frames) {
        if (info.have_animation) {
            JxlFrameHeader header;
            JxlEncoderInitFrameHeader(&header);
            header.duration = 1;
            JxlEncoderSetFrameHeader(settings, &header);
        }
        if (JxlEncoderAddImageFrame(settings, &format, frame.data(), frame.size())
            != JXL_ENC_SUCCESS)
            return {};
    }
    // Without this the encoder would wait for more frames, and the output loop would not reach
    // success.
    JxlEncoderCloseInput(encoder.get());

    QByteArray output(1 << 20, Qt::Uninitialized);
    auto *next = reinterpret_cast<uint8_t *>(output.data());
    size_t available = size_t(output.size());
    JxlEncoderStatus status;
    while ((status = JxlEncoderProcessOutput(encoder.get(), &next, &available))
           == JXL_ENC_NEED_MORE_OUTPUT) {
        // libjxl moves next forward as it writes, and resize() may move the array, so the position
        // is kept as an offset. A full 1 MiB output becomes 2 MiB, next points 1 MiB in, and the
        // second half is available.
        const qsizetype produced = reinterpret_cast<char *>(next) - output.data();
        output.resize(output.size() * 2);
        next = reinterpret_cast<uint8_t *>(output.data()) + produced;
        available = size_t(output.size() - produced);
    }
    if (status != JXL_ENC_SUCCESS)
        return {};
    output.truncate(reinterpret_cast<char *>(next) - output.data());
    return Blob::of(output);
}
#endif

#ifdef VEXO_PEER_AVIF
namespace {

int avifThreads()
{
    return std::clamp(QThread::idealThreadCount(), 1, 64);
}

struct AvifDecoderDeleter
{
    void operator()(avifDecoder *decoder) const { avifDecoderDestroy(decoder); }
};
struct AvifEncoderDeleter
{
    void operator()(avifEncoder *encoder) const { avifEncoderDestroy(encoder); }
};
struct AvifImageDeleter
{
    void operator()(avifImage *image) const { avifImageDestroy(image); }
};

} // namespace

Pixels avifDecode(const QByteArray &file)
{
    std::unique_ptr<avifDecoder, AvifDecoderDeleter> decoder(avifDecoderCreate());
    decoder->maxThreads = avifThreads();
    decoder->ignoreExif = AVIF_TRUE;
    decoder->ignoreXMP = AVIF_TRUE;
    // The decoder reads from file in place, so the bytes must stay valid until it is destroyed.
    if (avifDecoderSetIOMemory(decoder.get(), reinterpret_cast<const uint8_t *>(file.constData()),
                               size_t(file.size()))
                != AVIF_RESULT_OK
        || avifDecoderParse(decoder.get()) != AVIF_RESULT_OK)
        return {};
    // Every frame into an RGBA buffer of its own (16 bits for deep
    // pictures); the last frame is returned.
    Pixels pixels;
    // The loop ends at the first result that is not OK, the regular end of the frames included. If
    // no frame was decoded, pixels stays null.
    while (avifDecoderNextImage(decoder.get()) == AVIF_RESULT_OK) {
        avifRGBImage rgb;
        avifRGBImageSetDefaults(&rgb, decoder->image);
        const bool deep = decoder->image->depth > 8;
        rgb.depth = deep ? 16 : 8;
        rgb.format = AVIF_RGB_FORMAT_RGBA;
        // Four samples of one or two bytes each: a 10-bit picture 1000 pixels wide is widened to
        // 16 bits and takes 8000 bytes a row.
        rgb.rowBytes = rgb.width * (deep ? 8 : 4);
        pixels = Pixels::allocate(int(rgb.width), int(rgb.height), 4,
                                  deep ? SampleType::U16 : SampleType::U8);
        rgb.pixels = pixels.data();
        if (avifImageYUVToRGB(decoder->image, &rgb) != AVIF_RESULT_OK)
            return {};
    }
    return pixels;
}

Blob avifEncodeFixture(const std::vector<Pixels> &frames, int depth)
{
    std::unique_ptr<avifEncoder, AvifEncoderDeleter> encoder(avifEncoderCreate());
    encoder->maxThreads = avifThreads();
    encoder->speed = 10;
    // With the fixed 68 this is (32 * 63 + 50) / 100 = 20, on the AV1 scale from 0, the best, to
    // 63. Equal minimum and maximum pin the quantizer to that value.
    encoder->minQuantizer = encoder->maxQuantizer = ((100 - 68) * 63 + 50) / 100;
    encoder->timescale = 30;
    for (const Pixels &pixels : frames) {
        std::unique_ptr<avifImage, AvifImageDeleter> image(
                avifImageCreate(uint32_t(pixels.width), uint32_t(pixels.height), uint32_t(depth),
                                AVIF_PIXEL_FORMAT_YUV420));
        image->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
        image->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
        image->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT709;
        avifRGBImage rgb;
        avifRGBImageSetDefaults(&rgb, image.get());
        rgb.depth = pixels.type == SampleType::U16 ? 16 : 8;
        rgb.format = pixels.channels == 4 ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
        rgb.ignoreAlpha = AVIF_TRUE;
        rgb.pixels = pixels.data();
        rgb.rowBytes = uint32_t(pixels.rowBytes());
        if (avifImageRGBToYUV(image.get(), &rgb) != AVIF_RESULT_OK
            || avifEncoderAddImage(encoder.get(), image.get(), 1,
                                   frames.size() > 1 ? AVIF_ADD_IMAGE_FLAG_NONE
                                                     : AVIF_ADD_IMAGE_FLAG_SINGLE)
                    != AVIF_RESULT_OK)
            return {};
    }
    avifRWData output = AVIF_DATA_EMPTY;
    if (avifEncoderFinish(encoder.get(), &output) != AVIF_RESULT_OK)
        return {};
    // Ownership of output.data moves to the Blob, so avifRWDataFree() must not be called on it.
    return Blob::adopt(output.data, output.size, [](void *data) { avifFree(data); });
}

Blob avifEncode(const Pixels &pixels, int quality)
{
    // Higher quality keeps more colour resolution: 95 gives 4:4:4, 85 gives 4:2:2 and 70 gives
    // 4:2:0. At 100 it has to be 4:4:4, because the identity matrix chosen below needs full
    // chroma.
    const avifPixelFormat subsampling = quality >= 90 ? AVIF_PIXEL_FORMAT_YUV444
            : quality >= 80                           ? AVIF_PIXEL_FORMAT_YUV422
                                                      : AVIF_PIXEL_FORMAT_YUV420;
    std::unique_ptr<avifImage, AvifImageDeleter> image(
            avifImageCreate(uint32_t(pixels.width), uint32_t(pixels.height), 8, subsampling));
    image->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
    image->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
    // Lossless at 100 keeps the colours as they are: the identity matrix.
    image->matrixCoefficients =
            quality == 100 ? AVIF_MATRIX_COEFFICIENTS_IDENTITY : AVIF_MATRIX_COEFFICIENTS_BT709;
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image.get());
    rgb.depth = 8;
    rgb.format = pixels.channels == 4 ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
    rgb.pixels = pixels.data();
    rgb.rowBytes = uint32_t(pixels.rowBytes());
    if (avifImageRGBToYUV(image.get(), &rgb) != AVIF_RESULT_OK)
        return {};
    std::unique_ptr<avifEncoder, AvifEncoderDeleter> encoder(avifEncoderCreate());
    encoder->maxThreads = avifThreads();
    encoder->speed = 6;
    // Maps quality 0 to 100 onto quantizers 63 to 0, rounded to the nearest: 100 gives 0, 90 gives
    // 6 and 50 gives 32.
    encoder->minQuantizer = encoder->maxQuantizer = ((100 - quality) * 63 + 50) / 100;
    avifRWData output = AVIF_DATA_EMPTY;
    if (avifEncoderWrite(encoder.get(), image.get(), &output) != AVIF_RESULT_OK)
        return {};
    return Blob::adopt(output.data, output.size, [](void *data) { avifFree(data); });
}
#endif

#ifdef VEXO_PEER_MAGICK
namespace {

void startMagick()
{
    // A static local is initialised once, so MagickCore is started once per process. It must run
    // before a MagickSession is made, whose constructor already calls into the library.
    // MagickFalse keeps signal handlers from being installed.
    static const bool started = [] {
        MagickCoreGenesis(nullptr, MagickFalse);
        return true;
    }();
    Q_UNUSED(started);
}

const char *channelMap(int channels)
{
    return channels == 1 ? "I" : channels == 3 ? "RGB" : "RGBA";
}

StorageType storageOf(SampleType type)
{
    return type == SampleType::U8 ? CharPixel : type == SampleType::U16 ? ShortPixel : FloatPixel;
}

// Owns the MagickCore objects of one call and releases them on every return. Keep it a local
// variable: a copy would release the same pointers twice.
struct MagickSession
{
    MagickSession() : exception(AcquireExceptionInfo()), info(AcquireImageInfo()) { }
    ~MagickSession()
    {
        if (image)
            DestroyImageList(image);
        DestroyImageInfo(info);
        DestroyExceptionInfo(exception);
    }
    void setFormat(const char *magick)
    {
        CopyMagickString(info->magick, magick, MaxTextExtent);
        // Data in memory has no file name to tell the format, so a prefix names it, as in
        // "TGA:memory".
        FormatLocaleString(info->filename, MaxTextExtent, "%s:memory", magick);
    }
    ExceptionInfo *exception;
    ImageInfo *info;
    Image *image = nullptr;
};

} // namespace

Pixels magickDecode(const QByteArray &file, const char *magick, int channels, SampleType type,
                    bool flatten)
{
    startMagick();
    MagickSession session;
    session.setFormat(magick);
    session.image =
            BlobToImage(session.info, file.constData(), size_t(file.size()), session.exception);
    if (!session.image)
        return {};
    if (flatten) {
        // Flattening makes a new image out of the layers, so the old list is destroyed before the
        // new one takes its place. If it fails, the session still owns the old list and frees it.
        Image *flat = MergeImageLayers(session.image, FlattenLayer, session.exception);
        if (!flat)
            return {};
        DestroyImageList(session.image);
        session.image = flat;
    }
    Pixels pixels =
            Pixels::allocate(int(session.image->columns), int(session.image->rows), channels, type);
    if (!ExportImagePixels(session.image, 0, 0, session.image->columns, session.image->rows,
                           channelMap(channels), storageOf(type), pixels.data(), session.exception))
        return {};
    return pixels;
}

Blob magickEncode(const Pixels &pixels, const char *magick, const char *compression)
{
    startMagick();
    MagickSession session;
    session.setFormat(magick);
    session.image = ConstituteImage(size_t(pixels.width), size_t(pixels.height),
                                    channelMap(pixels.channels), storageOf(pixels.type),
                                    pixels.data(), session.exception);
    if (!session.image)
        return {};
    if (compression) {
        const auto type = CompressionType(
                ParseCommandOption(MagickCompressOptions, MagickFalse, compression));
        session.info->compression = type;
        session.image->compression = type;
    }
    // The image was built from raw samples and knows no format, so format and name are given to it
    // before writing.
    CopyMagickString(session.image->magick, magick, MaxTextExtent);
    CopyMagickString(session.image->filename, session.info->filename, MaxTextExtent);
    size_t length = 0;
    void *data = ImageToBlob(session.info, session.image, &length, session.exception);
    if (!data)
        return {};
    // RelinquishMagickMemory() returns a pointer, so a lambda adapts it to the void release
    // function that adopt() takes.
    return Blob::adopt(data, length, [](void *blob) { RelinquishMagickMemory(blob); });
}

QString magickVersion()
{
    size_t number = 0;
    return QString::fromLatin1(GetMagickVersion(&number));
}
#endif

#ifdef VEXO_PEER_OIIO
namespace {

OIIO::TypeDesc typeOf(SampleType type)
{
    return type == SampleType::U8     ? OIIO::TypeDesc::UINT8
            : type == SampleType::U16 ? OIIO::TypeDesc::UINT16
                                      : OIIO::TypeDesc::FLOAT;
}

} // namespace

Pixels oiioDecode(const QByteArray &file, const QString &path, const char *extension, int channels,
                  SampleType type)
{
    // Wraps the bytes of file without copying them. It is declared before input, which reads
    // through it, so it is destroyed after input.
    OIIO::Filesystem::IOMemReader proxy(const_cast<char *>(file.constData()), size_t(file.size()));
    std::unique_ptr<OIIO::ImageInput> input = OIIO::ImageInput::create(extension);
    if (!input)
        return {};
    OIIO::ImageSpec spec;
    bool opened;
    // Readers that take a proxy read from memory, and the name they get is only a label. The
    // others open path, so their time includes reading the file.
    if (input->supports("ioproxy")) {
        input->set_ioproxy(&proxy);
        opened = input->open(std::string("memory.") + extension, spec);
    } else {
        opened = input->open(path.toStdString(), spec);
    }
    // Fewer channels than asked for cannot fill the buffer and count as a failure. Extra ones are
    // left out by the read below, whose channel range excludes its end.
    if (!opened || spec.nchannels < channels)
        return {};
    Pixels pixels = Pixels::allocate(spec.width, spec.height, channels, type);
    if (!input->read_image(0, 0, 0, channels, typeOf(type), pixels.data()))
        return {};
    input->close();
    return pixels;
}

Blob oiioEncode(const Pixels &pixels, const char *extension, const char *compression)
{
    std::unique_ptr<OIIO::ImageOutput> output = OIIO::ImageOutput::create(extension);
    if (!output)
        return {};
    OIIO::ImageSpec spec(pixels.width, pixels.height, pixels.channels, typeOf(pixels.type));
    if (compression)
        spec.attribute("compression", compression);
    std::vector<unsigned char> bytes;
    bytes.reserve(pixels.size() + 1024);
    OIIO::Filesystem::IOVecOutput proxy(bytes);
    if (output->supports("ioproxy")) {
        output->set_ioproxy(&proxy);
        // close() belongs to the writing, since a format may finish its headers or tables there,
        // so the bytes are taken only after it succeeded.
        if (!output->open(std::string("memory.") + extension, spec)
            || !output->write_image(typeOf(pixels.type), pixels.data()) || !output->close())
            return {};
        auto owner = std::make_shared<std::vector<unsigned char>>(std::move(bytes));
        Blob blob;
        blob.buffer =
                std::shared_ptr<const char>(owner, reinterpret_cast<const char *>(owner->data()));
        blob.size = owner->size();
        return blob;
    }
    // Formats without proxy output write a temporary file, read back here.
    QTemporaryFile file(QStringLiteral("/tmp/vexo-suite-XXXXXX.") + QLatin1String(extension));
    // Creates the file under a unique name; it is removed when the function returns. OpenImageIO
    // writes to that name, and readAll() then reads through the handle opened here, still at its
    // start.
    if (!file.open())
        return {};
    if (!output->open(file.fileName().toStdString(), spec)
        || !output->write_image(typeOf(pixels.type), pixels.data()) || !output->close())
        return {};
    return Blob::of(file.readAll());
}

QString oiioVersion()
{
    // The version of the headers this was built with, not one asked of the library at run time.
    return QString::fromLatin1(OIIO_VERSION_STRING);
}
#endif

} // namespace suite::peers
