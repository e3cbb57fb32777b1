// quenlivar-recorder: captures audio into WAV files, driven by JSON lines on stdin/stdout.
#include "lib.h"

int main() { return qv::recorder::recorder_main(); }
