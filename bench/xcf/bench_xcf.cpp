// XCF reading through the plug-in (our time includes the QImage
// allocation): a 4000 x 3000 single-layer RGBA document in 8 and 16 bits,
// the 8-bit one also through ImageMagick's MagickCore, and a 2000 x 2000
// document of eight RGBA layers against the tests' per-pixel reference
// compositor on the same decoded layers.
//
// ImageMagick 6 reads XCF files up to version 3 only (no precision
// field), so the 8-bit document is a version-3 file; the 16-bit twin is
// version 7 with precision 250.

#include "benchsupport.h"
#include "xcfdocumentwriter.h"
#include "xcfreference.h"

#include <benchmark/benchmark.h>

#include <QtEndian>

#ifdef VEXO_HAVE_MAGICKCORE
#include <magick/MagickCore.h>
#endif

#include <cstdio>
#include <cstdlib>

using namespace xcftest;

namespace {

constexpr int SingleWidth = 4000;
constexpr int SingleHeight = 3000;
constexpr int StackSide = 2000;

QByteArray singleLayerDocument(bool sixteenBit)
{
    const QImage picture = benchsupport::photographic(SingleWidth, SingleHeight, true);
    Layer layer;
    layer.width = SingleWidth;
    layer.height = SingleHeight;
    layer.type = Rgba;
    layer.bpp = sixteenBit ? 8 : 4;
    const QByteArray bytes = layerBytes(picture, Rgba);
    if (sixteenBit) {
        // Each byte v becomes the 16-bit sample v * 257, with a little noise
        // in the low byte as a real 16-bit picture has.
        layer.pixels.resize(bytes.size() * 2);
        for (qsizetype i = 0; i < bytes.size(); ++i) {
            const quint16 sample = quint16(uchar(bytes[i]) * 257 - (i % 3));
            qToBigEndian(sample, layer.pixels.data() + i * 2);
        }
    } else {
        layer.pixels = bytes;
    }
    Document document;
    document.version = sixteenBit ? 7 : 3;
    document.precision = sixteenBit ? 250 : 150;
    document.width = SingleWidth;
    document.height = SingleHeight;
    document.layers = {layer};
    return writeDocument(document);
}

const QByteArray &document8()
{
    static const QByteArray bytes = singleLayerDocument(false);
    return bytes;
}

const QByteArray &document16()
{
    static const QByteArray bytes = singleLayerDocument(true);
    return bytes;
}

void readOurs(benchmark::State &state, const QByteArray &bytes)
{
    for (auto _ : state) {
        QImage image = benchsupport::readImage(bytes, "xcf");
        if (image.isNull()) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetItemsProcessed(state.iterations() * SingleWidth * SingleHeight);
}

void BM_ReadRgba8(benchmark::State &state)
{
    readOurs(state, document8());
}

void BM_ReadRgba16(benchmark::State &state)
{
    readOurs(state, document16());
}

#ifdef VEXO_HAVE_MAGICKCORE
void BM_ReadRgba8ImageMagick(benchmark::State &state)
{
    const QByteArray &bytes = document8();
    ExceptionInfo *exception = AcquireExceptionInfo();
    ImageInfo *info = AcquireImageInfo();
    CopyMagickString(info->magick, "XCF", MaxTextExtent);
    for (auto _ : state) {
        Image *image = BlobToImage(info, bytes.constData(), size_t(bytes.size()), exception);
        if (!image) {
            state.SkipWithError("ImageMagick read failed");
            break;
        }
        benchmark::DoNotOptimize(GetVirtualPixels(image, 0, 0, 1, 1, exception));
        DestroyImageList(image);
    }
    DestroyImageInfo(info);
    DestroyExceptionInfo(exception);
    state.SetItemsProcessed(state.iterations() * SingleWidth * SingleHeight);
}
#endif

// ---- eight layers: the stack, and the same layers one by one for the reference.

struct StackLayer {
    int mode;
    int opacity;
    QPoint offset;
    bool masked;
};

// Normal, multiply and screen go through QPainter; subtract, grain merge,
// HSV hue, a masked overlay and a masked normal layer are blended per pixel.
const StackLayer stackLayers[] = {
    {28, 255, {0, 0}, false},    // bottom: the first-layer copy
    {30, 220, {13, 7}, false},   // multiply
    {31, 180, {-9, 21}, false},  // screen
    {34, 200, {30, -4}, false},  // subtract
    {47, 255, {5, 5}, false},    // grain merge
    {37, 160, {-20, 11}, false}, // HSV hue
    {23, 230, {7, -13}, true},   // overlay, masked
    {28, 210, {17, 3}, true},    // normal, masked
};

struct Stack {
    QByteArray document;
    QList<QByteArray> layerDocuments; // each layer alone, opacity 255, normal, no offset
    QList<QByteArray> maskDocuments;  // each mask as a grey document
};

QByteArray maskBytes(int seed)
{
    QByteArray mask(StackSide * StackSide, 0);
    for (int y = 0; y < StackSide; ++y)
        for (int x = 0; x < StackSide; ++x)
            mask[y * StackSide + x] = char((x * 3 + y * (seed + 1)) & 255);
    return mask;
}

const Stack &stack()
{
    static const Stack built = [] {
        Stack s;
        Document document;
        document.width = document.height = StackSide;
        const QImage base = benchsupport::photographic(StackSide, StackSide, true);
        int index = 0;
        for (const StackLayer &entry : stackLayers) {
            // Each layer a different part of the picture, mirrored and shifted.
            const QImage picture = base.mirrored(index % 2 == 1, index % 3 == 1);
            Layer layer;
            layer.width = layer.height = StackSide;
            layer.type = Rgba;
            layer.bpp = 4;
            layer.pixels = layerBytes(picture, Rgba);
            layer.name = "Layer " + QByteArray::number(index);
            Layer alone = layer;
            layer.properties = u32Property(PropMode, quint32(entry.mode)) + u32Property(PropOpacity, quint32(entry.opacity))
                + offsetsProperty(entry.offset.x(), entry.offset.y());
            if (entry.masked)
                layer.maskPixels = maskBytes(index);
            document.layers.prepend(layer);

            Document single;
            single.width = single.height = StackSide;
            single.layers = {index == 0 ? layer : alone};
            s.layerDocuments.append(writeDocument(single));
            if (entry.masked) {
                Layer mask;
                mask.width = mask.height = StackSide;
                mask.type = Gray;
                mask.bpp = 1;
                mask.pixels = layer.maskPixels;
                single.layers = {mask};
                s.maskDocuments.append(writeDocument(single));
            } else {
                s.maskDocuments.append(QByteArray());
            }
            ++index;
        }
        s.document = writeDocument(document);
        return s;
    }();
    return built;
}

// Decodes every layer through the plug-in on its own and blends it with
// the per-pixel reference.
QImage readReference(const Stack &s)
{
    QImage image = benchsupport::readImage(s.layerDocuments[0], "xcf");
    for (int i = 1; i < s.layerDocuments.size(); ++i) {
        ReferenceLayer layer;
        layer.type = Rgba;
        layer.pixels = benchsupport::readImage(s.layerDocuments[i], "xcf");
        if (!s.maskDocuments[i].isEmpty())
            layer.mask = benchsupport::readImage(s.maskDocuments[i], "xcf");
        layer.mode = stackLayers[i].mode;
        layer.opacity = stackLayers[i].opacity;
        layer.offset = stackLayers[i].offset;
        compositeReference(image, layer);
    }
    return image;
}

bool sameOutput()
{
    static const bool same = [] {
        const QImage ours = benchsupport::readImage(stack().document, "xcf");
        const QImage reference = readReference(stack());
        if (ours.isNull() || ours.size() != reference.size() || ours.format() != reference.format())
            return false;
        for (int y = 0; y < ours.height(); ++y) {
            for (int x = 0; x < ours.width(); ++x) {
                if (ours.pixel(x, y) != reference.pixel(x, y)) {
                    std::fprintf(stderr, "first difference at %d,%d: %08x, reference %08x\n", x, y,
                                 ours.pixel(x, y), reference.pixel(x, y));
                    return false;
                }
            }
        }
        return true;
    }();
    return same;
}

void BM_ReadEightLayers(benchmark::State &state)
{
    if (!sameOutput()) {
        state.SkipWithError("output differs from the reference");
        return;
    }
    for (auto _ : state) {
        QImage image = benchsupport::readImage(stack().document, "xcf");
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetItemsProcessed(state.iterations() * StackSide * StackSide * 8);
}

void BM_ReadEightLayersReference(benchmark::State &state)
{
    if (!sameOutput()) {
        state.SkipWithError("output differs from the reference");
        return;
    }
    for (auto _ : state) {
        QImage image = readReference(stack());
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetItemsProcessed(state.iterations() * StackSide * StackSide * 8);
}

// The decoding the reference does before it blends: every layer and mask
// read on its own. It bounds what faster blending can gain.
void BM_DecodeEightLayersAlone(benchmark::State &state)
{
    const Stack &s = stack();
    for (auto _ : state) {
        for (int i = 0; i < s.layerDocuments.size(); ++i) {
            QImage layer = benchsupport::readImage(s.layerDocuments[i], "xcf");
            benchmark::DoNotOptimize(layer.constBits());
            if (!s.maskDocuments[i].isEmpty()) {
                QImage mask = benchsupport::readImage(s.maskDocuments[i], "xcf");
                benchmark::DoNotOptimize(mask.constBits());
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * StackSide * StackSide * 8);
}

} // namespace

BENCHMARK(BM_ReadRgba8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRgba16)->Unit(benchmark::kMillisecond);
#ifdef VEXO_HAVE_MAGICKCORE
BENCHMARK(BM_ReadRgba8ImageMagick)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_ReadEightLayers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadEightLayersReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeEightLayersAlone)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchsupport::initialise(argc, argv);
#ifdef VEXO_HAVE_MAGICKCORE
    MagickCoreGenesis(argv[0], MagickFalse);
#endif
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
#ifdef VEXO_HAVE_MAGICKCORE
    MagickCoreTerminus();
#endif
    return 0;
}
