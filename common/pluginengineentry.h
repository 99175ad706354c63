// The two functions an engine library exports to its plug-in (see
// pluginengine.h), with C linkage so that the plug-in finds them by name.
// An engine answers capabilities() and create() exactly as a plug-in class
// would; the capabilities come back as their integer value.
#pragma once

#include <QByteArray>

class QIODevice;
class QImageIOHandler;

#define VEXO_ENGINE_EXPORT extern "C" __attribute__((visibility("default")))

VEXO_ENGINE_EXPORT int vexo_engine_capabilities(QIODevice *device, const QByteArray *format);
VEXO_ENGINE_EXPORT QImageIOHandler *vexo_engine_create(QIODevice *device, const QByteArray *format);
