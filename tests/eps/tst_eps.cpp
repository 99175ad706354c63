// EPS reading through Ghostscript and writing through a printed PDF and
// pdftops or gs, with the real programs; fake converters on PATH show how
// failures, pauses and the time bound are handled.

#include "testsupport.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <clocale>

#include <sys/resource.h>

using namespace testsupport;

namespace {

// Background that the reader paints before running the program.
const QRgb Background = qRgb(255, 255, 254);

// The box text is inserted as it stands, so a caller can pass a line break and a second
// %%BoundingBox comment inside it, as boundingBox() does.
QByteArray eps(const QByteArray &boundingBox, const QByteArray &body)
{
    return "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: " + boundingBox + "\n%%EndComments\n" + body
            + "\n%%EOF\n";
}

// An MS-DOS EPS file: the 30-byte binary header, then `before`, the
// PostScript section, and `after`.
QByteArray msdosEps(const QByteArray &before, const QByteArray &postscript, const QByteArray &after)
{
    QByteArray header(30, '\0');
    // The section starts right after the header and `before`: with an empty `before` the offset is
    // 30, with ten bytes in front it is 40. `after` lies outside the stated length.
    const quint32 offset = quint32(header.size() + before.size());
    const quint32 length = quint32(postscript.size());
    const uchar magic[4] = { 0xC5, 0xD0, 0xD3, 0xC6 };
    memcpy(header.data(), magic, 4);
    // Both numbers are stored lowest byte first, the offset in bytes 4 to 7 and the length in
    // bytes 8 to 11. An offset of 30 becomes 1E 00 00 00.
    for (int i = 0; i < 4; ++i) {
        header[4 + i] = char(offset >> (8 * i));
        header[8 + i] = char(length >> (8 * i));
    }
    header[28] = char(0xFF);
    header[29] = char(0xFF);
    return header + before + postscript + after;
}

// Compares the colour channels one by one and ignores alpha. At the default tolerance Background
// and pure white count as the same colour, since they differ by 1 in blue.
bool near(QRgb actual, QRgb expected, int tolerance = 4)
{
    return qAbs(qRed(actual) - qRed(expected)) <= tolerance
            && qAbs(qGreen(actual) - qGreen(expected)) <= tolerance
            && qAbs(qBlue(actual) - qBlue(expected)) <= tolerance;
}

// A gs in front of the real one that records the address-space and CPU-time
// ceilings it was started under, in the words of the shell's ulimit.
const QByteArray RecordCeilings =
        "echo \"$(ulimit -v) $(ulimit -t)\" > \"$(dirname \"$0\")/ceilings\"\n";

// Qt's allocation limit for one scope.
class AllocationLimit
{
public:
    // The old limit is read in the initialiser list, before the body overwrites it; the destructor
    // restores it even when a failed check returns early from the test.
    explicit AllocationLimit(int megabytes) : m_saved(QImageReader::allocationLimit())
    {
        QImageReader::setAllocationLimit(megabytes);
    }
    ~AllocationLimit() { QImageReader::setAllocationLimit(m_saved); }

private:
    int m_saved;
};

// Both the soft and the hard limit must be infinite. A failing getrlimit() counts as limited, so
// the tests that rely on this skip instead of comparing against inherited figures.
bool unlimited(int resource)
{
    rlimit current;
    return getrlimit(resource, &current) == 0 && current.rlim_cur == RLIM_INFINITY
            && current.rlim_max == RLIM_INFINITY;
}

// A directory of executables to put in front of PATH.
class FakeTools
{
public:
    // Writes a shell script under the given name, so that a PATH search finds it in place of the
    // real program. A failed QVERIFY here returns from add() only, not from the calling test.
    void add(const QString &name, const QByteArray &script)
    {
        QFile file(m_dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + script + "\n");
        // Closing flushes the script to disk, so it is complete before any process starts it.
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner
                            | QFileDevice::ExeOwner);
    }
    // Makes a symbolic link to the real program. Together with a PATH of this directory alone, it
    // decides exactly which converters can be found.
    void link(const QString &name) { QFile::link(externalTool(name), m_dir.filePath(name)); }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

private:
    // The directory and everything in it go when the object does. Tests declare FakeTools before
    // PathOverride, so PATH is restored first and never points at a removed directory.
    QTemporaryDir m_dir;
};

