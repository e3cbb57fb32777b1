#!/usr/bin/env bash
# Renders the artwork's SVG sources into the PNGs that the page and the program carry. The PNGs
# are committed, so only a change of artwork needs this (rsvg-convert from librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")"
ASSETS=../src/assets
ICONS=../../config/icons
mkdir -p "$ASSETS" "$ICONS"
rsvg-convert -w 1024 -h 1024 logo-on-dark.svg -o "$ASSETS/logo-on-dark.png"
rsvg-convert -w 1006 -h 328 wordmark-on-dark.svg -o "$ASSETS/wordmark-on-dark.png"
# Small sizes get simpler drawings: fine bars blur into a grey smear below 48 px.
icon() { rsvg-convert -w "$1" -h "$1" "$2" -o "$ICONS/$3.png"; }
icon 16 icon-tiny.svg 16x16
icon 24 icon-small.svg 24x24
icon 32 icon-small.svg 32x32
icon 48 icon.svg 48x48
icon 64 icon.svg 64x64
icon 128 icon.svg 128x128
icon 256 icon.svg 128x128@2x
