#pragma once

#include <QImageIOHandler>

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