// Replaces PATH (or puts a directory in front of it) for one scope.
class PathOverride
{
public:
    // With `only` true PATH is just `dir`, and programs not placed there cannot be found. With
    // false `dir` comes first and the old PATH follows, which the fake scripts need to find cat,
    // sed and the like.
    PathOverride(const QString &dir, bool only) : m_saved(qgetenv("PATH"))
    {
        qputenv("PATH", only ? dir.toLocal8Bit() : dir.toLocal8Bit() + ':' + m_saved);
    }
    ~PathOverride() { qputenv("PATH", m_saved); }

private:
    QByteArray m_saved;
};

// The reference picture for both directions: files from other programs must render to it, and it
// is what the write tests save.
QImage quadrants()
{
    return QImage(fixturePath("eps/data/quadrants.png")).convertToFormat(QImage::Format_RGB32);
}

} // namespace

// Most slots work in one pattern: fill a FakeTools directory, put it on PATH, call readImage() or
// writeImage(), then look at the picture and at files the script left behind. Slots without fakes
// use the installed programs. PATH and Qt's allocation limit are process-wide and held by scope
// objects; other environment variables are set and unset by hand around the call.
class EpsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void probe_data();
    void probe();
    void boundingBox_data();
    void boundingBox();
    void boundingBoxUnderCommaLocale();
    void refused_data();
    void refused();
    void msdosSectionOnly();
    void ghostscriptCommandLine();
    void renderedPage_data();
    void renderedPage();
    void firstPageOnly_data();
    void firstPageOnly();
    void filesFromOtherPrograms_data();
    void filesFromOtherPrograms();
    void writeRoundTrip_data();
    void writeRoundTrip();
    void writeFromUnwritableWorkingDirectory();
    void failingConverter_data();
    void failingConverter();
    void pausingConverterIsCopiedToTheEnd();
    void loopingProgramIsStopped();
    void converterCeilings_data();
    void converterCeilings();
    void allocatingProgramFails();
};

void EpsTest::initTestCase()
{
    useBuiltPluginsOnly();
    // A skip in initTestCase() skips all the slots, so the later ones can take gs for granted and
    // test for pdftops alone.
    if (externalTool("gs").isEmpty())
        QSKIP("gs (Debian package ghostscript) is not installed");
}

void EpsTest::probe_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("plain") << eps("0 0 10 10", "") << true;
    QTest::newRow("text before the marker")
            << QByteArray("garbage %!PS-Adobe-2.0\n%%BoundingBox: 0 0 1 1\n") << true;
    // The seventy blanks put the marker at offset 70 of the first line, out of the probe's reach.
    QTest::newRow("marker beyond 64 bytes") << QByteArray(70, ' ') + "%!PS-Adobe-3.0\n" << false;
    QTest::newRow("marker on the second line") << QByteArray("%!PS\n%!PS-Adobe-3.0\n") << false;
    QTest::newRow("PostScript without Adobe") << QByteArray("%!PS\nshowpage\n") << false;
}

// The probe looks at the first line only and gives every byte back, on
// random-access and sequential devices alike.
void EpsTest::probe()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, accepted);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    // The handler starts with the format name "epsf", so the check below can tell whether
    // canRead() renamed it: "eps" after acceptance, unchanged after refusal.
    const auto handler = createHandler("eps", &buffer, "epsf");
    QCOMPARE(handler->canRead(), accepted);
    QCOMPARE(buffer.pos(), qint64(0));
    QCOMPARE(handler->format(), accepted ? QByteArray("eps") : QByteArray("epsf"));

    // A finished cat process serves as the sequential device. Its input is closed and its exit
    // awaited first, so all the bytes are waiting when the probe runs and readAll() can show that
    // none was lost.
    QProcess cat;
    cat.start("cat", {});
    cat.write(bytes);
    cat.closeWriteChannel();
    QVERIFY(cat.waitForFinished());
    const auto sequential = createHandler("eps", &cat, "eps");
    QCOMPARE(sequential->canRead(), accepted);
    QCOMPARE(cat.readAll(), bytes);
}

