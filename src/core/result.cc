#include "core/result.h"

#include <cstdio>
#include <cstdlib>

namespace velk {

// A broken internal invariant ends the process; stored data never gets here.
void assert_failed(const char* cond, const char* msg, const char* file, int line) {
  std::fprintf(stderr, "velkdb: internal assertion failed: %s (%s) at %s:%d\n", msg, cond, file, line);
  std::abort();
}

}  // namespace velk
