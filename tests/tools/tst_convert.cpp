// vexo-convert as a person runs it: every option, its error paths and exit
// codes in one table, then what --info and --json tell, and the man page.
//
// In the argument lists "@ex/" stands for the bundled samples, "@fix/" for the
// small fixtures made in initTestCase and "@tmp/" for the row's own folder.

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

// Runs the built vexo-convert program as a child process and checks its exit code, its two output
// streams and the files it leaves behind. Most of the work is one table: commandLine_data lists
// the rows, and commandLine expands the path prefixes, starts the program through run and compares
// the outcome. The other slots parse the help text, the JSON or the man page and compare them with
// each other or with the known fixture picture. The slots share the folder m_fixtures, which
// initTestCase must fill first, since nearly every later check reads pic.qoi from it.
class ConvertTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void commandLine_data();
    void commandLine();
    void jsonKeysAreTheDocumentedOnes();
    void infoAnswersFromTheHeader();
    void headerDelaysMatchDecodedDelays();
    void standardInputToStandardOutput();
    void manPageHasEveryOption();

private:
    // The exit code starts at -1 and stays there when the program does not start, crashes or runs
    // out of time. The table expects only 0, 1 and 2, so such a run cannot pass by accident.
    struct Run
    {
        int exitCode = -1;
        QString out;
        QString err;
    };
    // With the default empty input the child sees the end of its standard input at once, so a call
    // that reads from "-" does not wait for data.
    Run run(const QStringList &arguments, const QByteArray &input = QByteArray());
    QString expand(QString text, const QString &rowDir) const;

    // The folder lives as long as the test object and is deleted with it. Rows write to their own
    // folders instead, so that one row's output cannot satisfy or disturb another row.
    QTemporaryDir m_fixtures;
};

namespace {

// Looks for the plug-in's file by name in the build folder and does not load it. The result
// decides which fixtures and table rows exist, so a build without an optional codec still passes.
bool pluginBuilt(const char *key)
{
    return QFile::exists(QString::fromUtf8(VEXO_PLUGIN_DIR "/vexo_%1.so").arg(QLatin1String(key)));
}

// Creates the parent folders as needed and replaces an existing file. QVERIFY returns from this
// helper only: a failed open is recorded as a test failure, but the caller carries on with its
// next statement.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A file that cannot be opened gives the same empty array as an empty file. The PFM and JXL
// fixtures and the man page check all read through here.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

void ConvertTest::initTestCase()
{
    // A skip raised in initTestCase skips every test function of the class, which is wanted here
    // because the shared picture is a QOI file and the frame rows read an ANI sample.
    if (!pluginBuilt("qoi") || !pluginBuilt("ani"))
        QSKIP("the QOI and ANI plug-ins are not built");
    QVERIFY(m_fixtures.isValid());
    const QString dir = m_fixtures.path();
    // The width and height differ so that swapped sides would show. The largest channel values are
    // 11 * 20 = 220 and 7 * 30 = 210, so no channel wraps, and each pixel's colour tells its
    // place.
    QImage picture(12, 8, QImage::Format_ARGB32);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 12; ++x)
            picture.setPixel(x, y, qRgba(x * 20, y * 30, 90, 255));
    QVERIFY(picture.save(dir + "/pic.qoi", "qoi"));
    // The second pic.qoi has the same file name in another folder. The rows about output names
    // that collide need exactly this pair.
    QVERIFY(QDir().mkpath(dir + "/other"));
    QVERIFY(picture.save(dir + "/other/pic.qoi", "qoi"));
    // The save is tried in every build, but its failure counts only when the TGA plug-in was
    // built.
    QVERIFY(picture.save(dir + "/pic.tga", "tga") || !pluginBuilt("tga"));
    writeFile(dir + "/empty.qoi", QByteArray());
    writeFile(dir + "/garbage.qoi", "this is no picture at all, just words");
    writeFile(dir + "/a-file", "plain");
    // Keeps the first 60 bytes of a good sample. The format is still recognised while the pixels
    // are cut short, and that makes the plug-in report damage instead of the file being an unknown
    // format.
    if (pluginBuilt("pfm"))
        writeFile(dir + "/cut.pfm",
                  fileBytes(QString::fromUtf8(VEXO_SOURCE_DIR "/examples/sample.pfm")).left(60));
    if (pluginBuilt("jxl"))
        writeFile(dir + "/cut.jxl",
                  fileBytes(QString::fromUtf8(VEXO_SOURCE_DIR "/examples/sample.jxl")).left(300));
}

