// vexo-convert: converts pictures between any formats Qt's image I/O knows
// (ours included) and prints what a reader finds in a file.
//
//   vexo-convert [--format KEY] [--quality N] [--all-frames] IN OUT
//   vexo-convert [--format KEY] [--quality N] [--all-frames] -o DIR IN...
//   vexo-convert --info FILE...
//   vexo-convert --table [--html FILE] -o DIR IN...   (what ./run.sh shows)
//
// Pictures up to 2 GB decode by default (--allocation-limit MB changes it).

#include <QColorSpace>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

QTextStream &err()
{
    static QTextStream stream(stderr);
    return stream;
}

const bool progressToTerminal = isatty(fileno(stderr));

void progress(const QString &text)
{
    if (progressToTerminal)
        err() << "\r\033[K" << text << Qt::flush;
}

void endProgress()
{
    if (progressToTerminal)
        err() << "\r\033[K" << Qt::flush;
}

QString formatName(QImage::Format format)
{
    static const char *names[] = {
        "Invalid", "Mono", "MonoLSB", "Indexed8", "RGB32", "ARGB32", "ARGB32_Premultiplied",
        "RGB16", "ARGB8565_Premultiplied", "RGB666", "ARGB6666_Premultiplied", "RGB555",
        "ARGB8555_Premultiplied", "RGB888", "RGB444", "ARGB4444_Premultiplied", "RGBX8888",
        "RGBA8888", "RGBA8888_Premultiplied", "BGR30", "A2BGR30_Premultiplied", "RGB30",
        "A2RGB30_Premultiplied", "Alpha8", "Grayscale8", "RGBX64", "RGBA64",
        "RGBA64_Premultiplied", "Grayscale16", "BGR888", "RGBX16FPx4", "RGBA16FPx4",
        "RGBA16FPx4_Premultiplied", "RGBX32FPx4", "RGBA32FPx4", "RGBA32FPx4_Premultiplied"};
    const int index = int(format);
    if (index >= 0 && index < int(sizeof(names) / sizeof(names[0])))
        return QString::fromLatin1(names[index]);
    return QString::number(index);
}

QString shortPreview(QString text)
{
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text.size() > 60 ? text.left(57) + QStringLiteral("...") : text;
}

struct Options {
    QByteArray format;
    int quality = -1;
    bool allFrames = false;
};

// Reads every frame (or the first) of `input` and writes it to `output`;
// prints the reason and returns false on failure.
bool convertFile(const QString &input, const QString &output, const Options &options)
{
    QImageReader reader(input);
    const QByteArray outFormat = options.format.isEmpty() ? QFileInfo(output).suffix().toLower().toLatin1()
                                                          : options.format;
    int written = 0;
    do {
        const QImage image = reader.read();
        if (image.isNull()) {
            if (written > 0 && options.allFrames)
                break;
            err() << input << ": " << reader.errorString() << Qt::endl;
            return false;
        }
        const QString target = options.allFrames && output.contains(QLatin1String("%d"))
            ? QString(output).replace(QLatin1String("%d"), QString::number(written))
            : output;
        QImageWriter writer(target, outFormat);
        if (options.quality >= 0)
            writer.setQuality(options.quality);
        if (!writer.write(image)) {
            err() << target << ": " << writer.errorString() << Qt::endl;
            return false;
        }
        ++written;
        if (options.allFrames && reader.imageCount() > 1)
            progress(QStringLiteral("%1: frame %2/%3").arg(input).arg(written).arg(reader.imageCount()));
    } while (options.allFrames && output.contains(QLatin1String("%d")) && reader.canRead());
    endProgress();
    return true;
}

