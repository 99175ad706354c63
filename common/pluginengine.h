// A plug-in whose codec libraries are costly to load keeps its handler in a
// private engine library and loads that only when a picture is really read
// or written. Qt instantiates every image plug-in of every directory on its
// plug-in path just to ask whether it handles some other format (a PNG
// writer asks all of them about "png"); a plug-in linked to its codec makes
// each of those programs load and relocate the codec and everything the
// codec links to.
//
// The engine lies in the subdirectory VEXO_ENGINE_SUBDIR beside the plug-in
// file, where Qt's plug-in loader, which lists only the directory itself,
// does not see it. It exports exactly the two functions declared in
// pluginengineentry.h.
#pragma once

#include "pluginengineentry.h"
#include "pluginframe.h"

#include <QByteArray>
#include <QImageIOPlugin>

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <vector>

class QIODevice;
class QImageIOHandler;

namespace vexo {

class PluginEngine
{
public:
    // Whether the answer for a listed format comes from the table alone, or
    // depends on what the codec build offers and so is the engine's.
    enum class FormatAnswer { FromTable, FromEngine };

    // key names the engine file vexo_<key>_engine.so; table lists the
    // formats the plug-in accepts, with what it grants for each.
    PluginEngine(const char *key, std::initializer_list<FormatCapability> table,
                 FormatAnswer formatAnswer = FormatAnswer::FromTable);

    // Formats the table does not list, and probes without an open device,
    // are answered here without loading the engine. If the engine cannot be
    // loaded, there are no capabilities.
    QImageIOPlugin::Capabilities capabilities(QIODevice *device, const QByteArray &format) const;

    // The engine's handler, or null when the engine cannot be loaded.
    QImageIOHandler *create(QIODevice *device, const QByteArray &format) const;

private:
    struct Entry
    {
        decltype(&vexo_engine_capabilities) capabilities = nullptr;
        decltype(&vexo_engine_create) create = nullptr;
    };

    const Entry *entry() const;
    void load() const;

    const char *m_key;
    std::vector<FormatCapability> m_table;
    FormatAnswer m_formatAnswer;
    mutable std::once_flag m_loadOnce;
    mutable std::atomic<bool> m_loadFailed{ false };
    mutable Entry m_entry;
};

} // namespace vexo
