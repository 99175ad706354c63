// The least a Qt program does to make a thumbnail: a QCoreApplication that
// reads a picture with QImageReader, scales it to fit SIZE and saves a PNG.
//
//   png-floor SIZE INPUT OUTPUT

#include <QCoreApplication>
#include <QImage>
#include <QImageReader>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4)
        return 2;
    const int size = QByteArray(argv[1]).toInt();
    QImage image = QImageReader(QString::fromLocal8Bit(argv[2])).read();
    if (image.isNull())
        return 1;
    if (image.width() > size || image.height() > size)
        image = image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image.save(QString::fromLocal8Bit(argv[3]), "png") ? 0 : 1;
}
