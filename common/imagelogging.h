// Logging categories of the plug-ins that have one of their own. Each
// plug-in defines only its own category, enabled from warnings upward.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(LOG_XCFPLUGIN)
Q_DECLARE_LOGGING_CATEGORY(LOG_EPSPLUGIN)
Q_DECLARE_LOGGING_CATEGORY(LOG_HDRPLUGIN)
Q_DECLARE_LOGGING_CATEGORY(LOG_PFMPLUGIN)
Q_DECLARE_LOGGING_CATEGORY(LOG_PXRPLUGIN)
