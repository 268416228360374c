// SPDX-License-Identifier: MIT
#include "removal_on_signal.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace {

constexpr int kStoppingSignals[] = {SIGINT, SIGTERM, SIGHUP};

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

// Installs the handler once, for each stopping signal that is not ignored.
void installHandler() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (const int signal : kStoppingSignals) {
    struct sigaction before = {};
    if (sigaction(signal, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    struct sigaction handler = {};
    handler.sa_handler = removeAndStop;
    sigemptyset(&handler.sa_mask);
    for (const int other : kStoppingSignals) sigaddset(&handler.sa_mask, other);
    sigaction(signal, &handler, nullptr);
  }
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
