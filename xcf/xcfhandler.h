/*
 * Declares an image handler whose only own state is a remembered size, set by read() and used by
 * option().
 */
#pragma once

#include <QImageIOHandler>
#include <QSize>

// Reads GIMP documents into one flattened image; see xcfimageformat.h.
class XCFHandler : public QImageIOHandler
{
public:
    bool canRead() const override;
    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    QVariant option(ImageOption option) const override;
    bool supportsOption(ImageOption option) const override;

    static bool canRead(QIODevice *device);

private:
    // Starts out invalid, which sends option() to the header.
    QSize m_lastImageSize{ -1, -1 };
};
