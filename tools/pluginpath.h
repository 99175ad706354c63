// The tools find our plug-ins without QT_PLUGIN_PATH: they are installed in
// a plug-in directory of their own (beside Qt's, which also holds a TGA
// reader), which a session or login shell puts on QT_PLUGIN_PATH. A
// thumbnailer started by a file manager's sandbox, or a tool run from a
// plain shell, may lack that variable, so the tools add the directory the
// install put beside them (bin/ + VEXO_PLUGIN_ROOT_FROM_BIN) ahead of Qt's
// own, after anything QT_PLUGIN_PATH names.

#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>

namespace vexotools {

inline void addInstalledPluginDirectory()
{
    const QString installed =
            QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/')
                            + QStringLiteral(VEXO_PLUGIN_ROOT_FROM_BIN));
    QStringList paths = QCoreApplication::libraryPaths();
    if (paths.contains(installed) || !QDir(installed + QStringLiteral("/imageformats")).exists())
        return;
    const qsizetype qtOwn = paths.indexOf(QLibraryInfo::path(QLibraryInfo::PluginsPath));
    paths.insert(qtOwn < 0 ? paths.size() : qtOwn, installed);
    QCoreApplication::setLibraryPaths(paths);
}

} // namespace vexotools