void EpsTest::boundingBox_data()
{
    QTest::addColumn<QByteArray>("separator");
    QTest::addColumn<QByteArray>("box");
    QTest::addColumn<QSize>("size");
    QTest::newRow("integer") << QByteArray(" ") << QByteArray("0 0 40 30") << QSize(40, 30);
    // Each coordinate is cut to a whole number before subtracting: 0.5 becomes 0 and 100.9 becomes
    // 100, giving a width of 100.
    QTest::newRow("fractional, truncated per coordinate")
            << QByteArray(" ") << QByteArray("0.5 0.5 100.9 50.9") << QSize(100, 50);
    QTest::newRow("negative corner")
            << QByteArray(" ") << QByteArray("-20 -10 20 10") << QSize(40, 20);
    QTest::newRow("offset corner")
            << QByteArray(" ") << QByteArray("100 200 130 220") << QSize(30, 20);
    QTest::newRow("no blank after the colon")
            << QByteArray() << QByteArray("7 31 57 71") << QSize(50, 40);
    QTest::newRow("tab after the colon")
            << QByteArray("\t") << QByteArray("-3 -4 27 16") << QSize(30, 20);
}

// A red rectangle over the lower-left quarter of the box lands in the
// lower-left quarter of the picture; the rest is the background.
void EpsTest::boundingBox()
{
    QFETCH(QByteArray, separator);
    QFETCH(QByteArray, box);
    QFETCH(QSize, size);
    const QList<QByteArray> numbers = box.split(' ');
    // Repeats the truncation expected of the reader, so that the rectangle starts at the corner
    // the picture starts at.
    const int llx = int(numbers[0].toDouble());
    const int lly = int(numbers[1].toDouble());
    const QByteArray body = QByteArray("1 0 0 setrgbcolor ") + QByteArray::number(llx) + ' '
            + QByteArray::number(lly) + ' ' + QByteArray::number(size.width() / 2) + ' '
            + QByteArray::number(size.height() / 2) + " rectfill";
    // The box text begins with a deferred "(atend)" box and a second comment follows with the
    // numbers, so the reader has to pass over the first one. The separator sits between colon and
    // number.
    const QImage image = readImage(eps("(atend)\n%%BoundingBox:" + separator + box, body), "eps");
    QCOMPARE(image.size(), size);
    // PostScript counts y upwards and QImage downwards. For a 40 x 30 box the red part is 20 x 15
    // at the bottom left: pixel (1, 28) is red, while (38, 1) and (21, 28), just right of its
    // edge, are background.
    QVERIFY(near(image.pixel(1, size.height() - 2), qRgb(255, 0, 0)));
    QVERIFY(near(image.pixel(size.width() - 2, 1), Background));
    QVERIFY(near(image.pixel(size.width() / 2 + 1, size.height() - 2), Background));
}

// Qt applications run under the user's locale; a box with fractions is read
// the same where the decimal separator is a comma.
void EpsTest::boundingBoxUnderCommaLocale()
{
    QTemporaryDir locales;
    QVERIFY(locales.isValid());
    if (QProcess::execute(QStringLiteral("localedef"),
                          { QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"),
                            QStringLiteral("UTF-8"),
                            locales.filePath(QStringLiteral("de_DE.UTF-8")) })
        != 0)
        QSKIP("localedef cannot build the de_DE locale (Debian package locales)");
    // The C library looks in LOCPATH for compiled locales, so this has to be set before
    // setlocale() is called.
    qputenv("LOCPATH", QFile::encodeName(locales.path()));
    const bool comma =
            std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && *std::localeconv()->decimal_point == ',';
    // The picture is read now and checked only after locale and environment are back, so neither a
    // failure nor a skip leaves the comma locale on for later slots. A locale-bound parser would
    // stop at the point in 0.5.
    const QImage image = comma ? readImage(eps("0.5 0.5 100.9 50.9", "showpage"), "eps") : QImage();
    std::setlocale(LC_NUMERIC, "C");
    qunsetenv("LOCPATH");
    if (!comma)
        QSKIP("the de_DE locale built by localedef could not be selected");
    QCOMPARE(image.size(), QSize(100, 50));
}

