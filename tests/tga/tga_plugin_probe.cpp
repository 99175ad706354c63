// Reads a colour-mapped, run-length encoded TGA file through QImageReader,
// as any Qt program would, and says which TGA plug-in Qt used.
//
//   tga_plugin_probe [LIBRARY_PATH...]
//
// With paths Qt searches only those for plug-ins; without, Qt's defaults
// (QT_PLUGIN_PATH, then Qt's own plug-in directory). Prints "read ok" or
// "read failed: ERROR", then "used FILE" for each TGA plug-in library that
// is loaded afterwards. Qt reads plug-in metadata without loading the
// library, so only the plug-in that was asked to read is loaded.

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>

#include <cstdio>
#include <dlfcn.h>

namespace {

// 4 x 2 pixels, 8-bit indices into a two-entry 24-bit colour map (red,
// green), stored top to bottom as a run of four reds and a raw packet of
// green, red, green, red. Qt's own TGA reader reads only uncompressed
// true-colour files, ours reads this.
QByteArray colourMappedRle()
{
    const unsigned char bytes[] = {
        0,    1, 9, // no id, colour map present, colour-mapped RLE
        0,    0, 2,   0, 24, // map: first entry 0, two entries, 24 bits each
        0,    0, 0,   0, // origin
        4,    0, 2,   0, 8,   0x20, // 4 x 2, 8 bits per pixel, top to bottom
        0,    0, 255, 0, 255, 0, // the map in BGR order: red, green
        0x83, 0, // run of 4 pixels of index 0
        0x03, 1, 0,   1, 0, // 4 raw pixels
    };
    return QByteArray(reinterpret_cast<const char *>(bytes), sizeof(bytes));
}

bool expectedPixels(const QImage &image)
{
    if (image.size() != QSize(4, 2))
        return false;
    for (int x = 0; x < 4; ++x) {
        if (image.pixel(x, 0) != qRgb(255, 0, 0))
            return false;
        if (image.pixel(x, 1) != (x % 2 ? qRgb(255, 0, 0) : qRgb(0, 255, 0)))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const QStringList paths = app.arguments().mid(1);
    if (!paths.isEmpty())
        QCoreApplication::setLibraryPaths(paths);

    QTemporaryDir dir;
    const QString fileName = dir.filePath(QStringLiteral("colour-mapped-rle.tga"));
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly)
        || file.write(colourMappedRle()) != colourMappedRle().size())
        return 2;
    file.close();

    QImageReader reader(fileName);
    const QImage image = reader.read();
    if (image.isNull())
        std::printf("read failed: %s\n", qPrintable(reader.errorString()));
    else
        std::printf(expectedPixels(image) ? "read ok\n" : "read wrong pixels\n");

    for (const QString &path : QCoreApplication::libraryPaths()) {
        QDirIterator it(path + QStringLiteral("/imageformats"), { QStringLiteral("*tga*.so") },
                        QDir::Files);
        while (it.hasNext()) {
            const QString library = it.next();
            if (void *handle =
                        dlopen(QFile::encodeName(library).constData(), RTLD_LAZY | RTLD_NOLOAD)) {
                std::printf("used %s\n", qPrintable(QFileInfo(library).fileName()));
                dlclose(handle);
            }
        }
    }
    return 0;
}
