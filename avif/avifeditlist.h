#pragma once

#include <QtGlobal>

// Whether an AVIF image sequence says it plays once: true when the edit
// list of its colour track (moov/trak/edts/elst) is well formed and its
// flags lack the repeat bit. A missing or unreadable edit list, or one that
// asks for repetition, gives false.
bool colourTrackPlaysOnce(const uchar *file, qint64 size);