bool printInfo(const QString &file)
{
    QImageReader reader(file);
    const QByteArray format = reader.format();
    const int imageCount = reader.imageCount();
    const int loopCount = reader.loopCount();
    const QImage image = reader.read();
    if (image.isNull()) {
        err() << file << ": " << reader.errorString() << Qt::endl;
        return false;
    }
    QStringList delays{QString::number(reader.nextImageDelay())};
    while (delays.size() < imageCount && reader.canRead() && !reader.read().isNull())
        delays << QString::number(reader.nextImageDelay());
    out() << file << "\n";
    out() << "  format:       " << format << "\n";
    out() << "  size:         " << image.width() << " x " << image.height() << "\n";
    out() << "  image format: " << formatName(image.format()) << "\n";
    out() << "  images:       " << imageCount << "\n";
    out() << "  loop count:   " << loopCount << "\n";
    out() << "  delays (ms):  " << delays.join(QLatin1Char(' ')) << "\n";
    out() << "  colour space: "
          << (image.colorSpace().isValid() ? image.colorSpace().description() : QStringLiteral("none")) << "\n";
    out() << "  resolution:   " << qRound(image.dotsPerMeterX() * 0.0254) << " x "
          << qRound(image.dotsPerMeterY() * 0.0254) << " dpi\n";
    for (const QString &key : image.textKeys())
        out() << "  text " << key << ": " << shortPreview(image.text(key)) << "\n";
    out() << Qt::flush;
    return true;
}

QString htmlEscape(const QString &text)
{
    return text.toHtmlEscaped();
}

