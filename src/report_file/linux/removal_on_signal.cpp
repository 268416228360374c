// SPDX-License-Identifier: MIT
#include "removal_on_signal.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace {

// The signals whose default ends the program (SIGKILL aside, which no one
// can catch); the real-time ones are added at run time.
constexpr int kStoppingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                                    SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,
                                    SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                                    SIGPROF, SIGIO,   SIGPWR,    SIGSYS};

// What the handler removes: the state that only a signal handler reaches.
// armed is set last and cleared first, so that the handler never sees a
// name half copied.
volatile std::sig_atomic_t armed = 0;
int armedFolder = -1;
char armedName[NAME_MAX + 1] = {};

void removeAndStop(int signal) {
  if (armed != 0) unlinkat(armedFolder, armedName, 0);
  struct sigaction standard = {};
  standard.sa_handler = SIG_DFL;
  sigaction(signal, &standard, nullptr);
  raise(signal);
}

// Takes the signal over where it still does what it does by default: one
// the run was started ignoring stays ignored, and a handler of a library's
// (a sanitizer's) stays.
void takeOver(int signal) {
  struct sigaction before = {};
  if (sigaction(signal, nullptr, &before) != 0 || before.sa_handler != SIG_DFL ||
      (before.sa_flags & SA_SIGINFO) != 0) {
    return;
  }
  struct sigaction handler = {};
  handler.sa_handler = removeAndStop;
  sigfillset(&handler.sa_mask);
  sigaction(signal, &handler, nullptr);
}

// Installs the handler once, for each stopping signal.
void installHandler() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (const int signal : kStoppingSignals) takeOver(signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) takeOver(signal);
}

}  // namespace

void removeOnSignal(int folder, const char* name) {
  installHandler();
  armed = 0;
  armedFolder = folder;
  std::strncpy(armedName, name, NAME_MAX);
  armedName[NAME_MAX] = '\0';
  armed = 1;
}

void keepOnSignal() { armed = 0; }