void EpsTest::refused_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("one byte") << QByteArray("%");
    QTest::newRow("not EPS") << QByteArray("GIF89a....");
    QTest::newRow("only a deferred box") << eps("(atend)", "");
    QTest::newRow("only a deferred box, no blank")
            << QByteArray("%!PS-Adobe-3.0\n%%BoundingBox:(atend)\n");
    QTest::newRow("no box") << QByteArray("%!PS-Adobe-3.0\nshowpage\n");
    QTest::newRow("msdos wrong magic") << QByteArray("\xC5\xD0\xD3\xC7........", 12);
    // Five bytes carry the right magic but end long before the 30-byte header does.
    QTest::newRow("msdos short") << QByteArray("\xC5\xD0\xD3\xC6\x01", 5);
    QTest::newRow("msdos section not PostScript") << msdosEps("", "GIF89a", "");
    // Byte 4 is the low byte of the offset, so 30 becomes 127, while the whole file is 98 bytes
    // long.
    QTest::newRow("msdos offset past the end")
            << msdosEps("", eps("0 0 4 4", ""), "").replace(4, 1, "\x7F");
    // Both x coordinates are 10, so the width is 0.
    QTest::newRow("empty box") << eps("10 10 10 20", "");
    QTest::newRow("huge box") << eps("0 0 1e12 1e12", "");
    // Each side would be 4294967295, which does not fit a signed 32-bit number; a plain int
    // subtraction would overflow.
    QTest::newRow("box of the extreme 32-bit coordinates")
            << eps("-2147483648 -2147483648 2147483647 2147483647", "");
    // 1e39 is above the largest finite float, about 3.4e38.
    QTest::newRow("box beyond float range") << eps("-1e39 -1e39 1e39 1e39", "");
    // At four bytes a pixel this picture needs just 1.6 MB, so it is the length of the side and
    // not the memory that rules it out.
    QTest::newRow("one side too long") << eps("0 0 40000 10", "");
}

void EpsTest::refused()
{
    QFETCH(QByteArray, bytes);
    QVERIFY(readImage(bytes, "eps").isNull());
}

// Only the PostScript section of an MS-DOS file reaches gs: code around it
// that would paint the page green is never run.
void EpsTest::msdosSectionOnly()
{
    const QByteArray paintGreen("\n0 1 0 setrgbcolor 0 0 1000 1000 rectfill\n");
    const QByteArray section = eps("0 0 16 8", "0 0 1 setrgbcolor 0 0 8 8 rectfill");
    // The same green code stands before and after the section. The section itself paints the left
    // 8 of 16 columns blue, so x = 2 must be blue and x = 12 must still be background.
    const QImage image = readImage(msdosEps(paintGreen, section, paintGreen), "eps");
    QCOMPARE(image.size(), QSize(16, 8));
    QVERIFY(near(image.pixel(2, 4), qRgb(0, 0, 255)));
    QVERIFY(near(image.pixel(12, 4), Background));
}

// gs is run with exactly these arguments, and its standard input is the
// translation to the box's corner followed by the PostScript code.
void EpsTest::ghostscriptCommandLine()
{
    FakeTools tools;
    const QString arguments = tools.filePath("arguments");
    const QString input = tools.filePath("input");
    // The fake writes its arguments one per line, saves its standard input, and takes the output
    // path from the first argument. There it leaves a valid 2 x 1 picture, so that the read as a
    // whole succeeds.
    tools.add("gs",
              "for a in \"$@\"; do echo \"$a\" >> '" + arguments.toLocal8Bit()
                      + "'; done\n"
                        "cat > '"
                      + input.toLocal8Bit()
                      + "'\n"
                        "out=$(echo \"$1\" | sed 's/^-sOutputFile=//')\n"
                        "printf 'P6\\n2 1\\n255\\n\\377\\0\\0\\0\\377\\0' > \"$out\"");
    PathOverride path(tools.path(), false);
    // Truncated, this box runs from (12, 34) to (14, 35). That gives the 2 x 1 in -g2x1 and the
    // -12 -34 of the translation checked below.
    const QByteArray program = eps("12.5 34 14.9 35", "0 0 1 setrgbcolor");
    const QImage image = readImage(program, "eps");
    QCOMPARE(image.size(), QSize(2, 1));

    QFile recorded(arguments);
    QVERIFY(recorded.open(QIODevice::ReadOnly));
    QList<QByteArray> lines = recorded.readAll().split('\n');
    // The last line ends in a line break, so split() yields an empty final element that is no
    // argument.
    lines.removeLast();
    // The count is checked before lines[0] is used: one output argument and the twelve compared
    // below.
    QCOMPARE(lines.size(), 13);
    // The path of the output file is not predictable, so its prefix is all that is compared before
    // it is taken off the list.
    QVERIFY(lines[0].startsWith("-sOutputFile="));
    lines.removeFirst();
    QCOMPARE(lines,
             (QList<QByteArray>{ "-q", "-g2x1", "-dSAFER", "-dPARANOIDSAFER", "-dNOPAUSE",
                                 "-dLastPage=1", "-sDEVICE=ppmraw", "-c",
                                 "0 0 moveto 1000 0 lineto 1000 1000 lineto 0 1000 lineto 1 1 254 "
                                 "255 div setrgbcolor fill 0 0 0 setrgbcolor",
                                 "-_", "-c", "showpage quit" }));
    QFile fed(input);
    QVERIFY(fed.open(QIODevice::ReadOnly));
    QCOMPARE(fed.readAll(), "\n-12 -34 translate\n" + program);
}