// Converts each input to PNG in `dir`, printing one table row per file, and
// optionally writes an HTML page showing every decoded picture.
int runTable(const QStringList &inputs, const QString &dir, const QString &htmlFile)
{
    QDir().mkpath(dir);
    QString html = QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>vexo samples</title>"
                                  "<style>body{font-family:sans-serif;background:#ddd}figure{display:inline-block;"
                                  "margin:8px;padding:8px;background:#fff;vertical-align:top}img{max-width:320px;"
                                  "max-height:320px;background:repeating-conic-gradient(#ccc 0 25%,#fff 0 50%) 0 0/16px 16px}"
                                  "</style></head><body><h1>Decoded samples</h1>\n");
    const QString header = QStringLiteral("%1 %2 %3 %4 %5 %6")
                               .arg(QStringLiteral("file"), -28).arg(QStringLiteral("key"), -6)
                               .arg(QStringLiteral("size"), -12).arg(QStringLiteral("QImage format"), -26)
                               .arg(QStringLiteral("frames"), 6).arg(QStringLiteral("ms"), 8);
    out() << header << "\n" << QString(header.size(), QLatin1Char('-')) << "\n";
    int failures = 0;
    int done = 0;
    for (const QString &input : inputs) {
        progress(QStringLiteral("[%1/%2] %3").arg(++done).arg(inputs.size()).arg(input));
        QElapsedTimer timer;
        timer.start();
        QImageReader reader(input);
        const QByteArray format = reader.format();
        const int frames = std::max(reader.imageCount(), 1);
        const QImage image = reader.read();
        const double ms = timer.nsecsElapsed() / 1e6;
        endProgress();
        const QString name = QFileInfo(input).fileName();
        if (image.isNull()) {
            out() << QStringLiteral("%1 failed: %2").arg(name, -28).arg(reader.errorString()) << "\n";
            ++failures;
            continue;
        }
        const QString png = QFileInfo(input).completeBaseName() + QLatin1Char('.') + QFileInfo(input).suffix()
            + QStringLiteral(".png");
        image.save(QDir(dir).filePath(png), "png");
        const QString size = QStringLiteral("%1x%2").arg(image.width()).arg(image.height());
        out() << QStringLiteral("%1 %2 %3 %4 %5 %6")
                     .arg(name, -28).arg(QString::fromLatin1(format), -6).arg(size, -12)
                     .arg(formatName(image.format()), -26).arg(frames, 6).arg(ms, 8, 'f', 2)
              << "\n";
        html += QStringLiteral("<figure><img src=\"%1\" alt=\"%2\"><figcaption><b>%2</b><br>%3, %4<br>%5, %6 frame(s)"
                               "</figcaption></figure>\n")
                    .arg(htmlEscape(png), htmlEscape(name), QString::fromLatin1(format), size,
                         formatName(image.format()))
                    .arg(frames);
    }
    html += QStringLiteral("</body></html>\n");
    if (!htmlFile.isEmpty()) {
        QFile file(htmlFile);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(html.toUtf8());
    }
    out() << Qt::flush;
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // Printing (the EPS writer) needs a GUI application; no display is needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vexo-convert"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Converts and inspects pictures through Qt's image plug-ins."));
    parser.addHelpOption();
    const QCommandLineOption formatOption(QStringLiteral("format"), QStringLiteral("Output format key."),
                                          QStringLiteral("KEY"));
    const QCommandLineOption qualityOption(QStringLiteral("quality"), QStringLiteral("Writer quality (0-100)."),
                                           QStringLiteral("N"));
    const QCommandLineOption allFramesOption(QStringLiteral("all-frames"),
                                             QStringLiteral("Write every frame; OUT holds %d for the frame number."));
    const QCommandLineOption dirOption(QStringList{QStringLiteral("o"), QStringLiteral("output-dir")},
                                       QStringLiteral("Convert every input into DIR."), QStringLiteral("DIR"));
    const QCommandLineOption infoOption(QStringLiteral("info"), QStringLiteral("Print what the reader finds."));
    const QCommandLineOption tableOption(QStringLiteral("table"),
                                         QStringLiteral("Convert inputs to PNG in DIR and print a table."));
    const QCommandLineOption htmlOption(QStringLiteral("html"), QStringLiteral("With --table: write an HTML page."),
                                        QStringLiteral("FILE"));
    const QCommandLineOption limitOption(QStringLiteral("allocation-limit"),
                                         QStringLiteral("Largest picture to decode, in MB (0: no limit)."),
                                         QStringLiteral("MB"), QStringLiteral("2048"));
    parser.addOptions({formatOption, qualityOption, allFramesOption, dirOption, infoOption, tableOption, htmlOption,
                       limitOption});
    parser.addPositionalArgument(QStringLiteral("files"), QStringLiteral("IN OUT, or inputs with -o DIR or --info."));
    parser.process(app);

    const QStringList files = parser.positionalArguments();
    if (files.isEmpty())
        parser.showHelp(2);
    bool limitOk = false;
    const int limit = parser.value(limitOption).toInt(&limitOk);
    if (!limitOk || limit < 0) {
        err() << "invalid allocation limit: " << parser.value(limitOption) << Qt::endl;
        return 2;
    }
    QImageReader::setAllocationLimit(limit);

    if (parser.isSet(infoOption)) {
        bool ok = true;
        for (const QString &file : files)
            ok = printInfo(file) && ok;
        return ok ? 0 : 1;
    }
    if (parser.isSet(tableOption))
        return runTable(files, parser.isSet(dirOption) ? parser.value(dirOption) : QStringLiteral("."),
                        parser.value(htmlOption));

    Options options;
    options.format = parser.value(formatOption).toLatin1();
    options.allFrames = parser.isSet(allFramesOption);
    if (parser.isSet(qualityOption)) {
        bool ok = false;
        options.quality = parser.value(qualityOption).toInt(&ok);
        if (!ok) {
            err() << "invalid quality: " << parser.value(qualityOption) << Qt::endl;
            return 2;
        }
    }

    if (parser.isSet(dirOption)) {
        const QString dir = parser.value(dirOption);
        QDir().mkpath(dir);
        const QByteArray suffix = options.format.isEmpty() ? QByteArray("png") : options.format;
        if (options.format.isEmpty())
            options.format = suffix;
        bool ok = true;
        int done = 0;
        for (const QString &input : files) {
            if (files.size() > 1)
                progress(QStringLiteral("[%1/%2] %3").arg(++done).arg(files.size()).arg(input));
            QString name = QFileInfo(input).completeBaseName();
            if (options.allFrames)
                name += QStringLiteral("-%d");
            ok = convertFile(input, QDir(dir).filePath(name + QLatin1Char('.') + QString::fromLatin1(suffix)),
                             options) && ok;
        }
        endProgress();
        return ok ? 0 : 1;
    }

    if (files.size() != 2) {
        err() << "expected IN OUT (or -o DIR for several inputs)" << Qt::endl;
        return 2;
    }
    return convertFile(files[0], files[1], options) ? 0 : 1;
}
