#pragma once

// A property a fuzz target checks beyond "no crash": aborts so that the
// engine records the input, with the reason on stderr.

#include <cstdio>
#include <cstdlib>

#define VELK_FUZZ_CHECK(cond, what)                                        \
  do {                                                                     \
    if (!(cond)) {                                                         \
      std::fprintf(stderr, "fuzz check failed: %s (%s)\n", (what), #cond); \
      std::abort();                                                        \
    }                                                                      \
  } while (0)