// An empty QSize marks the pages that must be refused; renderedPage() derives the expected null
// image from it.
void EpsTest::renderedPage_data()
{
    QTest::addColumn<QByteArray>("ppm");
    QTest::addColumn<QSize>("size");
    const QByteArray redGreen("\xFF\0\0\0\xFF\0", 6);
    QTest::newRow("as gs writes it")
            << "P6\n# Image generated by GPL Ghostscript (device=ppmraw)\n2 1\n255\n" + redGreen
            << QSize(2, 1);
    // Comments may follow a number directly and end with either kind of line break. A single
    // blank, here a carriage return, separates the maximum from the pixels.
    QTest::newRow("blanks, tabs and a comment between the numbers")
            << "P6 2\t#\r\n1 # maximum\n 255\r" + redGreen << QSize(2, 1);
    QTest::newRow("a second picture after the first")
            << "P6\n2 1\n255\n" + redGreen + "P6\n4 4\n255\n" + QByteArray(48, '\0') << QSize(2, 1);
    QTest::newRow("plain PPM") << QByteArray("P3\n2 1\n255\n255 0 0 0 255 0\n") << QSize();
    // Samples above 255 take two bytes, so twelve bytes are supplied here; the page is complete
    // and the maximum is the one ground for refusing it.
    QTest::newRow("maximum 65535") << "P6\n2 1\n65535\n" + redGreen + redGreen << QSize();
    QTest::newRow("maximum 15") << "P6\n2 1\n15\n" + redGreen << QSize();
    // Five of the six bytes that two RGB pixels need.
    QTest::newRow("pixels cut short") << "P6\n2 1\n255\n" + redGreen.left(5) << QSize();
    QTest::newRow("no pixels") << QByteArray("P6\n2 1\n255\n") << QSize();
    QTest::newRow("header cut short") << QByteArray("P6\n2 1\n25") << QSize();
    QTest::newRow("no blank after the maximum") << "P6\n2 1\n255" + redGreen << QSize();
    QTest::newRow("zero width") << QByteArray("P6\n0 1\n255\n") << QSize();
    // All 98304 pixel bytes are present, so the refusal has to come from the width and not from
    // missing data.
    QTest::newRow("side beyond 32767")
            << "P6\n32768 1\n255\n" + QByteArray(32768 * 3, '\0') << QSize();
    QTest::newRow("number beyond 64 bits")
            << "P6\n99999999999999999999999 1\n255\n" + redGreen << QSize();
    QTest::newRow("sign before a number") << "P6\n-2 1\n255\n" + redGreen << QSize();
    QTest::newRow("empty file") << QByteArray() << QSize();
}

// What gs wrote is read back as binary PPM whose header is checked before
// anything is allocated; only the first picture counts.
void EpsTest::renderedPage()
{
    QFETCH(QByteArray, ppm);
    QFETCH(QSize, size);
    FakeTools tools;
    const QString page = tools.filePath("page.ppm");
    QFile file(page);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(ppm);
    file.close();
    // The fake swallows the program on standard input and copies the prepared page to the path in
    // its first argument, so these bytes are what the reader gets from gs.
    tools.add("gs",
              "cat > /dev/null\n"
              "out=$(echo \"$1\" | sed 's/^-sOutputFile=//')\n"
              "cat '" + page.toLocal8Bit()
                      + "' > \"$out\"");
    PathOverride path(tools.path(), false);
    const QImage image = readImage(eps("0 0 2 1", ""), "eps");
    // Null is expected exactly for rows with an empty size. Refused rows end here, as there are no
    // pixels to look at.
    QCOMPARE(image.isNull(), size.isEmpty());
    if (image.isNull())
        return;
    QCOMPARE(image.size(), size);
    QCOMPARE(image.format(), QImage::Format_RGB32);
    QCOMPARE(image.pixel(0, 0), qRgb(255, 0, 0));
    QCOMPARE(image.pixel(1, 0), qRgb(0, 255, 0));
}

