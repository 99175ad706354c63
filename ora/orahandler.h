/*
 * Binds the shared merged-image handler to OpenRaster's names.
 */
#pragma once

#include "mergedimagehandler.h"

struct OraFormat
{
    static constexpr const char *handlerClass = "OraHandler";
    static constexpr const char *formatKey = "ora";
    /* An array, not a pointer: canRead takes the length from sizeof, 17 - 1 = 16. */
    static constexpr char mimeType[] = "image/openraster";
};

class OraHandler : public vexo::MergedImageHandler<OraFormat>
{
};
