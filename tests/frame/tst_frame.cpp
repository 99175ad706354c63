// Loads every built plug-in file the way Qt's loader does and checks its
// metadata and capability answers against the plug-in table.

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImageIOPlugin>
#include <QJsonArray>
#include <QJsonObject>
#include <QPluginLoader>
#include <QTest>

#include <memory>
#include <vector>

namespace {

using Caps = QImageIOPlugin::Capabilities;
// Both are compared as whole values, so R also says that the plug-in must not claim CanWrite.
constexpr Caps R = QImageIOPlugin::CanRead;
constexpr Caps RW = QImageIOPlugin::CanRead | QImageIOPlugin::CanWrite;

// One expected plug-in: key selects the file, className, keys and mimeTypes are checked against
// its metadata, and accepted and writer against its capability answers.
struct PluginRow
{
    const char *key;
    const char *className;
    // Compared as an ordered list, so the order must match the plug-in's metadata.
    QStringList keys;
    // Also ordered, with repeats kept: psd has four keys and so the same type four times, while
    // hdr has one key and two types.
    QStringList mimeTypes;
    // Exact, case-sensitive spellings with the full answer for each. Spellings of one plug-in can
    // differ: avif reads and writes, avifs only reads.
    std::vector<std::pair<QByteArray, Caps>> accepted;
    // Whether an empty format on a writable device must give CanWrite. No spelling is involved
    // there, so accepted cannot answer it.
    bool writer;
};

// The table is built on the first call and lives until the program ends, so the references that
// rowFor() returns stay valid.
const std::vector<PluginRow> &pluginTable()
{
    static const std::vector<PluginRow> table = {
        { "xcf", "XCFPlugin", { "xcf" }, { "image/x-xcf" }, { { "xcf", R } }, false },
        { "psd",
          "PSDPlugin",
          { "psd", "psb", "pdd", "psdt" },
          QStringList(4, "image/vnd.adobe.photoshop"),
          { { "psd", R }, { "psb", R }, { "pdd", R }, { "psdt", R } },
          false },
        { "eps",
          "EPSPlugin",
          { "eps", "epsi", "epsf" },
          QStringList(3, "image/x-eps"),
          { { "eps", RW }, { "epsi", RW }, { "epsf", RW } },
          true },
        { "hdr",
          "HDRPlugin",
          { "hdr" },
          { "image/x-hdr", "image/vnd.radiance" },
          { { "hdr", R } },
          false },
        { "rgb",
          "RGBPlugin",
          { "rgb", "rgba", "bw", "sgi" },
          QStringList(4, "image/x-rgb"),
          { { "rgb", RW }, { "rgba", RW }, { "bw", RW }, { "sgi", RW } },
          true },
        { "pcx", "PCXPlugin", { "pcx" }, { "image/x-pcx" }, { { "pcx", RW } }, true },
        { "pic", "SoftimagePICPlugin", { "pic" }, { "image/x-pic" }, { { "pic", RW } }, true },
        { "jxl", "QJpegXLPlugin", { "jxl" }, { "image/jxl" }, { { "jxl", RW } }, true },
        { "avif",
          "QAVIFPlugin",
          { "avif", "avifs" },
          QStringList(2, "image/avif"),
          { { "avif", RW }, { "avifs", R } },
          true },
        { "ani",
          "ANIPlugin",
          { "ani" },
          { "application/x-navi-animation" },
          { { "ani", R } },
          false },
        { "ras",
          "RASPlugin",
          { "im1", "im8", "im24", "im32", "ras", "sun" },
          QStringList(6, "image/x-sun-raster"),
          { { "im1", R }, { "im8", R }, { "im24", R }, { "im32", R }, { "ras", R }, { "sun", R } },
          false },
        { "qoi", "QOIPlugin", { "qoi" }, { "image/qoi" }, { { "qoi", RW }, { "QOI", RW } }, true },
        { "pfm", "PFMPlugin", { "pfm" }, { "image/x-pfm" }, { { "pfm", R } }, false },
        { "tga", "TGAPlugin", { "tga" }, { "image/x-tga" }, { { "tga", RW } }, true },
        { "pxr", "PXRPlugin", { "pxr" }, { "image/x-pxr" }, { { "pxr", R } }, false },
        { "trv",
          "TrvPlugin",
          { "trv" },
          { "application/x-tarvo" },
          { { "trv", R }, { "TRV", R } },
          false },
        { "ora",
          "OraPlugin",
          { "ora" },
          { "image/openraster" },
          { { "ora", R }, { "ORA", R } },
          false },
    };
    return table;
}

QString pluginFile(const char *key)
{
    return QString::fromUtf8(VEXO_PLUGIN_DIR "/vexo_%1.so").arg(QLatin1String(key));
}

// An unknown key is an error in the test itself: qFatal() ends the program, which is why no return
// follows it.
const PluginRow &rowFor(const QByteArray &key)
{
    for (const PluginRow &row : pluginTable()) {
        if (key == row.key)
            return row;
    }
    qFatal("no plug-in row %s", key.constData());
}

// The loaded plug-in for key, or null (and the test skipped) when it is not built.
QImageIOPlugin *loadPlugin(const QByteArray &key, std::unique_ptr<QPluginLoader> &loader)
{
    // The loader goes to the caller so that its errorString() can still be read after a failure.
    // The cast also gives null when the file loads but its root object is no QImageIOPlugin.
    loader = std::make_unique<QPluginLoader>(pluginFile(key));
    return qobject_cast<QImageIOPlugin *>(loader->instance());
}

// This has to be a macro because QSKIP and QVERIFY2 return from the test function that uses it. A
// missing file skips the test, while a file that exists but does not load fails it. It declares
// loader and plugin in the caller's scope, so it can stand only once in a function.
#define LOAD_PLUGIN_OR_SKIP(key, plugin)                                                           \
  if (!QFile::exists(pluginFile(key)))                                                             \
    QSKIP("plug-in not built");                                                                    \
  std::unique_ptr<QPluginLoader> loader;                                                           \
  QImageIOPlugin *plugin = loadPlugin(key, loader);                                                \
  QVERIFY2(plugin, qPrintable(loader->errorString()))

// Case variants of a format string that the plug-in must refuse.
QList<QByteArray> refusedVariants(const PluginRow &row)
{
    QList<QByteArray> variants;
    auto accepted = [&row](const QByteArray &format) {
        for (const auto &entry : row.accepted) {
            if (entry.first == format)
                return true;
        }
        return false;
    };
    // For "psd" this gives "PSD", "Psd", "psd " and " psd". For qoi, "QOI" is itself accepted and
    // drops out, and the second entry yields the same variants again, which the contains() check
    // removes.
    for (const auto &entry : row.accepted) {
        const QByteArray lower = entry.first.toLower();
        QByteArray mixed = lower;
        mixed[0] = QChar::toUpper(uchar(mixed[0]));
        for (const QByteArray &variant : { lower.toUpper(), mixed, lower + ' ', ' ' + lower }) {
            if (!accepted(variant) && !variants.contains(variant))
                variants.append(variant);
        }
    }
    // A real format that no row accepts, so every plug-in is also asked about a foreign name.
    variants.append("png");
    return variants;
}

} // namespace

