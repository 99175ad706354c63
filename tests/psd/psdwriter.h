// A small writer of Photoshop documents for exact test cases: any header,
// colour mode data, resource blocks, layer section and channel rows, raw or
// PackBits compressed, classic or large.
#pragma once

#include <QByteArray>
#include <QList>

#include <functional>

struct PsdDocument
{
    quint16 version = 1;
    quint16 channels = 3;
    quint32 width = 2;
    quint32 height = 1;
    quint16 depth = 8;
    quint16 mode = 3;
    QByteArray colorModeData;
    QByteArray resources; // the resource blocks, without the section length
    QByteArray layerSection; // the layer and mask information, without its length
    quint16 compression = 0;
    // Channel rows in file order (all rows of channel 0, then channel 1 ...),
    // uncompressed; PackBits documents encode them.
    QList<QByteArray> rows;
    // When set, written verbatim as the stored rows of a PackBits document.
    QList<QByteArray> storedRows;
};

QByteArray writePsd(const PsdDocument &document);

// One resource block (signature "8BIM" unless given).
QByteArray resourceBlock(quint16 id, const QByteArray &data, const QByteArray &name = QByteArray(),
                         const QByteArray &signature = "8BIM");

// One additional layer information block of the layer section.
QByteArray extraInfoBlock(const QByteArray &key, const QByteArray &data,
                          const QByteArray &signature = "8BIM");

QByteArray packBits(const QByteArray &row);

// Rows for every channel from sample(channel, x, y), stored by depth:
// 1 bit (non-zero sets the bit), 8 and 16 bits big-endian, 32 bits as float.
QList<QByteArray> channelRows(const PsdDocument &document,
                              const std::function<double(int, int, int)> &sample);