void EpsTest::firstPageOnly_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QRgb>("colour");
    QTest::newRow("never shows its page")
            << QByteArray("1 0 0 setrgbcolor 0 0 8 4 rectfill") << qRgb(255, 0, 0);
    QTest::newRow("shows its page")
            << QByteArray("1 0 0 setrgbcolor 0 0 8 4 rectfill showpage") << qRgb(255, 0, 0);
    QTest::newRow("shows three pages") << QByteArray("1 0 0 setrgbcolor 0 0 8 4 rectfill showpage "
                                                     "0 1 0 setrgbcolor 0 0 8 4 rectfill showpage "
                                                     "0 0 1 setrgbcolor 0 0 8 4 rectfill showpage")
                                       << qRgb(255, 0, 0);
    // Showing a page without painting on it must give the background, which proves that the first
    // page was used and not skipped as blank.
    QTest::newRow("shows an empty page") << QByteArray("showpage") << Background;
}

// gs renders and writes one page whatever the program shows: the first, or
// the only one the closing showpage makes; no blank page follows it.
void EpsTest::firstPageOnly()
{
    QFETCH(QByteArray, body);
    QFETCH(QRgb, colour);
    FakeTools tools;
    const QString copy = tools.filePath("written.ppm");
    // The wrapper calls the real gs by the path externalTool() gave, since a bare name would find
    // the wrapper again. It keeps a copy of the output file for the checks below.
    tools.add("gs",
              "out=$(echo \"$1\" | sed 's/^-sOutputFile=//')\n'" + externalTool("gs").toLocal8Bit()
                      + "' \"$@\"\ncp \"$out\" '" + copy.toLocal8Bit() + "'");
    PathOverride path(tools.path(), false);
    const QImage image = readImage(eps("0 0 8 4", body), "eps");
    QCOMPARE(image.size(), QSize(8, 4));
    QVERIFY(near(image.pixel(3, 2), colour));
    QFile written(copy);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QByteArray bytes = written.readAll();
    const QByteArray sizeAndMaximum("\n8 4\n255\n");
    const qsizetype header = bytes.indexOf(sizeAndMaximum);
    QVERIFY(header > 0);
    // After the header come exactly 8 x 4 x 3 = 96 bytes. A further page would append another
    // header and more pixels and make the file longer.
    QCOMPARE(bytes.size(), header + sizeAndMaximum.size() + 8 * 4 * 3);
}

void EpsTest::filesFromOtherPrograms_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("ImageMagick") << "quadrants-imagemagick.eps";
    QTest::newRow("ImageMagick, MS-DOS binary with preview") << "quadrants-msdos-imagemagick.eps";
    QTest::newRow("pdftops -eps") << "quadrants-pdftops.eps";
    QTest::newRow("gs eps2write") << "quadrants-eps2write.eps";
}

void EpsTest::filesFromOtherPrograms()
{
    QFETCH(QString, file);
    QImageReader reader(fixturePath("eps/data/" + file), "eps");
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    // The programs draw the picture in different ways, so a difference of up to 6 per channel is
    // accepted.
    QVERIFY(maxChannelDifference(image, quadrants()) <= 6);
}

void EpsTest::writeRoundTrip_data()
{
    QTest::addColumn<bool>("onlyGs");
    QTest::newRow("pdftops") << false;
    QTest::newRow("gs alone") << true;
}

// What we write renders back through gs to the picture we wrote.
void EpsTest::writeRoundTrip()
{
    QFETCH(bool, onlyGs);
    FakeTools tools;
    // The links are made before PATH is narrowed to this directory. Leaving pdftops out is what
    // makes the writer turn to gs.
    tools.link("gs");
    if (!onlyGs) {
        if (externalTool("pdftops").isEmpty())
            QSKIP("pdftops (Debian package poppler-utils) is not installed");
        tools.link("pdftops");
    }
    PathOverride path(tools.path(), true);
    const QByteArray written = writeImage(quadrants(), "eps");
    QVERIFY(written.startsWith("%!PS-Adobe"));
    // Output made by pdftops names poppler, which shows which of the two converters really ran.
    QCOMPARE(written.contains("poppler"), !onlyGs);
    QVERIFY(maxChannelDifference(readImage(written, "eps"), quadrants()) <= 6);
}

