/*
 * Decodes a list of image inputs to PNG files, prints a table row for each as it finishes, and can
 * build an HTML page that shows the results. runSamplePage drives it: uniqueStem picks the file
 * names, decodeCard fills one Card per input, and tableRow and cardHtml turn that Card into
 * output. A non-empty Card::error selects the failure form in both. The page is put together after
 * the last input, from the collected cards.
 */
#include "samplepage.h"

#include "toolsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <QTextStream>

#include <algorithm>
#include <cstdio>

namespace vexotools {
namespace {

// Frames shown per animation; the rest is counted only.
constexpr int MaxFramesShown = 64;
// Pictures whose longest side is below this are enlarged by a whole factor,
// with crisp pixels, to about EnlargedSide.
constexpr int CrispBelow = 160;
constexpr int EnlargedSide = 192;

struct Card
{
    QString input;
    QByteArray format;
    QSize size;
    QImage::Format imageFormat = QImage::Format_Invalid;
    // The count the reader announces, which can be more than the entries in pngs.
    int frames = 0;
    QStringList pngs;
    double decodeMs = 0;
    QString error;
};

// A name for the card's files that no other input of this run has: inputs
// called alike in different folders get "-2", "-3", ... appended.
QString uniqueStem(const QString &input, QSet<QString> *taken)
{
    const QString base = QFileInfo(input).fileName();
    QString stem = base;
    // Compared in lower case, so names that differ only in case get separate files where the file
    // system ignores case: x.tga and then X.tga become x.tga and X.tga-2. The set has to live for
    // the whole run.
    for (int n = 2; taken->contains(stem.toLower()); ++n)
        stem = QStringLiteral("%1-%2").arg(base).arg(n);
    taken->insert(stem.toLower());
    return stem;
}

// Decodes the frames of `input` into PNG files in `dir`; card->pngs gets
// their names as seen from the page, through `linkPrefix`.
bool decodeCard(const QString &input, const QString &dir, const QString &linkPrefix,
                const QString &stem, Card *card)
{
    OpenedInput opened;
    if (!opened.open(parseInputName(input), &card->error))
        return false;
    QImageReader &reader = opened.reader();
    card->format = reader.format();
    QElapsedTimer timer;
    timer.start();
    QList<QImage> frames;
    const int count = std::max(reader.imageCount(), 1);
    while (frames.size() < std::min(count, MaxFramesShown)) {
        const QImage frame = reader.read();
        if (frame.isNull())
            break;
        frames << frame;
        if (!reader.canRead())
            break;
    }
    // Taken before the PNG files are saved, so their writing is not counted in the decode time.
    card->decodeMs = timer.nsecsElapsed() / 1e6;
    // Holds the announced number even past the display limit: 100 announced frames give at most 64
    // pictures and a count of 100.
    card->frames = std::max(count, int(frames.size()));
    // Only an input without a single frame fails here; when a later frame is bad, those before it
    // are kept.
    if (frames.isEmpty()) {
        card->error = readFailure(reader);
        return false;
    }
    card->size = frames.first().size();
    card->imageFormat = frames.first().format();
    for (int i = 0; i < frames.size(); ++i) {
        // walk.gif gives walk.gif.png for frame 0 and walk.gif.frame-1.png for the next; the
        // suffix kept in the stem stops walk.gif and walk.tga from sharing a name.
        const QString png = i == 0 ? stem + QStringLiteral(".png")
                                   : QStringLiteral("%1.frame-%2.png").arg(stem).arg(i);
        if (!frames[i].save(QDir(dir).filePath(png), "png")) {
            card->error = QStringLiteral("cannot write %1").arg(QDir(dir).filePath(png));
            return false;
        }
        card->pngs << linkPrefix + png;
    }
    return true;
}

// The column widths have to match those in tableHeader; a failed card shows only its name and
// error.
QString tableRow(const Card &card)
{
    const QString name = QFileInfo(card.input).fileName();
    if (!card.error.isEmpty())
        return QStringLiteral("%1 failed: %2").arg(name, -28).arg(card.error);
    return QStringLiteral("%1 %2 %3 %4 %5 %6")
            .arg(name, -28)
            .arg(QString::fromLatin1(card.format), -6)
            .arg(QStringLiteral("%1x%2").arg(card.size.width()).arg(card.size.height()), -12)
            .arg(imageFormatName(card.imageFormat), -26)
            .arg(card.frames, 6)
            .arg(card.decodeMs, 8, 'f', 2);
}

QString tableHeader()
{
    return QStringLiteral("%1 %2 %3 %4 %5 %6")
            .arg(QStringLiteral("file"), -28)
            .arg(QStringLiteral("key"), -6)
            .arg(QStringLiteral("size"), -12)
            .arg(QStringLiteral("QImage format"), -26)
            .arg(QStringLiteral("frames"), 6)
            .arg(QStringLiteral("ms"), 8);
}

QString frameHtml(const Card &card, const QString &png, int index)
{
    const int side = std::max(card.size.width(), card.size.height());
    const bool crisp = side < CrispBelow;
    // The factor is a whole number, so pixels grow into equal blocks: a longest side of 32 gives
    // 192 / 32 = 6, and one of 100 gives 1 and keeps its size. The inner max avoids dividing by
    // zero.
    const int scale = crisp ? std::max(1, EnlargedSide / std::max(side, 1)) : 1;
    const QString alt = card.frames > 1 ? QStringLiteral("%1, frame %2").arg(card.input).arg(index)
                                        : card.input;
    // The tag is left open here so that the size can be added; the link text below closes it.
    QString img = QStringLiteral("<img src=\"%1\" alt=\"%2\"")
                          .arg(png.toHtmlEscaped(), alt.toHtmlEscaped());
    if (crisp)
        img += QStringLiteral(" class=\"crisp\" width=\"%1\" height=\"%2\"")
                       .arg(card.size.width() * scale)
                       .arg(card.size.height() * scale);
    return QStringLiteral("<a href=\"%1\" title=\"full size PNG\">%2></a>")
            .arg(png.toHtmlEscaped(), img);
}

QString cardHtml(const Card &card)
{
    // The input name is escaped here, before the bold tags go around it, so title must not be
    // escaped again below.
    const QString title = QStringLiteral("<b>%1</b>").arg(card.input.toHtmlEscaped());
    if (!card.error.isEmpty())
        return QStringLiteral("<figure class=\"card failed\"><div "
                              "class=\"error\">%1</div><figcaption>%2<br>failed</figcaption>"
                              "</figure>\n")
                .arg(card.error.toHtmlEscaped(), title);
    QString frames;
    for (int i = 0; i < card.pngs.size(); ++i)
        frames += frameHtml(card, card.pngs[i], i);
    QString caption = QStringLiteral("%1<br>%2, %3x%4, %5<br>")
                              .arg(title, QString::fromLatin1(card.format))
                              .arg(card.size.width())
                              .arg(card.size.height())
                              .arg(imageFormatName(card.imageFormat));
    if (card.frames > 1)
        caption += card.pngs.size() < card.frames ? QStringLiteral("%1 frames (first %2 shown), ")
                                                            .arg(card.frames)
                                                            .arg(card.pngs.size())
                                                  : QStringLiteral("%1 frames, ").arg(card.frames);
    caption += QStringLiteral("decoded in %1 ms").arg(card.decodeMs, 0, 'f', 2);
    return QStringLiteral("<figure class=\"card\"><div "
                          "class=\"frames\">%1</div><figcaption>%2</figcaption></figure>\n")
            .arg(frames, caption);
}

QString pageHtml(const QList<Card> &cards)
{
    // The class names here have to match those written by cardHtml, frameHtml and the script. The
    // checkered background shows through transparent pixels.
    QString html = QStringLiteral(
            "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>vexo samples</title><style>"
            "body{font-family:sans-serif;background:#ddd}"
            ".card{display:inline-block;margin:8px;padding:8px;background:#fff;vertical-align:top;"
            "max-width:680px}"
            ".frames img{max-width:320px;max-height:320px;margin:2px;"
            "background:repeating-conic-gradient(#ccc 0 25%,#fff 0 50%) 0 0/16px 16px}"
            "img.crisp{image-rendering:pixelated;image-rendering:crisp-edges}"
            "img.broken{outline:3px solid red}"
            ".failed{background:#fdd}.error{color:#900;max-width:320px;white-space:pre-wrap}"
            "</style></head><body><h1>Decoded samples</h1>\n");
    for (const Card &card : cards)
        html += cardHtml(card);
    // Marks pictures the browser could not show, so that they stand out.
    html += QStringLiteral(
            "<script>window.addEventListener('load',function(){var "
            "n=0;document.querySelectorAll('img').forEach("
            "function(i){if(!i.complete||!i.naturalWidth){i.classList.add('broken');n++;}});"
            "document.body.dataset.brokenImages=n;});</script>\n</body></html>\n");
    return html;
}

bool writePage(const QString &file, const QString &html, QTextStream &err)
{
    QSaveFile page(file);
    // QSaveFile replaces the target only on commit, so a failed open or write leaves an existing
    // page as it was.
    if (page.open(QIODevice::WriteOnly) && page.write(html.toUtf8()) >= 0 && page.commit())
        return true;
    err << file << ": cannot write the page: " << page.errorString() << Qt::endl;
    return false;
}

} // namespace

// A failed input is counted and the run goes on; only an unusable folder ends it early. Returns 0
// when nothing failed, otherwise 1.
int runSamplePage(const QStringList &inputs, const QString &dir, const QString &htmlFile)
{
    QTextStream out(stdout);
    QTextStream err(diagnostics());
    if (!QDir().mkpath(dir) || !QFileInfo(dir).isWritable()) {
        err << dir << ": cannot create or write this folder" << Qt::endl;
        return 1;
    }
    out << tableHeader() << "\n" << QString(tableHeader().size(), QLatin1Char('-')) << "\n";
    QString linkPrefix;
    if (!htmlFile.isEmpty()) {
        // Links are relative to the page's folder: a page in out and PNG files in out/png give the
        // prefix png/, while one shared folder gives a dot, turned into an empty prefix.
        linkPrefix = QDir(QFileInfo(htmlFile).absolutePath())
                             .relativeFilePath(QFileInfo(dir).absoluteFilePath());
        linkPrefix = linkPrefix == QLatin1String(".") ? QString() : linkPrefix + QLatin1Char('/');
    }
    QList<Card> cards;
    QSet<QString> taken;
    int failures = 0;
    for (const QString &input : inputs) {
        Card card;
        card.input = input;
        if (!decodeCard(input, dir, linkPrefix, uniqueStem(input, &taken), &card))
            ++failures;
        out << tableRow(card) << "\n" << Qt::flush;
        // Failed cards are kept too, so the page shows them with their error.
        cards << card;
    }
    if (!htmlFile.isEmpty() && !writePage(htmlFile, pageHtml(cards), err))
        ++failures;
    return failures == 0 ? 0 : 1;
}

} // namespace vexotools
