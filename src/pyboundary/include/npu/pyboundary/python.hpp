// The CPython C interface, included the one way every file of the boundary
// includes it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Marks a C entry point of the shared Python library that the extension
// module stubs call; nothing else leaves the library.
#define NPU_PY_EXPORT extern "C" __attribute__((visibility("default")))
