#pragma once

#include <QImageIOHandler>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(LOG_EPSPLUGIN)

class QProcess;

class EPSHandler : public QImageIOHandler
{
public:
    bool canRead() const override;
    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    static bool canRead(QIODevice *device);
};

// How long gs or pdftops may run for one read or write before it is stopped:
// long enough for any real picture. VEXO_EPS_TIME_LIMIT_MS overrides it (for
// fuzzing and tests).
int epsConverterTimeLimitMs();

// Makes the kernel hold a converter, once started, to an address space of
// pictureBytes (the picture it renders or converts, four bytes a pixel) in
// whole megabytes plus 128 MB, and to a CPU time 10 s beyond the wall-clock
// bound of epsConverterTimeLimitMs().
void limitConverterResources(QProcess &process, qint64 pictureBytes);
