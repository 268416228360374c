// SPDX-License-Identifier: MIT
// Looks up an OpenGL entry point by name for the current rendering context.
// One implementation per window-system binding: entry_point_glx.cpp,
// entry_point_wgl.cpp.
#pragma once

#include <cstdint>

// The entry point's address, or 0 when the look-up fails.
std::uintptr_t lookUpEntryPoint(const char* name);