class FrameTest : public QObject
{
    Q_OBJECT

private slots:
    void metadata_data();
    void metadata();
    void formatCapabilities_data();
    void formatCapabilities();
    void deviceCapabilities_data();
    void deviceCapabilities();
};

void FrameTest::metadata_data()
{
    QTest::addColumn<QByteArray>("key");
    for (const PluginRow &row : pluginTable())
        QTest::newRow(row.key) << QByteArray(row.key);
}

// Checks what Qt reads from the file before it creates the plug-in; only the last comparison needs
// the instance.
void FrameTest::metadata()
{
    QFETCH(QByteArray, key);
    if (!QFile::exists(pluginFile(key)))
        QSKIP("plug-in not built");
    const PluginRow &row = rowFor(key);
    QPluginLoader loader(pluginFile(key));
    const QJsonObject metaData = loader.metaData();
    QCOMPARE(metaData.value("IID").toString(), QStringLiteral(QImageIOHandlerFactoryInterface_iid));
    QCOMPARE(metaData.value("className").toString(), QString::fromLatin1(row.className));
    const QJsonObject formats = metaData.value("MetaData").toObject();
    QCOMPARE(formats.value("Keys").toVariant().toStringList(), row.keys);
    QCOMPARE(formats.value("MimeTypes").toVariant().toStringList(), row.mimeTypes);
    // Ties the class name in the metadata to the class of the object that the file really creates.
    QCOMPARE(loader.instance()->metaObject()->className(), row.className);
}

