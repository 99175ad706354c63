/*
 * Collects what can be told about one image input and presents it as text or JSON, and does the
 * same for the image formats this process can read or write. gatherFacts opens the input, takes
 * the header facts, and then either steps through the delays or decodes, all on one reader.
 * factsText and factsJson only format the filled ImageFacts. availableFormats joins Qt's own lists
 * of keys with plug-in metadata, and formatsText and formatJson present the result.
 */
#include "imagefacts.h"

#include <QColorSpace>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImageWriter>
#include <QJsonArray>
#include <QMimeDatabase>
#include <QPluginLoader>

#include <algorithm>

namespace vexotools {
namespace {

// Animations longer than this are not stepped through for their delays.
constexpr int MaxFramesStepped = 100000;

// Runs before any frame is read; decodeFrames later replaces the size and pixel format with those
// of the real image. The frame count is raised to at least 1, since a handler that cannot count
// reports 0.
void readHeaderFacts(QImageReader &reader, ImageFacts *facts)
{
    facts->format = reader.format();
    facts->size = reader.size();
    facts->imageFormat = reader.imageFormat();
    facts->frames = std::max(reader.imageCount(), 1);
    facts->loopCount = reader.loopCount();
    for (const QString &key : reader.textKeys())
        facts->texts.insert(key, reader.text(key));
}

// Steps through the frames without decoding them where the handler can
// jump; after moving past a frame the reader tells that frame's delay.
void readHeaderDelays(QImageReader &reader, ImageFacts *facts)
{
    if (facts->frames < 2)
        return;
    QList<int> delays;
    for (int frame = 0; frame < std::min(facts->frames, MaxFramesStepped); ++frame) {
        // A failed jump is accepted only at the last frame. With 3 frames, a failure at frame 0 or
        // 1 gives up, while one at frame 2 still records the delay.
        if (!reader.jumpToNextImage() && frame + 1 < facts->frames)
            return;
        delays << reader.nextImageDelay();
    }
    // Stored only after the whole loop, so that giving up leaves the list empty and the delays
    // count as unknown.
    facts->delays = delays;
}

// Takes size, format, colour space, resolution and texts from the first frame; later frames add
// only their delays and time. Fails only when that first frame cannot be read.
bool decodeFrames(QImageReader &reader, ImageFacts *facts)
{
    QElapsedTimer timer;
    timer.start();
    const QImage first = reader.read();
    if (first.isNull()) {
        facts->error = readFailure(reader);
        return false;
    }
    // The list also counts the frames read: it starts with one entry, so a still never enters the
    // loop below.
    QList<int> delays{ reader.nextImageDelay() };
    while (delays.size() < std::min(facts->frames, MaxFramesStepped) && reader.canRead()) {
        // A bad later frame ends the loop without an error, so delays can hold fewer entries than
        // facts->frames.
        if (reader.read().isNull())
            break;
        delays << reader.nextImageDelay();
    }
    facts->decodeMs = timer.nsecsElapsed() / 1e6;
    facts->decoded = true;
    facts->size = first.size();
    facts->imageFormat = first.format();
    if (facts->frames > 1)
        facts->delays = delays;
    facts->colorSpace = first.colorSpace().isValid() ? first.colorSpace().description() : QString();
    // An inch is 0.0254 m, so 3780 dots per metre give 96.012, rounded to 96 dpi.
    facts->dotsPerInch =
            QSize(qRound(first.dotsPerMeterX() * 0.0254), qRound(first.dotsPerMeterY() * 0.0254));
    for (const QString &key : first.textKeys())
        facts->texts.insert(key, first.text(key));
    return true;
}

// Keeps a text value on one short line: 60 characters pass whole, 61 become the first 57 and three
// dots.
QString preview(QString text)
{
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text.size() > 60 ? text.left(57) + QStringLiteral("...") : text;
}

// Below 10 KiB only the exact count is given. From there on a rounded-down unit comes first: 20000
// / 1024 is 19, so the result is 19 KiB (20000 bytes).
QString byteCount(qint64 bytes)
{
    if (bytes < 10 * 1024)
        return QStringLiteral("%1 bytes").arg(bytes);
    if (bytes < 10 * 1024 * 1024)
        return QStringLiteral("%1 KiB (%2 bytes)").arg(bytes / 1024).arg(bytes);
    return QStringLiteral("%1 MiB (%2 bytes)").arg(bytes / (1024 * 1024)).arg(bytes);
}

QString layoutText(QImage::Format format)
{
    if (format == QImage::Format_Invalid)
        return QStringLiteral("unknown");
    const PixelLayout layout = pixelLayout(format);
    QString text = QStringLiteral("%1-bit, %2 channel%3")
                           .arg(layout.bitsPerChannel)
                           .arg(layout.channels)
                           .arg(layout.channels == 1 ? QString() : QStringLiteral("s"));
    if (layout.indexed)
        text += QStringLiteral(" (palette index)");
    return text + (layout.alpha ? QStringLiteral(", alpha") : QStringLiteral(", no alpha"));
}

// Lets the JSON builders keep a key in the object and mark an unknown value with null. The value
// argument is evaluated even when known is false, so building it must work for unset facts too.
QJsonValue orNull(bool known, const QJsonValue &value)
{
    return known ? value : QJsonValue(QJsonValue::Null);
}

// Looks up a made-up name such as x.tga by its extension alone, so no such file has to exist. The
// database's default type means no match and is returned as an empty string.
QString mimeTypeOfKey(const QByteArray &key)
{
    static const QMimeDatabase database;
    const QMimeType type = database.mimeTypeForFile(QStringLiteral("x.") + QString::fromLatin1(key),
                                                    QMimeDatabase::MatchExtension);
    return type.isDefault() ? QString() : type.name();
}

// Keys and MIME types from the metadata of every image plug-in on the
// library path, read without loading the libraries.
QMap<QByteArray, FormatEntry> pluginFormats()
{
    QMap<QByteArray, FormatEntry> entries;
    const QStringList paths = QCoreApplication::libraryPaths();
    // Walks the paths from last to first, so that a key found again in an earlier directory
    // overwrites the entry and that directory wins.
    for (auto path = paths.crbegin(); path != paths.crend(); ++path) {
        const QDir dir(*path + QStringLiteral("/imageformats"));
        for (const QString &file : dir.entryList(QDir::Files)) {
            const QJsonObject meta = QPluginLoader(dir.filePath(file))
                                             .metaData()
                                             .value(QLatin1String("MetaData"))
                                             .toObject();
            const QJsonArray keys = meta.value(QLatin1String("Keys")).toArray();
            const QJsonArray mimeTypes = meta.value(QLatin1String("MimeTypes")).toArray();
            // Keys and MIME types are matched by position. A MIME list shorter than the key list
            // gives an empty string, which availableFormats fills in through mimeTypeOfKey.
            for (int i = 0; i < keys.size(); ++i) {
                FormatEntry &entry = entries[keys.at(i).toString().toLatin1()];
                entry.mimeType = mimeTypes.at(i).toString();
                entry.plugin = file;
            }
        }
    }
    return entries;
}

} // namespace

bool gatherFacts(const InputName &name, bool decode, ImageFacts *facts)
{
    facts->file = name.argument;
    OpenedInput input;
    if (!input.open(name, &facts->error))
        return false;
    facts->fileSize = input.byteSize();
    QImageReader &reader = input.reader();
    if (!reader.canRead()) {
        facts->error = readFailure(reader);
        return false;
    }
    readHeaderFacts(reader, facts);
    // The header is enough only when it gives both a valid size and a pixel format. The two ways
    // exclude each other, because stepping through the delays moves the reader past the frames
    // decodeFrames would need.
    if (!decode && facts->size.isValid() && facts->imageFormat != QImage::Format_Invalid) {
        readHeaderDelays(reader, facts);
        return true;
    }
    return decodeFrames(reader, facts);
}

// Expects facts from a successful gatherFacts: facts.error is not printed, so the caller has to
// report a failure itself.
QString factsText(const ImageFacts &facts)
{
    QString text = facts.file + QLatin1Char('\n');
    auto line = [&text](const char *label, const QString &value) {
        // Pads each label to 14 characters so the values line up. The value goes in last, so a
        // percent sign in it is not taken for a place marker.
        text += QStringLiteral("  %1 %2\n").arg(QString::fromLatin1(label), -14).arg(value);
    };
    line("format:", QString::fromLatin1(facts.format));
    line("file size:", byteCount(facts.fileSize));
    line("size:",
         facts.size.isValid()
                 ? QStringLiteral("%1 x %2").arg(facts.size.width()).arg(facts.size.height())
                 : QStringLiteral("unknown"));
    line("pixel format:",
         facts.imageFormat == QImage::Format_Invalid ? QStringLiteral("unknown")
                                                     : imageFormatName(facts.imageFormat));
    line("pixels:", layoutText(facts.imageFormat));
    line("frames:", QString::number(facts.frames));
    if (facts.frames > 1) {
        line("loop count:",
             facts.loopCount < 0 ? QStringLiteral("forever") : QString::number(facts.loopCount));
        QStringList delays;
        for (int delay : facts.delays)
            delays << QString::number(delay);
        line("delays (ms):",
             delays.isEmpty() ? QStringLiteral("unknown without --decode")
                              : delays.join(QLatin1Char(' ')));
    }
    if (facts.decoded) {
        line("colour space:",
             facts.colorSpace.isEmpty() ? QStringLiteral("none") : facts.colorSpace);
        line("resolution:",
             QStringLiteral("%1 x %2 dpi")
                     .arg(facts.dotsPerInch.width())
                     .arg(facts.dotsPerInch.height()));
        line("decode time:", QStringLiteral("%1 ms").arg(facts.decodeMs, 0, 'f', 2));
    }
    // Key and value are put in by one arg call, so a %2 inside a key from the file stays as it is.
    for (auto text_ = facts.texts.cbegin(); text_ != facts.texts.cend(); ++text_)
        text += QStringLiteral("  text %1: %2\n").arg(text_.key(), preview(text_.value()));
    return text;
}

QJsonObject factsJson(const ImageFacts &facts)
{
    const bool failed = !facts.error.isEmpty();
    const bool sized = !failed && facts.size.isValid();
    const bool formatKnown = !failed && facts.imageFormat != QImage::Format_Invalid;
    const PixelLayout layout = pixelLayout(facts.imageFormat);
    QJsonArray delays;
    for (int delay : facts.delays)
        delays.append(delay);
    QJsonObject texts;
    for (auto text = facts.texts.cbegin(); text != facts.texts.cend(); ++text)
        texts.insert(text.key(), text.value());
    // Not all conditions follow the plain success test. fileSize does not depend on failed, so it
    // can appear beside an error, while 0 bytes give null. A still has known, empty delays, but an
    // animation with an empty list does not: frames 1 gives [], frames 3 without delays gives
    // null.
    return QJsonObject{
        { QStringLiteral("file"), facts.file },
        { QStringLiteral("error"), orNull(failed, facts.error) },
        { QStringLiteral("fileSize"), orNull(facts.fileSize > 0, double(facts.fileSize)) },
        { QStringLiteral("format"), orNull(!failed, QString::fromLatin1(facts.format)) },
        { QStringLiteral("width"), orNull(sized, facts.size.width()) },
        { QStringLiteral("height"), orNull(sized, facts.size.height()) },
        { QStringLiteral("pixelFormat"), orNull(formatKnown, imageFormatName(facts.imageFormat)) },
        { QStringLiteral("bitsPerChannel"), orNull(formatKnown, layout.bitsPerChannel) },
        { QStringLiteral("channels"), orNull(formatKnown, layout.channels) },
        { QStringLiteral("alpha"), orNull(formatKnown, layout.alpha) },
        { QStringLiteral("indexed"), orNull(formatKnown, layout.indexed) },
        { QStringLiteral("frames"), orNull(!failed, facts.frames) },
        { QStringLiteral("loopCount"), orNull(!failed, facts.loopCount) },
        { QStringLiteral("delays"),
          orNull(!failed && (facts.frames < 2 || !facts.delays.isEmpty()), delays) },
        { QStringLiteral("texts"), orNull(!failed, texts) },
        { QStringLiteral("decoded"), facts.decoded },
        { QStringLiteral("colorSpace"),
          orNull(facts.decoded && !facts.colorSpace.isEmpty(), facts.colorSpace) },
        { QStringLiteral("dotsPerInch"),
          orNull(facts.decoded,
                 QJsonArray{ facts.dotsPerInch.width(), facts.dotsPerInch.height() }) },
        { QStringLiteral("decodeMs"), orNull(facts.decoded, facts.decodeMs) },
    };
}

// Kept by hand beside factsJson: a key added, renamed or given another meaning there has to be
// changed here too.
QString factsJsonKeysHelp()
{
    return QStringLiteral(
            "JSON keys (--info --json prints one object per file and line; a key is null when "
            "unknown):\n"
            "  file            the input as given\n"
            "  error           why the input could not be read, or null\n"
            "  fileSize        bytes in the file\n"
            "  format          the key of the plug-in that reads it (\"qoi\", \"png\", ...)\n"
            "  width, height   size in pixels\n"
            "  pixelFormat     the QImage format the reader delivers (\"RGB32\", \"RGBA64\", ...)\n"
            "  bitsPerChannel  bits of one channel (of the index for palette pictures)\n"
            "  channels        colour channels plus alpha (1 for grey and palette pictures)\n"
            "  alpha           true when the pixels carry alpha\n"
            "  indexed         true for palette pictures\n"
            "  frames          number of frames (1 for stills)\n"
            "  loopCount       times an animation repeats (-1: forever, 0: once)\n"
            "  delays          each frame's display time in ms ([] for stills)\n"
            "  texts           object of the text keys and values the file stores\n"
            "  decoded         true when pixels were decoded (--decode, or the header told too "
            "little)\n"
            "  colorSpace      colour space description, null unless decoded or when none is "
            "stored\n"
            "  dotsPerInch     [x, y] resolution, null unless decoded\n"
            "  decodeMs        time to decode every frame in ms, null unless decoded\n");
}

// Qt's reader and writer lists decide which keys appear; the plug-in metadata only adds the MIME
// type and library name. A key found in metadata alone is dropped.
QList<FormatEntry> availableFormats()
{
    QMap<QByteArray, FormatEntry> entries = pluginFormats();
    QMap<QByteArray, FormatEntry> available;
    for (const QByteArray &key : QImageReader::supportedImageFormats())
        available[key].canRead = true;
    for (const QByteArray &key : QImageWriter::supportedImageFormats())
        available[key].canWrite = true;
    QList<FormatEntry> list;
    for (auto it = available.begin(); it != available.end(); ++it) {
        // A key with no metadata gets a default entry, whose empty plugin name formatsText shows
        // as built into Qt.
        FormatEntry entry = entries.value(it.key());
        entry.key = it.key();
        entry.canRead = it->canRead;
        entry.canWrite = it->canWrite;
        if (entry.mimeType.isEmpty())
            entry.mimeType = mimeTypeOfKey(entry.key);
        list << entry;
    }
    return list;
}

QString formatsText(const QList<FormatEntry> &formats)
{
    QString text = QStringLiteral("%1 %2 %3 %4\n")
                           .arg(QStringLiteral("key"), -8)
                           .arg(QStringLiteral("read/write"), -11)
                           .arg(QStringLiteral("MIME type"), -32)
                           .arg(QStringLiteral("plug-in"));
    for (const FormatEntry &format : formats) {
        // The last case needs no test of canWrite: availableFormats sets at least one of the flags
        // on each entry.
        const QString access = format.canRead && format.canWrite ? QStringLiteral("rw")
                : format.canRead                                 ? QStringLiteral("r-")
                                                                 : QStringLiteral("-w");
        text += QStringLiteral("%1 %2 %3 %4\n")
                        .arg(QString::fromLatin1(format.key), -8)
                        .arg(access, -11)
                        .arg(format.mimeType, -32)
                        .arg(format.plugin.isEmpty() ? QStringLiteral("(built into Qt)")
                                                     : format.plugin);
    }
    return text;
}

QJsonObject formatJson(const FormatEntry &format)
{
    return QJsonObject{
        { QStringLiteral("key"), QString::fromLatin1(format.key) },
        { QStringLiteral("read"), format.canRead },
        { QStringLiteral("write"), format.canWrite },
        { QStringLiteral("mimeType"), orNull(!format.mimeType.isEmpty(), format.mimeType) },
        { QStringLiteral("plugin"), orNull(!format.plugin.isEmpty(), format.plugin) },
    };
}

} // namespace vexotools
