// SPDX-License-Identifier: MIT
#include <windows.h>

#include "entry_point.h"

// Needs a current rendering context; the address may differ between contexts.
std::uintptr_t lookUpEntryPoint(const char* name) {
  return reinterpret_cast<std::uintptr_t>(wglGetProcAddress(name));
}
