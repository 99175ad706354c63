// vexo-thumbnail on every bundled sample, and on a hostile header; its
// pictures are the ones QImageReader delivers (first frame, turned as the
// file says), its usage errors, and the folders it leaves behind.

#include "testsupport.h"

#include <QDir>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

using namespace testsupport;

// Apart from the man page check, each test starts the thumbnailer as a separate process and judges
// it from outside, by its exit code, its standard error and the files it leaves. The data
// functions write their pictures into one shared folder and hand only paths to the test functions.
class ThumbnailTest : public QObject
{
    Q_OBJECT

private slots:
    void samples_data();
    void samples();
    void hostileHeaderFailsQuickly();
    void sameAsQImageReader_data();
    void sameAsQImageReader();
    void errors_data();
    void errors();
    void leavesNoRuntimeFolder();
    void manPageIsTheHelpText();
    void replacesAnEarlierThumbnailPrivately();

private:
    // Lives as long as the test object, because the rows hold paths to files that are opened after
    // the data function has returned. errors() expects out.png never to appear here, so no other
    // test may use that name.
    QTemporaryDir m_fixtures;
};

namespace {

struct Run
{
    // Stays -1 when the program could not be started, crashed or ran longer than the time allowed,
    // so no expected exit code matches by accident.
    int exitCode = -1;
    QString err;
};

Run runThumbnailer(
        const QStringList &arguments,
        const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess thumbnailer;
    thumbnailer.setProcessEnvironment(environment);
    thumbnailer.start(QString::fromUtf8(VEXO_THUMBNAILER), arguments);
    Run run;
    // The exit code of a crashed process means nothing, hence the check for a normal exit.
    // Standard error is collected in every case, so a failing test can show it.
    if (thumbnailer.waitForFinished(60000) && thumbnailer.exitStatus() == QProcess::NormalExit)
        run.exitCode = thumbnailer.exitCode();
    run.err = QString::fromUtf8(thumbnailer.readAllStandardError());
    return run;
}

// A 3 x 2 Radiance picture stored along `axes` ("-Y 2 +X 3" is the usual
// top-down order), every pixel different.
QByteArray radiancePicture(const QByteArray &axes)
{
    // The empty line ends the header, and the line after it gives the axes and the size.
    QByteArray bytes = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n" + axes + "\n";
    for (int i = 0; i < 6; ++i) {
        // Three mantissas and a shared exponent. The first pixel is 40, 200, 5 and the last 190,
        // 75, 55; the exponent 128 keeps every channel between 0 and 1. Scan lines this short are
        // stored flat, without run lengths.
        const char pixel[] = { char(40 + i * 30), char(200 - i * 25), char(i * 10 + 5), char(128) };
        bytes += QByteArray(pixel, 4);
    }
    return bytes;
}

bool pluginBuilt(const QString &key)
{
    return QFile::exists(QString::fromUtf8(VEXO_PLUGIN_DIR "/vexo_%1.so").arg(key));
}

} // namespace

void ThumbnailTest::samples_data()
{
    QTest::addColumn<QString>("file");
    const QDir examples(QString::fromUtf8(VEXO_SOURCE_DIR "/examples"));
    for (const QString &name : examples.entryList(QDir::Files))
        QTest::newRow(qPrintable(name)) << examples.filePath(name);
}

void ThumbnailTest::samples()
{
    QFETCH(QString, file);
    // The plug-ins are named after the file suffix, so sample.qoi needs vexo_qoi.so.
    const QString key = QFileInfo(file).suffix();
    if (!QFile::exists(QString::fromUtf8(VEXO_PLUGIN_DIR "/vexo_%1.so").arg(key)))
        QSKIP("plug-in not built");
    QTemporaryDir dir;
    const QString output = dir.filePath("thumbnail.png");
    QProcess thumbnailer;
    thumbnailer.start(QString::fromUtf8(VEXO_THUMBNAILER), { "-s", "48", file, output });
    QVERIFY(thumbnailer.waitForFinished(60000));
    QCOMPARE(thumbnailer.exitCode(), 0);

    const QImage thumbnail(output, "png");
    QVERIFY(!thumbnail.isNull());
    QVERIFY(std::max(thumbnail.width(), thumbnail.height()) <= 48);
    // File managers compare the address and the modification time stored in a thumbnail with the
    // file to see whether it is still current.
    QCOMPARE(thumbnail.text("Thumb::URI"),
             QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath()).toString());
    QCOMPARE(thumbnail.text("Thumb::MTime").toLongLong(),
             QFileInfo(file).lastModified().toSecsSinceEpoch());
    // A missing text key reads as 0, and a size of 0 x 0 cannot equal that of the thumbnail, so
    // the comparison below also catches absent keys.
    const QSize original(thumbnail.text("Thumb::Image::Width").toInt(),
                         thumbnail.text("Thumb::Image::Height").toInt());
    // A picture that already fits is not enlarged. Otherwise the longest side becomes 48: 96 x 64
    // turns into 48 x 32.
    QCOMPARE(thumbnail.size(),
             original.width() <= 48 && original.height() <= 48
                     ? original
                     : original.scaled(48, 48, Qt::KeepAspectRatio));
}

