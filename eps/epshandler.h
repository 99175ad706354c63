#pragma once

#include <QImageIOHandler>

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

// The address-space ceiling of a converter that renders or converts a picture
// of pictureBytes (four bytes a pixel): those bytes plus a fixed margin for
// the converter itself, in whole megabytes.
qint64 epsConverterMemoryCeilingMB(qint64 pictureBytes);

// The CPU-time ceiling of a converter, in seconds: beyond the wall-clock
// bound of epsConverterTimeLimitMs().
qint64 epsConverterCpuCeilingSeconds();

// Makes the kernel hold the process, once started, to the two ceilings above.
void limitConverterResources(QProcess &process, qint64 pictureBytes);
