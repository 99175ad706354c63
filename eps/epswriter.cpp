/*
 * Encapsulated PostScript writer.
 *
 * No PostScript is generated here: the image is printed with Qt's printing
 * support into a temporary one-page PDF whose page is exactly the image, and
 * pdftops (or, when it cannot be started, Ghostscript's eps2write device)
 * converts that PDF to EPS on its standard output, which is copied to the
 * device. The write fails when the converter exits with an error, writes
 * nothing, or does not finish within epsConverterTimeLimitMs(). The converter
 * runs under the same kind of memory and CPU-time ceilings as the reader's
 * gs, for the picture being written; both converters need far less (under
 * 60 MB of address space for a 4096 x 4096 picture), since they stream it.
 */

#include "epshandler.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QIODevice>
#include <QPageSize>
#include <QPainter>
#include <QPrinter>
#include <QProcess>
#include <QTemporaryFile>

#include <algorithm>

namespace {

// Prints image as the single page of a PDF at the printer's resolution.
void printToPdf(const QImage &image, const QString &fileName)
{
    QPrinter printer(QPrinter::PrinterResolution);
    QPainter painter;
    printer.setCreator(QStringLiteral("Orvane EPS image plugin"));
    printer.setOutputFileName(fileName);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setFullPage(true);

    const int resolution = printer.resolution();
    const double scale = resolution > 0 ? 72.0 / resolution : 1.0;
    const QSize points(qRound(image.width() * scale), qRound(image.height() * scale));
    printer.setPageSize(QPageSize(points, QPageSize::Point, QString(), QPageSize::FuzzyMatch));

    painter.begin(&printer);
    painter.drawImage(QPoint(0, 0), image);
    painter.end();
}

bool startConverter(QProcess &converter, const QString &pdf)
{
    const QStringList pdftopsArguments{ QStringLiteral("-eps"), pdf, QStringLiteral("-") };
    qCDebug(LOG_EPSPLUGIN) << "Running pdftops with args" << pdftopsArguments;
    converter.start(QStringLiteral("pdftops"), pdftopsArguments, QIODevice::ReadWrite);
    if (converter.waitForStarted(30000))
        return true;

    const QStringList gsArguments{ QStringLiteral("-q"),
                                   QStringLiteral("-P-"),
                                   QStringLiteral("-dNOPAUSE"),
                                   QStringLiteral("-dBATCH"),
                                   QStringLiteral("-dSAFER"),
                                   QStringLiteral("-sDEVICE=eps2write"),
                                   QStringLiteral("-sOutputFile=-"),
                                   QStringLiteral("-c"),
                                   QStringLiteral("save"),
                                   QStringLiteral("pop"),
                                   QStringLiteral("-f"),
                                   pdf };
    qCDebug(LOG_EPSPLUGIN) << "Failed to start pdftops; trying gs with args" << gsArguments;
    converter.start(QStringLiteral("gs"), gsArguments, QIODevice::ReadWrite);
    if (converter.waitForStarted(3000))
        return true;
    qCWarning(LOG_EPSPLUGIN)
            << "Creating EPS files requires pdftops (from Poppler) or gs (from GhostScript)";
    return false;
}

// Copies the converter's output to device until it has exited; false on a
// device error or when the converter has to be stopped.
bool copyOutput(QProcess &converter, QIODevice *device, qint64 *copied)
{
    const QDeadlineTimer deadline(epsConverterTimeLimitMs());
    for (;;) {
        if (converter.bytesAvailable() > 0) {
            const QByteArray data = converter.readAll();
            if (device->write(data) != data.size())
                return false;
            *copied += data.size();
            continue;
        }
        if (converter.state() == QProcess::NotRunning)
            return true;
        if (deadline.hasExpired()) {
            qCWarning(LOG_EPSPLUGIN) << "the EPS converter did not finish within"
                                     << epsConverterTimeLimitMs() << "ms; stopped it";
            converter.kill();
            converter.waitForFinished(-1);
            return false;
        }
        converter.waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 1000)));
    }
}

} // namespace

bool EPSHandler::write(const QImage &image)
{
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        qCWarning(LOG_EPSPLUGIN) << "Writing EPS files requires a QGuiApplication";
        return false;
    }
    QIODevice *dev = device();
    if (!dev)
        return false;

    // The PDF goes where temporary files belong, not into the working directory.
    QTemporaryFile pdf(QDir::tempPath() + QStringLiteral("/XXXXXXXX.pdf"));
    if (!pdf.open())
        return false;
    printToPdf(image, pdf.fileName());

    QProcess converter;
    converter.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    converter.setReadChannel(QProcess::StandardOutput);
    limitConverterResources(converter, qint64(image.width()) * image.height() * 4);
    if (!startConverter(converter, pdf.fileName()))
        return false;
    converter.closeWriteChannel();

    qint64 copied = 0;
    if (!copyOutput(converter, dev, &copied))
        return false;
    if (converter.exitStatus() != QProcess::NormalExit || converter.exitCode() != 0
        || copied == 0) {
        qCWarning(LOG_EPSPLUGIN) << "the EPS converter failed: exit code" << converter.exitCode()
                                 << "," << copied << "bytes of output";
        return false;
    }
    return true;
}
