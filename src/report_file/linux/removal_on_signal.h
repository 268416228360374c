// SPDX-License-Identifier: MIT
// Removes a file that the run named only for a while (the new report's
// temporary file, before it takes the report's place) when the run is
// ended by a signal (any whose default ends a program: SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, the real-time ones and the rest; not
// SIGKILL), and then lets the signal end the run as it would have. A signal
// that the run was started ignoring (nohup) stays ignored. One file at a
// time.
#pragma once

// From now on a stopping signal removes name in the folder.
void removeOnSignal(int folder, const char* name);
// From now on it does not: the file took the report's place, or is gone.
void keepOnSignal();
