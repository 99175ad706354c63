#!/usr/bin/python3
"""A third-party Qt 6 program (PyQt6) using the plug-ins through QT_PLUGIN_PATH:
reads every bundled sample and writes, then reads back, a picture in every
writer format that is built. Exit 77 (skipped) without PyQt6."""

import os
import sys

try:
    from PyQt6.QtCore import QBuffer, QByteArray, QIODevice
    from PyQt6.QtGui import QColor, QGuiApplication, QImage, QImageReader, QImageWriter
except ImportError:
    print("PyQt6 (Debian package python3-pyqt6) is not installed: skipped")
    sys.exit(77)

WRITERS = ["eps", "sgi", "pcx", "pic", "jxl", "avif", "qoi", "tga"]
PLUGIN_FILE = {"sgi": "rgb"}


def built(key):
    plugin = PLUGIN_FILE.get(key, key)
    return os.path.exists(os.path.join(os.environ["VEXO_PLUGIN_DIR"], "vexo_%s.so" % plugin))


def main():
    app = QGuiApplication(sys.argv)
    failures = []
    examples = sys.argv[1]
    for name in sorted(os.listdir(examples)):
        key = name.rsplit(".", 1)[-1]
        if not built(PLUGIN_FILE.get(key, key)):
            continue
        reader = QImageReader(os.path.join(examples, name))
        image = reader.read()
        if image.isNull():
            failures.append("read %s: %s" % (name, reader.errorString()))
        else:
            print("read  %-16s %-5s %dx%d" % (name, bytes(reader.format()).decode(), image.width(), image.height()))

    picture = QImage(24, 16, QImage.Format.Format_RGB32)
    for y in range(16):
        for x in range(24):
            picture.setPixelColor(x, y, QColor(x * 10, y * 15, 128))
    for key in WRITERS:
        if not built(key):
            continue
        data = QByteArray()
        buffer = QBuffer(data)
        buffer.open(QIODevice.OpenModeFlag.WriteOnly)
        writer = QImageWriter(buffer, key.encode())
        if not writer.write(picture):
            failures.append("write %s: %s" % (key, writer.errorString()))
            continue
        buffer.close()
        back = QImage.fromData(data, key.encode())
        if back.size() != picture.size():
            failures.append("read back %s: %s" % (key, back.size()))
        else:
            print("wrote %-5s %d bytes, read back %dx%d" % (key, data.size(), back.width(), back.height()))
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