// Works on its own copy of the text and replaces each prefix wherever it stands, not just at the
// start. Expected messages such as "@fix/pic.qoi and @fix/other/pic.qoi would both be written to"
// can therefore hold several paths.
QString ConvertTest::expand(QString text, const QString &rowDir) const
{
    text.replace("@ex/", QString::fromUtf8(VEXO_SOURCE_DIR "/examples/"));
    text.replace("@fix/", m_fixtures.path() + '/');
    text.replace("@tmp/", rowDir + '/');
    return text;
}

// Starts the program, feeds it the input, waits for its end and only then collects both streams.
// It returns a Run with exit code -1 and empty texts when the start takes over 10 seconds or the
// work over 120 seconds.
ConvertTest::Run ConvertTest::run(const QStringList &arguments, const QByteArray &input)
{
    QProcess process;
    process.start(QString::fromUtf8(VEXO_CONVERT), arguments);
    Run result;
    if (!process.waitForStarted(10000))
        return result;
    process.write(input);
    // Closing the channel after the write signals the end of input. Without it a program that
    // reads standard input to its end would wait until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(120000))
        return result;
    // After a crash the value of exitCode() means nothing, so the exit status is checked first and
    // a crash becomes -1.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// `files` lists "path" (must exist), "path=WxH" (must exist with that size)
// or "!path" (must not exist).
void ConvertTest::commandLine_data()
{
    // The order of the columns must match the order of the values in every row below, and
    // commandLine fetches them by these names and types. An empty stdoutHas or stderrHas matches
    // any output, because every string contains the empty one.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stdoutHas");
    QTest::addColumn<QString>("stderrHas");
    QTest::addColumn<QString>("stderrLacks");
    QTest::addColumn<QStringList>("files");

    // Stands for a row that makes no claim about files. The rows that care about a refused output
    // name it with "!" instead.
    const QStringList none;
    // Listing and version
    QTest::newRow("version") << QStringList{ "--version" } << 0 << "vexo-convert 0.1 (Qt 6"
                             << ""
                             << "" << none;
    QTest::newRow("help documents the JSON keys and exit codes")
            << QStringList{ "--help" } << 0 << "bitsPerChannel"
            << ""
            << "" << none;
    // The spaces between the columns are part of the expected text, so this row and the next also
    // hold the layout of the list. A change of column width has to be made in both.
    QTest::newRow("list formats: ours and Qt's own, with MIME types")
            << QStringList{ "--list-formats" } << 0 << "qoi      rw          image/qoi"
            << ""
            << "" << none;
    QTest::newRow("list formats: read-only key")
            << QStringList{ "--list-formats" } << 0
            << "ani      r-          application/x-navi-animation"
            << ""
            << "" << none;
    // The text is compared as it is printed, so compact form and key order matter. A format that
    // comes from Qt itself has null as its plug-in.
    QTest::newRow("list formats as JSON")
            << QStringList{ "--list-formats", "--json" } << 0
            << R"({"key":"png","mimeType":"image/png","plugin":null,"read":true,"write":true})"
            << ""
            << "" << none;
    // Usage errors
    QTest::newRow("unknown option") << QStringList{ "--bogus" } << 2 << ""
                                    << "Unknown option 'bogus'"
                                    << "" << none;
    QTest::newRow("no input") << QStringList{} << 2 << ""
                              << "no input given"
                              << "" << none;
    // Without -o the command takes exactly one input and one output. The check on a.png shows that
    // the refusal comes before anything is written. Like the other usage errors here it exits with
    // 2, while trouble with a file exits with 1.
    QTest::newRow("three files without -o")
            << QStringList{ "@fix/pic.qoi", "@fix/pic.qoi", "@tmp/a.png" } << 2 << ""
            << "expected IN OUT"
            << "" << QStringList{ "!@tmp/a.png" };
    QTest::newRow("unknown key from the suffix")
            << QStringList{ "@fix/pic.qoi", "@tmp/a.foo" } << 2 << ""
            << "unknown format key 'foo'"
            << "" << none;
    QTest::newRow("unknown key lists the valid ones")
            << QStringList{ "--format", "nope", "@fix/pic.qoi", "@tmp/a.png" } << 2 << ""
            << "writable keys: "
            << "" << QStringList{ "!@tmp/a.png" };
    // An ANI file can be read but has no writer, which gives a message of its own, apart from the
    // one for a key that is unknown altogether.
    QTest::newRow("readable but not writable")
            << QStringList{ "@fix/pic.qoi", "@tmp/a.ani" } << 2 << ""
            << "format 'ani' can be read but not written"
            << "" << none;
    QTest::newRow("no suffix and no --format") << QStringList{ "@fix/pic.qoi", "@tmp/a" } << 2 << ""
                                               << "give --format KEY"
                                               << "" << none;
    QTest::newRow("quality above the range")
            << QStringList{ "--quality", "101", "@fix/pic.qoi", "@tmp/a.qoi" } << 2 << ""
            << "--quality must be a whole number from 0 to 100, not '101'"
            << "" << QStringList{ "!@tmp/a.qoi" };
    // The value starts with a dash, yet it must reach the range check as the value of --quality
    // and not be taken for an option. Together with 101 it covers both sides of the range 0 to
    // 100.
    QTest::newRow("quality below the range")
            << QStringList{ "--quality", "-1", "@fix/pic.qoi", "@tmp/a.qoi" } << 2 << ""
            << "from 0 to 100"
            << "" << none;
    QTest::newRow("quality not a number")
            << QStringList{ "--quality", "high", "@fix/pic.qoi", "@tmp/a.qoi" } << 2 << ""
            << "not 'high'"
            << "" << none;
    // Six frames written to one fixed name would replace each other, so the name has to carry a
    // place for the frame number.
    QTest::newRow("all frames without %d")
            << QStringList{ "--all-frames", "@ex/sample.ani", "@tmp/f.png" } << 2 << ""
            << "put %d in the output name"
            << "" << QStringList{ "!@tmp/f.png" };
    QTest::newRow("all frames to standard output")
            << QStringList{ "--all-frames", "--format", "png", "@ex/sample.ani", "-" } << 2 << ""
            << "cannot write to standard output"
            << "" << none;
    QTest::newRow("frame and all frames")
            << QStringList{ "--all-frames", "--frame", "1", "@ex/sample.ani", "@tmp/f-%d.png" } << 2
            << ""
            << "exclude each other"
            << "" << none;
    QTest::newRow("resize without a size")
            << QStringList{ "--resize", "10", "@fix/pic.qoi", "@tmp/a.png" } << 2 << ""
            << "--resize takes WxH"
            << "" << none;
    QTest::newRow("resize to nothing")
            << QStringList{ "--resize", "0x0", "@fix/pic.qoi", "@tmp/a.png" } << 2 << ""
            << "--resize takes WxH"
            << "" << none;
    QTest::newRow("max size zero")
            << QStringList{ "--max-size", "0", "@fix/pic.qoi", "@tmp/a.png" } << 2 << ""
            << "--max-size must be a whole number from 1"
            << "" << none;
    QTest::newRow("jobs zero") << QStringList{ "-j", "0", "-o", "@tmp/out", "@fix/pic.qoi" } << 2
                               << ""
                               << "--jobs must be a whole number from 1 to 256"
                               << "" << none;
    QTest::newRow("allocation limit not a number")
            << QStringList{ "--allocation-limit", "lots", "@fix/pic.qoi", "@tmp/a.png" } << 2 << ""
            << "--allocation-limit must be"
            << "" << none;
    QTest::newRow("decode without info") << QStringList{ "--decode", "@fix/pic.qoi" } << 2 << ""
                                         << "--decode goes with --info"
                                         << "" << none;
    QTest::newRow("json without info")
            << QStringList{ "--json", "@fix/pic.qoi", "@tmp/a.png" } << 2 << ""
            << "--json goes with"
            << "" << QStringList{ "!@tmp/a.png" };
    QTest::newRow("html without table")
            << QStringList{ "--html", "@tmp/x.html", "@fix/pic.qoi", "@tmp/a.png" } << 2 << ""
            << "--html goes with --table"
            << "" << none;
    QTest::newRow("standard input with -o") << QStringList{ "-o", "@tmp/out", "-" } << 2 << ""
                                            << "standard input needs an output name"
                                            << "" << none;
    // Both inputs lead to the same output name, and the run is refused before either is written.
    // Both candidate names, with and without the input's suffix, must be absent. Table mode treats
    // the same pair differently: see the last row.
    QTest::newRow("same name from two folders into one")
            << QStringList{ "-o", "@tmp/out", "@fix/pic.qoi", "@fix/other/pic.qoi" } << 2 << ""
            << "@fix/pic.qoi and @fix/other/pic.qoi would both be written to"
            << "" << QStringList{ "!@tmp/out/pic.qoi.png", "!@tmp/out/pic.png" };
    // Conversions
    QTest::newRow("qoi to png") << QStringList{ "@fix/pic.qoi", "@tmp/a.png" } << 0 << ""
                                << ""
                                << "" << QStringList{ "@tmp/a.png=12x8" };
    // The option wins over the suffix, so a.png receives QOI data. The size check then has to open
    // a picture whose content does not match its name.
    QTest::newRow("format overrides the suffix")
            << QStringList{ "--format", "qoi", "@fix/pic.qoi", "@tmp/a.png" } << 0 << ""
            << ""
            << "" << QStringList{ "@tmp/a.png=12x8" };
    QTest::newRow("quality in range")
            << QStringList{ "--quality", "0", "@fix/pic.qoi", "@tmp/a.qoi" } << 0 << ""
            << ""
            << "" << QStringList{ "@tmp/a.qoi=12x8" };
    QTest::newRow("resize exact") << QStringList{ "--resize", "30x5", "@fix/pic.qoi", "@tmp/a.png" }
                                  << 0 << ""
                                  << ""
                                  << "" << QStringList{ "@tmp/a.png=30x5" };
    // The fixture is 12 x 8, so a width of 24 gives a height of 24 * 8 / 12 = 16. The next row
    // goes the other way: a height of 4 gives a width of 4 * 12 / 8 = 6.
    QTest::newRow("resize width, height from the aspect")
            << QStringList{ "--resize", "24x", "@fix/pic.qoi", "@tmp/a.png" } << 0 << ""
            << ""
            << "" << QStringList{ "@tmp/a.png=24x16" };
    QTest::newRow("resize height, width from the aspect")
            << QStringList{ "--resize", "x4", "@fix/pic.qoi", "@tmp/a.png" } << 0 << ""
            << ""
            << "" << QStringList{ "@tmp/a.png=6x4" };
    // The limit applies to the longer side: 12 shrinks to 6, and 8 follows to 4. With a limit of
    // 600 in the next row the picture already fits and keeps its 12 x 8.
    QTest::newRow("max size shrinks")
            << QStringList{ "--max-size", "6", "@fix/pic.qoi", "@tmp/a.png" } << 0 << ""
            << ""
            << "" << QStringList{ "@tmp/a.png=6x4" };
    QTest::newRow("max size never enlarges")
            << QStringList{ "--max-size", "600", "@fix/pic.qoi", "@tmp/a.png" } << 0 << ""
            << ""
            << "" << QStringList{ "@tmp/a.png=12x8" };
    // Frames are numbered from 0, so the six frames of the sample give f-0 to f-5. The missing f-6
    // proves that the program stops at the last frame.
    QTest::newRow("all frames") << QStringList{ "--all-frames", "@ex/sample.ani", "@tmp/f-%d.png" }
                                << 0 << ""
                                << ""
                                << ""
                                << QStringList{ "@tmp/f-0.png=32x32", "@tmp/f-5.png=32x32",
                                                "!@tmp/f-6.png" };
    QTest::newRow("frame option") << QStringList{ "--frame", "5", "@ex/sample.ani", "@tmp/f.png" }
                                  << 0 << ""
                                  << ""
                                  << "" << QStringList{ "@tmp/f.png=32x32" };
    QTest::newRow("frame in the name")
            << QStringList{ "@ex/sample.ani[2]", "@tmp/f.png" } << 0 << ""
            << ""
            << "" << QStringList{ "@tmp/f.png=32x32" };
    // Index 6 is the first one past the end of six frames. The count is known only after the file
    // was opened, so this is an input error with exit code 1 and not a usage error.
    QTest::newRow("frame past the end")
            << QStringList{ "@ex/sample.ani[6]", "@tmp/f.png" } << 1 << ""
            << "has 6 frame(s), so there is no frame 6"
            << "" << QStringList{ "!@tmp/f.png" };
    QTest::newRow("frame option past the end")
            << QStringList{ "--frame", "40", "@fix/pic.qoi", "@tmp/f.png" } << 1 << ""
            << "no frame 40"
            << "" << QStringList{ "!@tmp/f.png" };
    // Both inputs share the base name pic, so the input's suffix stays in the output name:
    // pic.qoi.png and pic.tga.png. The single input of the next row becomes plain pic.qoi.
    QTest::newRow("inputs differing in suffix get distinct names")
            << QStringList{ "-o", "@tmp/out", "@fix/pic.qoi", "@fix/pic.tga" } << 0 << ""
            << "2 converted, 0 failed"
            << "" << QStringList{ "@tmp/out/pic.qoi.png=12x8", "@tmp/out/pic.tga.png=12x8" };
    // A single input prints no summary, which is why the word "converted" must not appear on the
    // error stream.
    QTest::newRow("-o writes NAME.KEY")
            << QStringList{ "-o", "@tmp/out", "--format", "qoi", "@fix/pic.qoi" } << 0 << ""
            << ""
            << "converted" << QStringList{ "@tmp/out/pic.qoi=12x8" };
    // One bad input must not stop the others: both good files exist, and the exit code is still 1.
    // The frame index goes into the name as pic.qoi-0.png, which keeps the two inputs called
    // pic.qoi apart.
    QTest::newRow("parallel batch with a failure")
            << QStringList{ "-j",
                            "3",
                            "-o",
                            "@tmp/out",
                            "@fix/pic.qoi",
                            "@fix/garbage.qoi",
                            "@fix/other/pic.qoi[0]" }
            << 1 << ""
            << "2 converted, 1 failed"
            << "" << QStringList{ "@tmp/out/pic.qoi-0.png=12x8", "@tmp/out/pic.qoi.png=12x8" };
    // The upper-case suffix also shows that the key is taken from the file name without regard to
    // case.
    if (pluginBuilt("eps"))
        QTest::newRow("eps output, through a GUI application")
                << QStringList{ "@fix/pic.qoi", "@tmp/a.EPS" } << 0 << ""
                << ""
                << "" << QStringList{ "@tmp/a.EPS=12x8" };
    // Input errors
    QTest::newRow("missing input") << QStringList{ "@fix/none.qoi", "@tmp/a.png" } << 1 << ""
                                   << "none.qoi: no such file"
                                   << "" << QStringList{ "!@tmp/a.png" };
    QTest::newRow("directory input") << QStringList{ "@fix/other", "@tmp/a.png" } << 1 << ""
                                     << "is a directory"
                                     << "" << none;
    QTest::newRow("empty input") << QStringList{ "@fix/empty.qoi", "@tmp/a.png" } << 1 << ""
                                 << "empty.qoi: is empty (0 bytes)"
                                 << "" << none;
    QTest::newRow("not a picture") << QStringList{ "@fix/garbage.qoi", "@tmp/a.png" } << 1 << ""
                                   << "unknown picture format"
                                   << "" << none;
    QTest::newRow("output folder missing")
            << QStringList{ "@fix/pic.qoi", "@tmp/no/such/a.png" } << 1 << ""
            << "@tmp/no/such/a.png: "
            << "" << none;
    if (pluginBuilt("pfm")) {
        // This row and the next use the same damaged file. The tool's own short message must
        // appear in the first, without the plug-in's logging category, and the category must
        // appear once --verbose is given.
        QTest::newRow("plug-in messages stay quiet")
                << QStringList{ "@fix/cut.pfm", "@tmp/a.png" } << 1 << ""
                << "cut.pfm: damaged"
                << "tova." << none;
        QTest::newRow("plug-in messages with -v")
                << QStringList{ "--verbose", "@fix/cut.pfm", "@tmp/a.png" } << 1 << ""
                << "tova.imageformats.plugins.pfm: "
                << "" << none;
    }
    if (pluginBuilt("jxl")) {
        QTest::newRow("codec library messages stay quiet")
                << QStringList{ "@fix/cut.jxl", "@tmp/a.png" } << 1 << ""
                << "cut.jxl: "
                << "decode.cc" << none;
        QTest::newRow("codec library messages with -v")
                << QStringList{ "-v", "@fix/cut.jxl", "@tmp/a.png" } << 1 << ""
                << "decode.cc"
                << "" << none;
    }
    // Info
    QTest::newRow("info") << QStringList{ "--info", "@fix/pic.qoi" } << 0
                          << "pixels:        8-bit, 4 channels, alpha"
                          << ""
                          << "" << none;
    // The facts of the good file still go to standard output although the second input fails, and
    // the failure decides the exit code.
    QTest::newRow("info of a missing file")
            << QStringList{ "--info", "@fix/pic.qoi", "@fix/none.qoi" } << 1 << "file size:     "
            << "none.qoi: no such file"
            << "" << none;
    // With --json the error is part of the object on standard output. The expected text leaves out
    // the closing quote, so the message may go on after these words.
    QTest::newRow("info json of a failure") << QStringList{ "--info", "--json", "@fix/garbage.qoi" }
                                            << 1 << R"("error":"unknown picture format)"
                                            << ""
                                            << "" << none;
    // Table
    QTest::newRow("table into a folder that cannot be made")
            << QStringList{ "--table", "-o", "@fix/a-file/out", "@fix/pic.qoi" } << 1 << ""
            << "cannot create or write"
            << "" << none;
    // Equal names are numbered in table mode instead of being refused: the second pic.qoi becomes
    // pic.qoi-2.png. The failed input gets a line in the table, the page is still written, and the
    // exit code is 1.
    QTest::newRow("table with a page")
            << QStringList{ "--table",
                            "-o",
                            "@tmp/out",
                            "--html",
                            "@tmp/out/index.html",
                            "@fix/pic.qoi",
                            "@fix/other/pic.qoi",
                            "@fix/garbage.qoi" }
            << 1 << "garbage.qoi                  failed: unknown picture format"
            << ""
            << ""
            << QStringList{ "@tmp/out/index.html", "@tmp/out/pic.qoi.png=12x8",
                            "@tmp/out/pic.qoi-2.png=12x8" };
}

