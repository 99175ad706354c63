// 4096 distinct values below 2^31 that start the dissolve noise of each row.
#pragma once

#include <QtGlobal>

#include <array>

namespace xcf {

extern const std::array<quint32, 4096> dissolveSeeds;

} // namespace xcf
