// The plug-ins that keep their handler in an engine library: the engine is
// loaded only when a picture of the format is probed, read or written, is
// found beside the plug-in, and a plug-in without its engine offers nothing.

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QPluginLoader>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// The directory is a string literal set by the build and is joined to the file name at compile
// time.
QString pluginPath(const QString &key)
{
    return QStringLiteral(VEXO_PLUGIN_DIR "/vexo_%1.so").arg(key);
}

// Linux lists every file mapped into the process in /proc/self/maps, so a loaded engine shows up
// there by its path. If the list cannot be opened the answer is false, which fails the checks that
// expect a loaded engine.
bool engineLoaded(const QString &key)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    return maps.readAll().contains(QStringLiteral("/vexo_%1_engine.so").arg(key).toUtf8());
}

// An unreadable sample gives an empty array, and the CanRead check on its content then fails.
QByteArray sample(const QString &key)
{
    QFile file(QStringLiteral(VEXO_SOURCE_DIR "/examples/sample.%1").arg(key));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Global because a Qt message handler is a plain function pointer and cannot carry state of its
// own.
QStringList messages;

void collectMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    messages.append(message);
}

} // namespace

class PluginEngineTest : public QObject
{
    Q_OBJECT

private slots:
    void loadsEngineOnNeed_data();
    void loadsEngineOnNeed();
    void withoutEngine_data();
    void withoutEngine();
};

void PluginEngineTest::loadsEngineOnNeed_data()
{
    QTest::addColumn<QString>("key");
    // Whether asking for the capabilities by format name alone, without a device, already loads
    // the engine.
    QTest::addColumn<bool>("keyQueryLoadsEngine");
    // What AVIF grants depends on the AV1 codecs libavif was built with.
    QTest::newRow("avif") << "avif" << true;
    QTest::newRow("jxl") << "jxl" << false;
    QTest::newRow("ora") << "ora" << false;
    QTest::newRow("trv") << "trv" << false;
}

void PluginEngineTest::loadsEngineOnNeed()
{
    QFETCH(QString, key);
    QFETCH(bool, keyQueryLoadsEngine);
    if (!QFile::exists(pluginPath(key)))
        QSKIP("plug-in not built");
    QPluginLoader loader(pluginPath(key));
    // instance() gives null when the plug-in cannot be loaded, and the cast passes null on, so one
    // check covers both cases.
    auto *plugin = qobject_cast<QImageIOPlugin *>(loader.instance());
    QVERIFY(plugin);
    // Holds only while nothing earlier in the process has loaded this engine. QPluginLoader does
    // not unload on destruction, so each key can have just one row.
    QVERIFY(!engineLoaded(key));

    // What a PNG writer asks every plug-in.
    QCOMPARE(plugin->capabilities(nullptr, "png"), QImageIOPlugin::Capabilities());
    QCOMPARE(plugin->capabilities(nullptr, QByteArray()), QImageIOPlugin::Capabilities());
    QVERIFY(!engineLoaded(key));

    QVERIFY(plugin->capabilities(nullptr, key.toLatin1()).testFlag(QImageIOPlugin::CanRead));
    QCOMPARE(engineLoaded(key), keyQueryLoadsEngine);

    QByteArray bytes = sample(key);
    QBuffer buffer(&bytes);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    // Without a format name the plug-in has to judge the bytes, which needs the engine. The buffer
    // is not rewound before it goes to create(), so the probe must leave its content in place.
    QVERIFY(plugin->capabilities(&buffer, QByteArray()).testFlag(QImageIOPlugin::CanRead));
    QVERIFY(engineLoaded(key));
    // The caller owns the handler. Declared after the buffer, it is destroyed before the device it
    // reads from.
    std::unique_ptr<QImageIOHandler> handler(plugin->create(&buffer, key.toLatin1()));
    QVERIFY(handler);
    QImage image;
    QVERIFY(handler->read(&image));
    QVERIFY(!image.isNull());
}

void PluginEngineTest::withoutEngine_data()
{
    QTest::addColumn<QString>("key");
    for (const char *key : { "avif", "jxl", "ora", "trv" })
        QTest::newRow(key) << key;
}

// A copy of the plug-in in a directory with no engines beside it.
void PluginEngineTest::withoutEngine()
{
    QFETCH(QString, key);
    // A plug-in built without a separate engine has nothing to miss, so the case does not apply to
    // it.
    if (!QFile::exists(QStringLiteral(VEXO_PLUGIN_DIR "/vexo-engines/vexo_%1_engine.so").arg(key)))
        QSKIP("plug-in built without an engine");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString copy = dir.filePath(QStringLiteral("vexo_%1.so").arg(key));
    QVERIFY(QFile::copy(pluginPath(key), copy));
    QPluginLoader loader(copy);
    auto *plugin = qobject_cast<QImageIOPlugin *>(loader.instance());
    QVERIFY(plugin);

    QByteArray bytes = sample(key);
    QBuffer buffer(&bytes);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    // Messages of an earlier row would otherwise be counted in this one.
    messages.clear();
    // The collector is in place for these three calls only, and no check stands between them: an
    // early return would leave it installed.
    const QtMessageHandler previous = qInstallMessageHandler(collectMessage);
    const QImageIOPlugin::Capabilities probed = plugin->capabilities(&buffer, QByteArray());
    const QImageIOPlugin::Capabilities listed = plugin->capabilities(nullptr, key.toLatin1());
    const std::unique_ptr<QImageIOHandler> handler(plugin->create(&buffer, key.toLatin1()));
    qInstallMessageHandler(previous);

    QCOMPARE(probed, QImageIOPlugin::Capabilities());
    QCOMPARE(listed, QImageIOPlugin::Capabilities());
    QVERIFY(!handler);
    // Three calls, but the missing engine is reported once. The size is checked before first(),
    // which needs a non-empty list.
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages.first().contains(QStringLiteral("vexo_%1_engine.so").arg(key)),
             qPrintable(messages.first()));
}

QTEST_GUILESS_MAIN(PluginEngineTest)
#include "tst_pluginengine.moc"
