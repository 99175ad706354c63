#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QImageIOHandler>
#include <QList>

// The fields of the 104-byte PIC header as read.
struct PicHeader
{
    quint32 magic = 0;
    float version = 0;
    QByteArray comment;
    QByteArray id;
    quint16 width = 0;
    quint16 height = 0;
    float ratio = 0;
    quint16 fields = 0;
};

// One channel packet: which channels it carries and how each row of them is
// encoded.
struct PicChannel
{
    quint8 size = 0;
    quint8 type = 0;
    quint8 channels = 0;
};

class SoftimagePICHandler : public QImageIOHandler
{
public:
    bool canRead() const override;
    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant &value) override;
    bool supportsOption(ImageOption option) const override;

private:
    enum class State { Error, Ready, ReadHeader, ReadChannels };

    bool readPicHeader() const;
    bool readPicChannels() const;

    mutable State m_state = State::Ready;
    mutable QDataStream m_dataStream;
    mutable PicHeader m_header;
    mutable QList<PicChannel> m_channels;
    bool m_compression = true;
    QByteArray m_description;
};
