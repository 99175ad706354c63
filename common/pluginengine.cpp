/*
 * Answers capability questions from a table held in memory and opens the codec library with dlopen
 * only when the table cannot settle the answer or a handler is wanted. Both public calls reach the
 * engine through entry(), which has load() run once and keeps its outcome: two function pointers,
 * or a failure flag. A failed load is final for this object, as nothing tries again.
 */
#include "pluginengine.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>

#include <dlfcn.h>

namespace vexo {

namespace {

// The directory of the library this function is linked into: the plug-in's
// own, wherever Qt found it.
QString ownDirectory()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<const void *>(&ownDirectory), &info) || !info.dli_fname)
        return QString();
    return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
}

} // namespace

PluginEngine::PluginEngine(const char *key, std::initializer_list<FormatCapability> table,
                           FormatAnswer formatAnswer)
    : m_key(key), m_table(table), m_formatAnswer(formatAnswer)
{
}

QImageIOPlugin::Capabilities PluginEngine::capabilities(QIODevice *device,
                                                        const QByteArray &format) const
{
    if (!format.isEmpty()) {
        QImageIOPlugin::Capabilities listed;
        for (const FormatCapability &row : m_table) {
            if (format == row.format) {
                listed = row.capabilities;
                break;
            }
        }
        // A row that grants nothing counts as unlisted. After a failed load even a listed format
        // is refused, because create() could then only return null; until a load has been tried,
        // the flag is false and the table's grant stands.
        if (!listed || m_loadFailed.load(std::memory_order_acquire))
            return {};
        if (m_formatAnswer == FormatAnswer::FromTable)
            return listed;
    } else if (!device || !device->isOpen()) {
        return {};
    }
    const Entry *engine = entry();
    if (!engine)
        return {};
    return QImageIOPlugin::Capabilities::fromInt(engine->capabilities(device, &format));
}

QImageIOHandler *PluginEngine::create(QIODevice *device, const QByteArray &format) const
{
    const Entry *engine = entry();
    return engine ? engine->create(device, &format) : nullptr;
}

const PluginEngine::Entry *PluginEngine::entry() const
{
    // Concurrent callers wait here until load() has returned, so m_entry is complete before its
    // address is handed out.
    std::call_once(m_loadOnce, [this] { load(); });
    return m_loadFailed.load(std::memory_order_acquire) ? nullptr : &m_entry;
}

// The engine stays loaded for the life of the process: the handlers it
// creates run its code until Qt deletes them.
void PluginEngine::load() const
{
    const QString path = ownDirectory() + QLatin1Char('/') + QLatin1String(VEXO_ENGINE_SUBDIR)
            + QLatin1String("/vexo_") + QLatin1String(m_key) + QLatin1String("_engine.so");
    // RTLD_NOW makes unresolved symbols fail here, where it can be reported, instead of at a later
    // call; RTLD_LOCAL keeps the engine's symbols out of other libraries' lookups.
    void *library = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (library) {
        m_entry.capabilities = reinterpret_cast<decltype(m_entry.capabilities)>(
                dlsym(library, "vexo_engine_capabilities"));
        m_entry.create =
                reinterpret_cast<decltype(m_entry.create)>(dlsym(library, "vexo_engine_create"));
    }
    // Both pointers start as null, so a failed dlopen ends up here as well as a library lacking
    // one of the functions.
    if (!m_entry.capabilities || !m_entry.create) {
        const char *reason = library ? "it lacks the engine entry points" : dlerror();
        if (library)
            dlclose(library);
        qWarning("vexo_%s: cannot load %s (%s): the plug-in reads and writes nothing", m_key,
                 qPrintable(path), reason);
        m_loadFailed.store(true, std::memory_order_release);
    }
}

} // namespace vexo
