#pragma once

#include <QImageIOHandler>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(LOG_PFMPLUGIN)

// The three header lines of a portable float map.
struct PfmHeader
{
    bool grey = false;
    bool separateLines = false; // width and height came on lines of their own
    qint32 width = 0;
    qint32 height = 0;
    bool littleEndian = false;
};

class PFMHandler : public QImageIOHandler
{
public:
    bool canRead() const override;
    bool read(QImage *image) override;

    QVariant option(ImageOption option) const override;
    bool supportsOption(ImageOption option) const override;

    static bool canRead(QIODevice *device);

private:
    mutable PfmHeader m_header;
};
