// vexo-thumbnail on every bundled sample, and on a hostile header.

#include "testsupport.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

using namespace testsupport;

class ThumbnailTest : public QObject
{
    Q_OBJECT

private slots:
    void samples_data();
    void samples();
    void hostileHeaderFailsQuickly();
};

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
    const QString key = QFileInfo(file).suffix();
    if (!QFile::exists(QString::fromUtf8(VEXO_PLUGIN_DIR "/vexo_%1.so").arg(key)))
        QSKIP("plug-in not built");
    QTemporaryDir dir;
    const QString output = dir.filePath("thumbnail.png");
    QProcess thumbnailer;
    thumbnailer.start(QString::fromUtf8(VEXO_THUMBNAILER), {"-s", "48", file, output});
    QVERIFY(thumbnailer.waitForFinished(60000));
    QCOMPARE(thumbnailer.exitCode(), 0);

    const QImage thumbnail(output, "png");
    QVERIFY(!thumbnail.isNull());
    QVERIFY(std::max(thumbnail.width(), thumbnail.height()) <= 48);
    QCOMPARE(thumbnail.text("Thumb::URI"), QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath()).toString());
    QCOMPARE(thumbnail.text("Thumb::MTime").toLongLong(), QFileInfo(file).lastModified().toSecsSinceEpoch());
    const QSize original(thumbnail.text("Thumb::Image::Width").toInt(), thumbnail.text("Thumb::Image::Height").toInt());
    QCOMPARE(thumbnail.size(), original.width() <= 48 && original.height() <= 48
                                   ? original
                                   : original.scaled(48, 48, Qt::KeepAspectRatio));
}

// A QOI header declaring 300000 x 300000 pixels must not make the thumbnailer allocate them.
void ThumbnailTest::hostileHeaderFailsQuickly()
{
    QTemporaryDir dir;
    QFile hostile(dir.filePath("huge.qoi"));
    QVERIFY(hostile.open(QIODevice::WriteOnly));
    hostile.write(QByteArray::fromHex("716f6966000493e0000493e00400") + QByteArray(64, '\0'));
    hostile.close();
    QProcess thumbnailer;
    thumbnailer.start(QString::fromUtf8(VEXO_THUMBNAILER), {"-s", "64", hostile.fileName(), dir.filePath("t.png")});
    QVERIFY(thumbnailer.waitForFinished(60000));
    QCOMPARE(thumbnailer.exitCode(), 1);
    QVERIFY(!QFile::exists(dir.filePath("t.png")));
}

QTEST_GUILESS_MAIN(ThumbnailTest)
#include "tst_thumbnail.moc"
