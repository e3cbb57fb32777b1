#pragma once
// The window's icon: our mark as PNG files at 16, 24, 32, 48, 64 and 256 pixels, compiled in.
#include <span>

namespace qv::config {

std::span<const std::span<const unsigned char>> window_icon_pngs();

}  // namespace qv::config
