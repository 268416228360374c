// SPDX-License-Identifier: MIT
#include <GL/glx.h>

#include "entry_point.h"

// GLX answers for any name its dispatcher knows, whether or not the current
// context's driver implements it.
std::uintptr_t lookUpEntryPoint(const char* name) {
  return reinterpret_cast<std::uintptr_t>(
      glXGetProcAddressARB(reinterpret_cast<const GLubyte*>(name)));
}