void ConvertTest::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, stdoutHas);
    QFETCH(QString, stderrHas);
    QFETCH(QString, stderrLacks);
    QFETCH(QStringList, files);

    // Each row gets a fresh folder that is deleted when the row ends, so "must not exist" starts
    // from an empty place.
    QTemporaryDir rowDir;
    for (QString &argument : arguments)
        argument = expand(argument, rowDir.path());
    const Run result = run(arguments);
    // QCOMPARE leaves the function on a mismatch, so both streams are printed before it. Otherwise
    // a wrong exit code would come without the program's own explanation.
    if (result.exitCode != exitCode)
        qWarning().noquote() << "stdout:" << result.out << "\nstderr:" << result.err;
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.out.contains(expand(stdoutHas, rowDir.path())), qPrintable(result.out));
    QVERIFY2(result.err.contains(expand(stderrHas, rowDir.path())), qPrintable(result.err));
    // The guard is needed because every text contains the empty string, so an empty column would
    // fail each row.
    if (!stderrLacks.isEmpty())
        QVERIFY2(!result.err.contains(stderrLacks), qPrintable(result.err));
    for (const QString &file : files) {
        const QString spec = expand(file, rowDir.path());
        if (spec.startsWith('!')) {
            QVERIFY2(!QFile::exists(spec.mid(1)), qPrintable(spec));
            continue;
        }
        const QStringList parts = spec.split('=');
        QVERIFY2(QFile::exists(parts[0]), qPrintable(parts[0]));
        if (parts.size() == 2) {
            // A file that cannot be read as a picture gives a null image of 0x0, which fails the
            // comparison with the expected size.
            const QImage image(parts[0]);
            QCOMPARE(QStringLiteral("%1x%2").arg(image.width()).arg(image.height()), parts[1]);
        }
    }
}

