/*
 * Probes, reads and writes SGI images for Qt. The probe looks at the leading bytes, while read()
 * and write() each run a new SgiCodec on the device.
 */
#include "rgbhandler.h"

#include "deviceread.h"
#include "pluginframe.h"
#include "sgicodec.h"

#include <QByteArray>
#include <QIODevice>

namespace {

// Header bytes the probe needs: magic, storage and bytes per channel.
constexpr int ProbeBytes = 4;
constexpr qint64 ProbeLineLimit = 64;

} // namespace

bool RGBHandler::canRead() const
{
    return vexo::canReadWithProbe(*this, "rgb", RGBHandler::canRead);
}

bool RGBHandler::canRead(QIODevice *device)
{
    if (!device) {
        vexo::logNoDevice("RGBHandler");
        return false;
    }
    const qint64 position = device->pos();
    // A line read stops after a 0x0A byte, but no accepted value of the first four bytes is 0x0A,
    // so a matching header is not cut short.
    const QByteArray head = device->readLine(ProbeLineLimit);
    vexo::restoreAfterRead(device, position, head);
    if (head.size() < ProbeBytes)
        return false;
    const auto byte = [&head](int i) { return quint8(head.at(i)); };
    // 0x01 0xDA is the magic 474 (1 * 256 + 218). Dimension and colour map are not checked, so
    // read() can still fail.
    return byte(0) == 0x01 && byte(1) == 0xDA && byte(2) <= 1 && (byte(3) == 1 || byte(3) == 2);
}

bool RGBHandler::read(QImage *image)
{
    if (!device())
        return false;
    SgiCodec codec(device());
    return codec.read(image);
}

bool RGBHandler::write(const QImage &image)
{
    if (!device())
        return false;
    SgiCodec codec(device());
    return codec.write(image);
}
