// The EPS plug-in without a GUI application: no capabilities at all without
// an application object, and a failed write (not a crash) with only a
// QCoreApplication, where Qt's printing cannot work.

#include "testsupport.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageIOPlugin>
#include <QPluginLoader>
#include <QTest>

#include <cstdio>

using namespace testsupport;

namespace {

QImageIOPlugin *epsPlugin()
{
    QPluginLoader loader(QString::fromUtf8(VEXO_PLUGIN_DIR "/vexo_eps.so"));
    return qobject_cast<QImageIOPlugin *>(loader.instance());
}

} // namespace

class EpsCoreTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { useBuiltPluginsOnly(); }
    void writeFailsWithoutGuiApplication();
};

void EpsCoreTest::writeFailsWithoutGuiApplication()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    const auto handler = createHandler("eps", &buffer, "eps");
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    QTest::ignoreMessage(QtWarningMsg, "Writing EPS files requires a QGuiApplication");
    QVERIFY(!handler->write(image));
    QVERIFY(bytes.isEmpty());
}

int main(int argc, char **argv)
{
    // Before any application object exists the plug-in claims nothing.
    QImageIOPlugin *plugin = epsPlugin();
    if (!plugin) {
        std::fprintf(stderr, "FAIL: cannot load vexo_eps\n");
        return 1;
    }
    QByteArray bytes("%!PS-Adobe-3.0 EPSF-3.0\n");
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadWrite);
    for (const char *format : { "eps", "epsi", "epsf", "" }) {
        if (plugin->capabilities(&buffer, format) != QImageIOPlugin::Capabilities()) {
            std::fprintf(stderr, "FAIL: capabilities for '%s' without an application object\n",
                         format);
            return 1;
        }
    }
    std::printf("PASS   : no capabilities without an application object\n");

    QCoreApplication app(argc, argv);
    EpsCoreTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_eps_core.moc"
