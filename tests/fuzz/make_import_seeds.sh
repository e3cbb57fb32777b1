#!/bin/sh
# Seeds for the import fuzzer: a short tone in every format the import reads, each file prefixed
# with the byte that makes the fuzzer give it the matching extension.
set -eu
out=$1
rm -rf "$out"
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ff() { rate=$1; shift; ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "sine=f=440:d=0.2:r=$rate" "$@"; }
seed() { printf "\\$(printf '%03o' "$1")" > "$out/$3"; cat "$tmp/$2" >> "$out/$3"; }
ff 16000 "$tmp/r.wav";                              seed 0 r.wav recording-wav
ff 44100 -ac 2 "$tmp/a.wav";                       seed 0 a.wav stereo-wav
ff 48000 -c:a pcm_f32le "$tmp/f.wav";              seed 0 f.wav float-wav
ff 22050 "$tmp/a.mp3";                             seed 1 a.mp3 mp3
ff 44100 -c:a aac "$tmp/a.m4a";                    seed 2 a.m4a m4a
ff 44100 -c:a aac "$tmp/a.aac";                    seed 3 a.aac adts
ff 44100 -c:a libvorbis "$tmp/a.ogg";              seed 4 a.ogg vorbis
ff 8000 -ac 3 -c:a flac "$tmp/a.flac";             seed 5 a.flac flac
ff 48000 -c:a libopus "$tmp/a.opus";               seed 6 a.opus opus
ff 48000 -c:a libopus "$tmp/a.webm";               seed 7 a.webm webm
ff 16000 -c:a adpcm_ms "$tmp/adpcm.wav";           seed 0 adpcm.wav adpcm-wav
