/*
 * Declares a read-only Qt image handler for Photoshop documents.
 */
#pragma once

#include "psdformat.h"

#include <QImageIOHandler>

class PSDHandler : public QImageIOHandler
{
public:
    bool canRead() const override;
    bool read(QImage *image) override;

    QVariant option(ImageOption option) const override;
    bool supportsOption(ImageOption option) const override;

    static bool canRead(QIODevice *device);

private:
    /* Mutable so that the const option() can keep a peeked header. */
    mutable PSDFileHeader m_header;
};
