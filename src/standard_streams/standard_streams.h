// SPDX-License-Identifier: MIT
// Guards the standard streams against what would otherwise end the run
// silently or send its output astray. One implementation per system:
// standard_streams_posix.cpp, standard_streams_windows.cpp.
#pragma once

// Call first thing. A standard stream the process was started without would
// otherwise lend its number to the display connection or the report, and
// console output would land inside them; and a reader of standard output
// that went away, or a file-size limit met, would kill the run before its
// report is in place.
void guardStandardStreams();

// Whether the process was started without this standard stream (0, 1 or 2),
// so that guardStandardStreams() put a placeholder on its number: a path
// through /proc to that stream (/dev/stderr) then leads nowhere, as it would
// have. POSIX only.
bool startedWithout(int stream);

// The errno for a write to a standard stream that has just failed, as POSIX
// names it: on Windows a pipe whose reader has gone is EPIPE, where the C
// runtime says EINVAL.
int streamWriteError();
