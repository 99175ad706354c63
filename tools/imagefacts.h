// What vexo-convert --info reports about a file, and --list-formats about
// the image plug-ins of this process.

#pragma once

#include "toolsupport.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSize>
#include <QString>

namespace vexotools {

struct ImageFacts
{
    QString file;
    qint64 fileSize = 0;
    QByteArray format;
    QSize size;
    QImage::Format imageFormat = QImage::Format_Invalid;
    int frames = 0;
    int loopCount = 0;
    QList<int> delays;
    QMap<QString, QString> texts;
    // Known only once pixels were decoded:
    bool decoded = false;
    QString colorSpace;
    QSize dotsPerInch;
    double decodeMs = -1;
    QString error;
};

// Gathers the facts from the header where the handler answers them, and
// decodes (every frame) only when `decode` is set or the header leaves the
// size or pixel format unknown. Returns false with facts.error set on failure.
bool gatherFacts(const InputName &name, bool decode, ImageFacts *facts);

QString factsText(const ImageFacts &facts);
QJsonObject factsJson(const ImageFacts &facts);

// The JSON keys of factsJson, for --help.
QString factsJsonKeysHelp();

struct FormatEntry
{
    QByteArray key;
    bool canRead = false;
    bool canWrite = false;
    QString mimeType;
    QString plugin; // file name of the plug-in library, or empty when built into Qt
};

QList<FormatEntry> availableFormats();
QString formatsText(const QList<FormatEntry> &formats);
QJsonObject formatJson(const FormatEntry &format);

} // namespace vexotools