// A QOI header declaring 300000 x 300000 pixels must not make the thumbnailer allocate them.
void ThumbnailTest::hostileHeaderFailsQuickly()
{
    QTemporaryDir dir;
    QFile hostile(dir.filePath("huge.qoi"));
    QVERIFY(hostile.open(QIODevice::WriteOnly));
    // At four bytes a pixel the declared size comes to 360 GB, while only 64 bytes follow the
    // header.
    hostile.write(QByteArray::fromHex("716f6966000493e0000493e00400") + QByteArray(64, '\0'));
    hostile.close();
    QProcess thumbnailer;
    thumbnailer.start(QString::fromUtf8(VEXO_THUMBNAILER),
                      { "-s", "64", hostile.fileName(), dir.filePath("t.png") });
    QVERIFY(thumbnailer.waitForFinished(60000));
    // Exit code 1 is for files that cannot be read or written; errors_data() expects 2 for a bad
    // command line.
    QCOMPARE(thumbnailer.exitCode(), 1);
    QVERIFY(!QFile::exists(dir.filePath("t.png")));
}

void ThumbnailTest::sameAsQImageReader_data()
{
    QTest::addColumn<QString>("file");
    const QDir examples(QString::fromUtf8(VEXO_SOURCE_DIR "/examples"));
    for (const QString &name : examples.entryList(QDir::Files)) {
        if (pluginBuilt(QFileInfo(name).suffix()))
            QTest::newRow(qPrintable(name)) << examples.filePath(name);
    }
    const QString dir = m_fixtures.path();
    if (pluginBuilt("hdr")) {
        // The first axis counts the scan lines and the second the pixels in each. The forms
        // starting with X therefore store three lines of two pixels, and six pixels fill the file
        // either way.
        for (const char *axes :
             { "-Y 2 +X 3", "+Y 2 +X 3", "-Y 2 -X 3", "-X 3 +Y 2", "+X 3 -Y 2", "+X 3 +Y 2" }) {
            const QString file = dir + QStringLiteral("/turned %1.hdr").arg(QLatin1String(axes));
            QFile picture(file);
            QVERIFY(picture.open(QIODevice::WriteOnly));
            picture.write(radiancePicture(axes));
            QTest::newRow(qPrintable(QStringLiteral("hdr stored %1").arg(QLatin1String(axes))))
                    << file;
        }
    }
    QImage picture(10, 6, QImage::Format_ARGB32);
    // Half-transparent with one opaque pixel off the centre, so that lost alpha as well as a
    // mirrored or turned picture would show.
    picture.fill(qRgba(10, 200, 30, 128));
    picture.setPixel(2, 1, qRgba(250, 0, 0, 255));
    QVERIFY(picture.save(dir + "/qt-own.png", "png"));
    QTest::newRow("a format of Qt's own") << dir + "/qt-own.png";
    if (pluginBuilt("qoi")) {
        // The content is QOI although the name says TGA, so the thumbnailer has to settle on the
        // same format as QImageReader.
        QVERIFY(picture.save(dir + "/misnamed.tga", "qoi"));
        QTest::newRow("QOI content under a TGA name") << dir + "/misnamed.tga";
    }
}

// Large enough not to scale: the thumbnail holds the reader's own pixels.
void ThumbnailTest::sameAsQImageReader()
{
    QFETCH(QString, file);
    QTemporaryDir dir;
    const QString output = dir.filePath("thumbnail.png");
    // 4096 is the largest size the program accepts.
    const Run run = runThumbnailer({ "-s", "4096", file, output });
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));

    QImageReader reader(file);
    // QImageReader ignores the stored orientation unless told otherwise, while the thumbnail is
    // expected to be turned already.
    reader.setAutoTransform(true);
    QImage expected = reader.read();
    QVERIFY(!expected.isNull());
    // Pictures deeper than 32 bits and indexed ones are brought to 8 bits a channel before the
    // comparison with the PNG. Alpha is kept only where the picture has it.
    if (expected.depth() > 32 || expected.format() == QImage::Format_Indexed8)
        expected = expected.convertToFormat(expected.hasAlphaChannel() ? QImage::Format_ARGB32
                                                                       : QImage::Format_RGB32);
    QVERIFY(sameArgbPixels(QImage(output, "png"), expected));
}

