// Keeps standard input, output and error from being taken by files the run
// opens later. One implementation per system: standard_streams_posix.cpp,
// standard_streams_windows.cpp.
#pragma once

// Call first thing. A standard stream the process was started without would
// otherwise lend its number to the display connection or the report, and
// console output would land inside them.
void keepStandardStreamsOpen();