void FrameTest::formatCapabilities_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<int>("expected");
    for (const PluginRow &row : pluginTable()) {
        for (const auto &entry : row.accepted)
            QTest::addRow("%s accepts %s", row.key, entry.first.constData())
                    << QByteArray(row.key) << entry.first << int(entry.second);
        // The quotes in the row name make the variants with a leading or trailing blank visible in
        // the test output.
        for (const QByteArray &refused : refusedVariants(row))
            QTest::addRow("%s refuses '%s'", row.key, refused.constData())
                    << QByteArray(row.key) << refused << 0;
    }
}

// A named format is answered from the string alone: null, closed and open
// devices all give the table's answer.
void FrameTest::formatCapabilities()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, format);
    QFETCH(int, expected);
    LOAD_PLUGIN_OR_SKIP(key, plugin);
    QCOMPARE(int(plugin->capabilities(nullptr, format)), expected);
    QBuffer closed;
    QCOMPARE(int(plugin->capabilities(&closed, format)), expected);
    // A write-only device cannot deliver bytes, yet a named format must still report CanRead where
    // the table has it.
    QBuffer writeOnly;
    writeOnly.open(QIODevice::WriteOnly);
    QCOMPARE(int(plugin->capabilities(&writeOnly, format)), expected);
}

void FrameTest::deviceCapabilities_data()
{
    QTest::addColumn<QByteArray>("key");
    for (const PluginRow &row : pluginTable())
        QTest::newRow(row.key) << QByteArray(row.key);
}

// An empty format consults the device: nothing without an open device,
// CanWrite for writers on a writable one, and no CanRead for bytes that are
// no picture at all.
void FrameTest::deviceCapabilities()
{
    QFETCH(QByteArray, key);
    LOAD_PLUGIN_OR_SKIP(key, plugin);
    const PluginRow &row = rowFor(key);

    QCOMPARE(int(plugin->capabilities(nullptr, QByteArray())), 0);
    QBuffer closed;
    QCOMPARE(int(plugin->capabilities(&closed, QByteArray())), 0);

    // There is nothing to read here, so a writer must answer CanWrite alone and a read-only
    // plug-in 0.
    QBuffer writeOnly;
    writeOnly.open(QIODevice::WriteOnly);
    QCOMPARE(int(plugin->capabilities(&writeOnly, QByteArray())),
             row.writer ? int(QImageIOPlugin::CanWrite) : 0);

    QByteArray text("This is plain text and no picture of any kind, written to fill a few hundred "
                    "bytes.\n");
    text = text.repeated(8);
    QBuffer readOnly(&text);
    // Opened for reading only, so writers have no ground for CanWrite either and 0 is expected
    // from every row.
    readOnly.open(QIODevice::ReadOnly);
    QCOMPARE(int(plugin->capabilities(&readOnly, QByteArray())), 0);
    // Probing must leave the position alone, because the next plug-in asked has to see the same
    // first bytes.
    QCOMPARE(readOnly.pos(), qint64(0));
}

// The macro creates the application object before the tests run. The eps row depends on that,
// since its plug-in claims nothing without one.
QTEST_MAIN(FrameTest)
#include "tst_frame.moc"
