#pragma once

#include <functional>
#include <map>
#include <string>

#include "query/exec/values/operators.h"
#include "query/exec/query_error.h"
#include "query/exec/values/value.h"

namespace velk::exec::expr {

// State an operator may keep while it evaluates the same expressions over
// many rows. Results never depend on it: a fresh context and a reused one give
// the same values and errors. One context serves one thread at a time.
class EvalContext {
 public:
  // `=~` with each distinct pattern text compiled once.
  EvalResult<RuntimeValue> regex_match(const RuntimeValue& left, const RuntimeValue& right, Span span);

  size_t cached_patterns() const { return regexes_.size(); }

 private:
  // Bounds the memory a query with many distinct patterns can pin.
  static constexpr size_t kMaxPatterns = 256;

  // Ordered, not hashed: keys are user text.
  std::map<std::string, CompiledRegex, std::less<>> regexes_;
};

}  // namespace velk::exec::expr
