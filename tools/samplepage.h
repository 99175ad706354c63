// vexo-convert --table: decodes every input to PNG files in a folder, prints
// one table row per input and optionally writes an HTML page of cards, one
// per input, showing every frame.

#pragma once

#include <QString>
#include <QStringList>

namespace vexotools {

// Returns the exit status: 0 when every input was decoded and written,
// 1 when any failed (the folder or the page could not be written included).
int runSamplePage(const QStringList &inputs, const QString &dir, const QString &htmlFile);

} // namespace vexotools
