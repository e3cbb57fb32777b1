# Build step: turns the window icon PNGs into a C++ source, so the program carries its icon.
#   cmake -DOUT=<file.cpp> -DICONS="<png>;<png>;…" -P embed_icons.cmake
set(_arrays "")
set(_entries "")
set(_i 0)
foreach(_png IN LISTS ICONS)
  file(READ ${_png} _hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _arrays "const unsigned char kIcon${_i}[] = {${_bytes}};\n")
  string(APPEND _entries "    std::span<const unsigned char>(kIcon${_i}),\n")
  math(EXPR _i "${_i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from config/icons when the program is built; do not edit.
#include \"config/window_icons.h\"

namespace {
${_arrays}const std::span<const unsigned char> kIcons[] = {
${_entries}};
}  // namespace

std::span<const std::span<const unsigned char>> qv::config::window_icon_pngs() { return kIcons; }
")
file(RENAME ${OUT}.tmp ${OUT})