void EpsTest::writeFromUnwritableWorkingDirectory()
{
    const QString saved = QDir::currentPath();
    {
        // Leaving this scope removes the temporary directory while it is still the current one, so
        // the writer runs from a directory that no longer exists.
        QTemporaryDir gone;
        QVERIFY(QDir::setCurrent(gone.path()));
    }
    const QByteArray written = writeImage(quadrants(), "eps");
    // The old directory comes back before the check, so a failure cannot carry the missing one
    // into later slots.
    QDir::setCurrent(saved);
    QVERIFY(written.startsWith("%!PS-Adobe"));
}

void EpsTest::failingConverter_data()
{
    QTest::addColumn<QByteArray>("script");
    // The output starts like proper EPS, so the exit code has to be looked at too; a good
    // beginning is no proof of success.
    QTest::newRow("non-zero exit") << QByteArray("echo '%!PS-Adobe-3.0 partial'; exit 3");
    QTest::newRow("no output") << QByteArray("exit 0");
    // $$ is the script's own process number, so the shell ends by a signal and not by an exit
    // code.
    QTest::newRow("killed") << QByteArray("kill -9 $$");
}

void EpsTest::failingConverter()
{
    QFETCH(QByteArray, script);
    FakeTools tools;
    tools.add("pdftops", script);
    // The real gs stays reachable behind the fake pdftops, so the empty result also shows that a
    // failed pdftops does not lead to output from gs.
    PathOverride path(tools.path(), false);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("the EPS converter failed"));
    QVERIFY(writeImage(quadrants(), "eps").isEmpty());
}

// A converter that pauses longer than two seconds mid-output is still copied
// to its end.
void EpsTest::pausingConverterIsCopiedToTheEnd()
{
    if (externalTool("pdftops").isEmpty())
        QSKIP("pdftops (Debian package poppler-utils) is not installed");
    FakeTools tools;
    const QString full = tools.filePath("full.eps");
    // The real output is saved whole, then passed on in two parts three seconds apart: head gives
    // bytes 1 to 100 and tail starts at byte 101, so nothing is missing or doubled.
    tools.add("pdftops",
              "\"" + externalTool("pdftops").toLocal8Bit() + "\" \"$@\" > \"" + full.toLocal8Bit()
                      + "\"\nhead -c 100 \"" + full.toLocal8Bit() + "\"\nsleep 3\ntail -c +101 \""
                      + full.toLocal8Bit() + "\"");
    PathOverride path(tools.path(), false);
    const QByteArray written = writeImage(quadrants(), "eps");
    QFile expected(full);
    QVERIFY(expected.open(QIODevice::ReadOnly));
    // A copy that gave up during the pause would hold just the first 100 bytes.
    QCOMPARE(written, expected.readAll());
}

void EpsTest::loopingProgramIsStopped()
{
    qputenv("VEXO_EPS_TIME_LIMIT_MS", "1500");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("gs did not finish"));
    // The loop never ends by itself, so the time bound of 1.5 s is what stops it. The announced
    // warning tells this null image from one caused by some other failure.
    const QImage image = readImage(eps("0 0 10 10", "{ } loop"), "eps");
    // The variable is removed before the check, since a failed QVERIFY returns at once and would
    // leave the short bound for later slots.
    qunsetenv("VEXO_EPS_TIME_LIMIT_MS");
    QVERIFY(image.isNull());
}

void EpsTest::converterCeilings_data()
{
    QTest::addColumn<bool>("writing");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("allocationLimit");
    QTest::addColumn<QByteArray>("timeLimit");
    QTest::addColumn<QByteArray>("ceilings");
    // Two pixels take 8 bytes, rounded up to 1 MB. With 128 MB added that is 129 x 1024 = 132096,
    // as ulimit -v counts kilobytes. The 130 s are the default bound of 120 s plus 10.
    QTest::newRow("reading a small picture")
            << false << QSize(2, 1) << 256 << QByteArray() << QByteArray("132096 130");
    // 2048 x 1024 x 4 bytes are exactly 8 MB, so (8 + 128) x 1024 = 139264. The time is 7.5 + 10 =
    // 17.5 s, rounded up to 18.
    QTest::newRow("reading 8 MB, shorter time bound")
            << false << QSize(2048, 1024) << 256 << QByteArray("7500") << QByteArray("139264 18");
    // A limit of 0 turns Qt's own check off; the address-space ceiling must still be set, and to
    // the same figure.
    QTest::newRow("reading without an allocation limit")
            << false << QSize(2, 1) << 0 << QByteArray() << QByteArray("132096 130");
    QTest::newRow("writing a small picture")
            << true << QSize(2, 1) << 256 << QByteArray() << QByteArray("132096 130");
    QTest::newRow("writing 8 MB, shorter time bound")
            << true << QSize(2048, 1024) << 256 << QByteArray("7500") << QByteArray("139264 18");
}