// Takes the key names from the help text and compares them with the keys of real output. A key
// added to only one of the two places fails here.
void ConvertTest::jsonKeysAreTheDocumentedOnes()
{
    const Run help = run({ "--help" });
    QStringList documented;
    // Matches a help line with one key or with two parted by a comma, indented by two spaces and
    // followed by at least two. A line of the form "  width, height   text" gives both names.
    const QRegularExpression keyLine(QStringLiteral("^  ([a-zA-Z]+)(?:, ([a-zA-Z]+))? {2,}"),
                                     QRegularExpression::MultilineOption);
    const int start = help.out.indexOf("JSON keys");
    const int end = help.out.indexOf("Exit status");
    // indexOf returns -1 for a heading that is not found, so this stops the test before the
    // section between the two headings is cut out.
    QVERIFY(start > 0 && end > start);
    for (auto match = keyLine.globalMatch(help.out.mid(start, end - start)); match.hasNext();) {
        const QRegularExpressionMatch m = match.next();
        documented << m.captured(1);
        if (!m.captured(2).isEmpty())
            documented << m.captured(2);
    }
    // A plain file, a decoded animation and a missing file must all give the same set of keys. A
    // fact that is not known is therefore present as null and not left out.
    for (const QStringList &arguments :
         { QStringList{ "--info", "--json", expand("@fix/pic.qoi", {}) },
           QStringList{ "--info", "--json", "--decode", expand("@ex/sample.ani", {}) },
           QStringList{ "--info", "--json", expand("@fix/none.qoi", {}) } }) {
        const Run info = run(arguments);
        const QJsonObject object = QJsonDocument::fromJson(info.out.toUtf8()).object();
        QStringList keys = object.keys();
        keys.sort();
        QStringList expected = documented;
        // The help lists its keys in reading order, so both lists are sorted before they are
        // compared. A key documented twice would also fail, since lists and not sets are compared.
        expected.sort();
        QCOMPARE(keys, expected);
    }
}

