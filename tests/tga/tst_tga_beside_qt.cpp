// Our TGA reader beside Qt's own TGA plug-in (Debian package
// qt6-image-formats-plugins), both claiming the key "tga".
//
// Qt's plug-in loader walks its library paths in order and each directory
// in the order the file system lists it; the first library to claim a key
// keeps it, and a library whose keys are all taken already is dropped, so
// not even format detection by content reaches it. In one directory the
// winner is therefore whichever file the file system lists first; a
// directory of our own ahead of Qt's decides for us whatever either
// directory's order. Each case runs in a fresh process (tga_plugin_probe),
// since a process keeps the plug-ins it has loaded.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLibraryInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString OursName = QStringLiteral("vexo_tga.so");
const QString QtsName = QStringLiteral("libqtga.so");

QString qtTgaPlugin()
{
    return QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/imageformats/")
            + QtsName;
}

QString ourTgaPlugin()
{
    return QString::fromUtf8(VEXO_PLUGIN_DIR "/") + OursName;
}

// A scratch directory where the creation order of files shows in the
// listing (a memory file system lists them by it), when there is one.
QString scratchBase()
{
    return QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm")
                                                     : QDir::tempPath();
}

// Copies the plug-ins into root/imageformats in the given order.
bool placePlugins(const QString &root, const QStringList &sources)
{
    if (!QDir().mkpath(root + QStringLiteral("/imageformats")))
        return false;
    for (const QString &source : sources) {
        if (!QFile::copy(source,
                         root + QStringLiteral("/imageformats/") + QFileInfo(source).fileName()))
            return false;
    }
    return true;
}

// The TGA plug-in that a directory listing names first: the one Qt's loader
// meets first.
QString firstListed(const QString &root)
{
    QDirIterator it(root + QStringLiteral("/imageformats"), QDir::Files);
    while (it.hasNext()) {
        const QString name = QFileInfo(it.next()).fileName();
        if (name == OursName || name == QtsName)
            return name;
    }
    return {};
}

struct ProbeResult
{
    bool readOk = false;
    QStringList used;
};

ProbeResult probe(const QStringList &libraryPaths)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_PLUGIN_PATH"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QString::fromUtf8(VEXO_TGA_PROBE), libraryPaths);
    ProbeResult result;
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return result;
    const QStringList lines =
            QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        qInfo("%s", qPrintable(line));
        if (line == QLatin1String("read ok"))
            result.readOk = true;
        else if (line.startsWith(QLatin1String("used ")))
            result.used << line.mid(5);
    }
    return result;
}

} // namespace

class TgaBesideQtTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void oneDirectory_data();
    void oneDirectory();
    void ourDirectoryAhead_data();
    void ourDirectoryAhead();
};

void TgaBesideQtTest::initTestCase()
{
    if (!QFile::exists(qtTgaPlugin()))
        QSKIP("Qt's own TGA plug-in (Debian package qt6-image-formats-plugins) is not installed");
    QVERIFY(QFile::exists(ourTgaPlugin()));
}

void TgaBesideQtTest::oneDirectory_data()
{
    QTest::addColumn<bool>("oursFirst");
    QTest::newRow("ours created first") << true;
    QTest::newRow("Qt's created first") << false;
}

// Both in one directory: the one listed first reads, and only Qt's own
// reader, which cannot read colour-mapped files, fails.
void TgaBesideQtTest::oneDirectory()
{
    QFETCH(bool, oursFirst);
    QTemporaryDir scratch(scratchBase() + QStringLiteral("/vexo-tga-XXXXXX"));
    const QString root = scratch.filePath(QStringLiteral("plugins"));
    QVERIFY(placePlugins(root,
                         oursFirst ? QStringList{ ourTgaPlugin(), qtTgaPlugin() }
                                   : QStringList{ qtTgaPlugin(), ourTgaPlugin() }));
    const QString first = firstListed(root);
    qInfo("listed first: %s", qPrintable(first));
    const ProbeResult result = probe({ root });
    QCOMPARE(result.used, QStringList{ first });
    QCOMPARE(result.readOk, first == OursName);
}

void TgaBesideQtTest::ourDirectoryAhead_data()
{
    QTest::addColumn<bool>("oursFirst");
    QTest::addColumn<bool>("copyOfOursBesideQts");
    QTest::newRow("ours created first") << true << false;
    QTest::newRow("Qt's created first") << false << false;
    QTest::newRow("a second copy of ours beside Qt's, created first") << true << true;
    QTest::newRow("a second copy of ours beside Qt's, created last") << false << true;
}

// A directory of ours searched ahead of the one holding Qt's plug-in (as
// QT_PLUGIN_PATH is searched ahead of Qt's own directory): ours reads,
// whatever order either directory lists its files in.
void TgaBesideQtTest::ourDirectoryAhead()
{
    QFETCH(bool, oursFirst);
    QFETCH(bool, copyOfOursBesideQts);
    QTemporaryDir scratch(scratchBase() + QStringLiteral("/vexo-tga-XXXXXX"));
    const QString ours = scratch.filePath(QStringLiteral("ours"));
    const QString qts = scratch.filePath(QStringLiteral("qt"));
    QStringList besideQts{ qtTgaPlugin() };
    if (copyOfOursBesideQts)
        besideQts.insert(oursFirst ? 0 : 1, ourTgaPlugin());
    QVERIFY(placePlugins(ours, { ourTgaPlugin() }));
    QVERIFY(placePlugins(qts, besideQts));
    const ProbeResult result = probe({ ours, qts });
    QCOMPARE(result.used, QStringList{ OursName });
    QVERIFY(result.readOk);
}

QTEST_MAIN(TgaBesideQtTest)
#include "tst_tga_beside_qt.moc"
