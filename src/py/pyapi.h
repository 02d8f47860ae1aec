#pragma once

// The one place that includes Python.h: the module is built against the
// stable ABI, so only limited-API calls are available.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define VELK_PY_EXPORT __attribute__((visibility("default")))