// A QOI header holds size and channels: no pixels are decoded for --info.
void ConvertTest::infoAnswersFromTheHeader()
{
    const Run header = run({ "--info", "--json", expand("@fix/pic.qoi", {}) });
    const QJsonObject facts = QJsonDocument::fromJson(header.out.toUtf8()).object();
    // The default of true makes a missing key fail, where a plain toBool() would quietly give the
    // expected false.
    QCOMPARE(facts.value("decoded").toBool(true), false);
    QCOMPARE(facts.value("width").toInt(), 12);
    QCOMPARE(facts.value("height").toInt(), 8);
    QCOMPARE(facts.value("channels").toInt(), 4);
    QCOMPARE(facts.value("bitsPerChannel").toInt(), 8);
    QCOMPARE(facts.value("alpha").toBool(), true);
    QCOMPARE(facts.value("fileSize").toInt(), int(QFileInfo(expand("@fix/pic.qoi", {})).size()));
    // A key that is absent gives an undefined value, for which isNull() is false. This therefore
    // asks for the key to be there with an explicit null.
    QVERIFY(facts.value("colorSpace").isNull());
    QVERIFY(facts.value("decodeMs").isNull());

    const Run decoded = run({ "--info", "--json", "--decode", expand("@fix/pic.qoi", {}) });
    const QJsonObject full = QJsonDocument::fromJson(decoded.out.toUtf8()).object();
    QCOMPARE(full.value("decoded").toBool(), true);
    // Null or a missing key turns into -1 and fails, while a decode too quick to measure may still
    // report 0.
    QVERIFY(full.value("decodeMs").toDouble(-1) >= 0);
    QVERIFY(!full.value("colorSpace").toString().isEmpty());
}

