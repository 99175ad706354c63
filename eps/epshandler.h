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

// The address-space ceiling of a converter: Qt's allocation limit plus a
// fixed margin for the converter itself, in megabytes; 0 (none) when the
// allocation limit is off.
qint64 epsConverterMemoryCeilingMB();

// The CPU-time ceiling of a converter, in seconds: beyond the wall-clock
// bound of epsConverterTimeLimitMs().
qint64 epsConverterCpuCeilingSeconds();

// Makes the kernel hold the process, once started, to the two ceilings above.
void limitConverterResources(QProcess &process);
