#pragma once

// Work whose recursion depth the caller's stack may not hold: run on a
// thread of its own whose stack size is known.

#include <cstddef>
#include <functional>
#include <string>

#include "core/result.h"

namespace velk::runtime {

// Runs `f` on a new thread with a stack of `stack_bytes` and waits for it.
// An exception `f` lets out is rethrown on the calling thread. Fails, with
// `f` not run, when no such thread can be started. The runtime the caller
// has entered is entered on the new thread too.
Result<void, std::string> run_on_stack(size_t stack_bytes, std::function<void()> f);

}  // namespace velk::runtime