// Reads the same animation twice, once from its header alone and once with all frames decoded, and
// expects the same timing from both ways.
void ConvertTest::headerDelaysMatchDecodedDelays()
{
    const QString ani = expand("@ex/sample.ani", {});
    const QJsonObject header =
            QJsonDocument::fromJson(run({ "--info", "--json", ani }).out.toUtf8()).object();
    const QJsonObject decoded =
            QJsonDocument::fromJson(run({ "--info", "--json", "--decode", ani }).out.toUtf8())
                    .object();
    // The fixed count of six comes first, because two empty delay lists would be equal as well and
    // prove nothing.
    QCOMPARE(decoded.value("frames").toInt(), 6);
    QCOMPARE(decoded.value("delays").toArray().size(), 6);
    QCOMPARE(header.value("delays"), decoded.value("delays"));
    QCOMPARE(header.value("loopCount"), decoded.value("loopCount"));
}

void ConvertTest::standardInputToStandardOutput()
{
    QProcess process;
    // Uses a process of its own instead of run, which turns the output into text. A PNG passed
    // through a UTF-8 conversion would not survive it.
    process.start(QString::fromUtf8(VEXO_CONVERT), { "--format", "png", "-", "-" });
    QVERIFY(process.waitForStarted());
    process.write(fileBytes(expand("@fix/pic.qoi", {})));
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
    const QImage image = QImage::fromData(process.readAllStandardOutput(), "png");
    QCOMPARE(image.size(), QSize(12, 8));
    // The fixture's rule gives 3 * 20 = 60, 2 * 30 = 60 and 90 for this place, so the pixels and
    // not only the size came through.
    QCOMPARE(image.pixel(3, 2), qRgba(60, 60, 90, 255));

    // run closes the channel without writing anything here. The fixture folder stands in for the
    // row folder that "@tmp/" needs.
    const Run empty = run({ "-", expand("@tmp/a.png", m_fixtures.path()) });
    QCOMPARE(empty.exitCode, 1);
    QVERIFY2(empty.err.contains("standard input is empty"), qPrintable(empty.err));
}