// The converter runs with an address space of the picture's four bytes a
// pixel, in whole megabytes, plus 128 MB, and a CPU time of the wall-clock
// bound plus 10 s.
void EpsTest::converterCeilings()
{
    QFETCH(bool, writing);
    QFETCH(QSize, size);
    QFETCH(int, allocationLimit);
    QFETCH(QByteArray, timeLimit);
    QFETCH(QByteArray, ceilings);
    // A child process inherits its parent's limits, so a lower one on the test itself could appear
    // in the recorded figures.
    if (!unlimited(RLIMIT_AS) || !unlimited(RLIMIT_CPU))
        QSKIP("the test itself runs under resource limits");
    FakeTools tools;
    if (writing) {
        // The marker line gives the writer something to copy, because a converter without output
        // counts as failed.
        tools.add("pdftops", RecordCeilings + "echo '%!PS-Adobe-3.0 EPSF-3.0'");
    } else {
        // The fake writes a 2 x 1 picture whatever the box says, which is why the test below asks
        // for a non-null image and leaves its size alone.
        tools.add("gs",
                  RecordCeilings
                          + "cat > /dev/null\n"
                            "out=$(echo \"$1\" | sed 's/^-sOutputFile=//')\n"
                            "printf 'P6\\n2 1\\n255\\n\\377\\0\\0\\0\\377\\0' > \"$out\"");
    }
    PathOverride path(tools.path(), false);
    AllocationLimit limit(allocationLimit);
    if (!timeLimit.isEmpty())
        qputenv("VEXO_EPS_TIME_LIMIT_MS", timeLimit);
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(Qt::white);
    const QByteArray box =
            "0 0 " + QByteArray::number(size.width()) + ' ' + QByteArray::number(size.height());
    const bool done = writing ? !writeImage(picture, "eps").isEmpty()
                              : !readImage(eps(box, ""), "eps").isNull();
    qunsetenv("VEXO_EPS_TIME_LIMIT_MS");
    QVERIFY(done);
    QFile recorded(tools.filePath("ceilings"));
    QVERIFY(recorded.open(QIODevice::ReadOnly));
    // RecordCeilings writes next to the script, in the FakeTools directory; trimming drops the
    // line break that echo adds.
    QCOMPARE(recorded.readAll().trimmed(), ceilings);
}

// A program that allocates without end fails at the memory ceiling, long
// before the wall-clock bound (set far out here) would stop it. Should the
// ceiling ever be missing, a safety net in front of gs stops it at 2 GB and
// leaves a mark.
void EpsTest::allocatingProgramFails()
{
    if (!unlimited(RLIMIT_AS))
        QSKIP("the test itself runs under an address-space limit");
    FakeTools tools;
    const QString safetyNet = tools.filePath("safety-net-used");
    // 2097152 kilobytes are 2 GB. exec replaces the shell with the real gs, which keeps whatever
    // limits were in force.
    tools.add("gs",
              "if [ \"$(ulimit -v)\" = unlimited ]; then touch '" + safetyNet.toLocal8Bit()
                      + "'; ulimit -v 2097152; fi\nexec '" + externalTool("gs").toLocal8Bit()
                      + "' \"$@\"");
    PathOverride path(tools.path(), false);
    // Ten minutes, so a quick end cannot be the work of the time bound; the next line turns a
    // time-out warning into a failure.
    qputenv("VEXO_EPS_TIME_LIMIT_MS", "600000");
    QTest::failOnWarning(QRegularExpression("gs did not finish"));
    // Each pass allocates a 1 MB string and an array that refers to the previous one, so nothing
    // can be collected. The 10 x 10 box gives a ceiling of 1 + 128 = 129 MB, reached after fewer
    // than 130 passes.
    const QImage image = readImage(
            eps("0 0 10 10", "/chain null def { /chain [ chain 1048576 string ] def } loop"),
            "eps");
    qunsetenv("VEXO_EPS_TIME_LIMIT_MS");
    QVERIFY(image.isNull());
    // The mark exists only if gs was started without an address-space limit, in which case the
    // null image would prove nothing about the ceiling.
    QVERIFY(!QFile::exists(safetyNet));
}

QTEST_MAIN(EpsTest)
#include "tst_eps.moc"
