/*
 * Binds the Tarvo format's names to vexo::MergedImageHandler, whose behaviour TrvHandler inherits
 * unchanged.
 */
#pragma once

#include "mergedimagehandler.h"

struct TrvFormat
{
    static constexpr const char *handlerClass = "TrvHandler";
    static constexpr const char *formatKey = "trv";
    static constexpr char mimeType[] = "application/x-tarvo";
};

class TrvHandler : public vexo::MergedImageHandler<TrvFormat>
{
};