void ConvertTest::manPageHasEveryOption()
{
    const QString page = QString::fromUtf8(fileBytes(QString::fromUtf8(VEXO_CONVERT_MAN)));
    QVERIFY(page.startsWith(".TH VEXO-CONVERT 1"));
    const Run help = run({ "--help" });
    // Matches a help line for an option with or without its short form, such as "  -j, --jobs",
    // and captures the long name without its dashes.
    const QRegularExpression option(QStringLiteral("^  (?:-\\w, )?--([a-z-]+)"),
                                    QRegularExpression::MultilineOption);
    int options = 0;
    for (auto match = option.globalMatch(help.out); match.hasNext(); ++options) {
        const QString name = match.next().captured(1);
        // The man page source writes each dash as a backslash and a dash, so all-frames is looked
        // up as \-\-all\-frames.
        QVERIFY2(page.contains("\\-\\-" + QString(name).replace('-', "\\-")), qPrintable(name));
    }
    // If the help layout changed and the pattern matched nothing, the loop would pass without
    // checking anything. The minimum count rules that out.
    QVERIFY(options > 15);
}

// Runs with a QCoreApplication, so the test needs no display. QImage works without a GUI
// application.
QTEST_GUILESS_MAIN(ConvertTest)
#include "tst_convert.moc"