void ThumbnailTest::errors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    const QString sample = QString::fromUtf8(VEXO_SOURCE_DIR "/examples/sample.qoi");
    const QString output = m_fixtures.path() + "/out.png";
    const QString sizeMessage =
            "-s takes the thumbnail's longest side in pixels, from 1 to 4096, not '%1'";
    // 0 and 4097 lie just outside the accepted range. The empty string must be refused too, and
    // the message then shows a pair of quotes with nothing between them.
    for (const char *size : { "0", "-5", "abc", "4097", "" })
        QTest::newRow(qPrintable(QStringLiteral("size '%1'").arg(QLatin1String(size))))
                << QStringList{ "-s", size, sample, output } << 2
                << sizeMessage.arg(QLatin1String(size));
    // Mistakes on the command line end with 2, trouble with the files themselves with 1.
    QTest::newRow("no files") << QStringList{ "-s", "64" } << 2 << "expected INPUT OUTPUT";
    QTest::newRow("unknown option")
            << QStringList{ "--colour", sample, output } << 2 << "Unknown option 'colour'";
    // The message has to name the file in front of the reason.
    QTest::newRow("missing input")
            << QStringList{ m_fixtures.path() + "/none.qoi", output } << 1 << "none.qoi: ";
    QTest::newRow("output folder missing")
            << QStringList{ sample, m_fixtures.path() + "/no/such/t.png" } << 1
            << "cannot write the thumbnail";
}

void ThumbnailTest::errors()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    const Run run = runThumbnailer(arguments);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    QVERIFY(!QFile::exists(m_fixtures.path() + "/out.png"));
}

// Without XDG_RUNTIME_DIR a GUI application makes a runtime-USER folder in
// the temporary directory; a thumbnailer run in a sandbox must not.
void ThumbnailTest::leavesNoRuntimeFolder()
{
    // Starts out empty, so whatever the program leaves in its temporary directory shows up in the
    // listing. The changed environment goes to the child process only.
    QTemporaryDir temporary;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("XDG_RUNTIME_DIR");
    environment.insert("TMPDIR", temporary.path());
    // Kept outside the watched directory, where the thumbnail itself would count as something left
    // behind.
    const QString output = m_fixtures.path() + "/runtime-check.png";
    const Run run = runThumbnailer(
            { QString::fromUtf8(VEXO_SOURCE_DIR "/examples/sample.qoi"), output }, environment);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(QDir(temporary.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList());
}

void ThumbnailTest::manPageIsTheHelpText()
{
    QFile page(QString::fromUtf8(VEXO_THUMBNAIL_MAN));
    QVERIFY(page.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(page.readAll());
    QVERIFY(text.startsWith(".TH VEXO-THUMBNAIL 1"));
    // In roff a hyphen is written as a backslash and a minus sign, and the C++ literal doubles
    // each backslash.
    QVERIFY(text.contains("\\fB\\-s, \\-\\-size\\fR \\fISIZE\\fR"));
    QVERIFY(text.contains("Longest side of the thumbnail, 1 to 4096 (default: 256)."));
    QVERIFY(text.contains(".B vexo\\-thumbnail [\\-s SIZE] INPUT OUTPUT"));
}

// Thumbnails are private to their user (mode 0600); the new one takes the
// old one's place in one rename, leaving no temporary file behind.
void ThumbnailTest::replacesAnEarlierThumbnailPrivately()
{
    QTemporaryDir dir;
    const QString output = dir.filePath("thumbnail.png");
    // The old file is no picture and gets the default permissions. Writing into it in place would
    // keep those, so the mode checked below has to come from a new file.
    QFile earlier(output);
    QVERIFY(earlier.open(QIODevice::WriteOnly));
    earlier.write("an older thumbnail");
    earlier.close();
    const Run run = runThumbnailer(
            { "-s", "16", QString::fromUtf8(VEXO_SOURCE_DIR "/examples/sample.qoi"), output });
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    // 96 x 64 scaled into 16 x 16 gives 16 x 10, since 16 * 64 / 96 is cut to a whole number.
    QCOMPARE(QImage(output, "png").size(), QSize(96, 64).scaled(16, 16, Qt::KeepAspectRatio));
    const QFileDevice::Permissions owner = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    const QFileDevice::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup
            | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    // The mask drops the extra bits with which Qt reports the rights of the current user, leaving
    // owner, group and others.
    QCOMPARE(QFile::permissions(output) & (owner | others), QFile::ReadOwner | QFile::WriteOwner);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{ "thumbnail.png" });
}

QTEST_GUILESS_MAIN(ThumbnailTest)
#include "tst_thumbnail.moc"
