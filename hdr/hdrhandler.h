#pragma once

#include <QColorSpace>
#include <QImageIOHandler>
#include <QList>
#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(LOG_HDRPLUGIN)

// What the text header of a Radiance picture says. Invalid (negative size)
// until a header with a known format and a resolution line has been parsed.
struct HDRHeader
{
    QImageIOHandler::Transformations transformation;
    QColorSpace colorSpace = QColorSpace(QColorSpace::SRgbLinear);
    QString software;
    qint32 width = -1;
    qint32 height = -1;
    QList<float> exposures;

    bool isValid() const { return width > 0 && height > 0; }
};

class HDRHandler : public QImageIOHandler
{
public:
    bool canRead() const override;
    bool read(QImage *image) override;

    QVariant option(ImageOption option) const override;
    bool supportsOption(ImageOption option) const override;

    static bool canRead(QIODevice *device);

private:
    // Parses the header from the device unless a valid one is already held.
    bool ensureHeader() const;

    mutable HDRHeader m_header;
};
