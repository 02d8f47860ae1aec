#include "query/exec/eval_context.h"

namespace velk::exec::expr {

EvalResult<RuntimeValue> EvalContext::regex_match(const RuntimeValue& left, const RuntimeValue& right, Span span) {
  // Same operand rules as the uncached operator: anything but two strings is NULL.
  if (left.kind() != RuntimeValue::Kind::String || right.kind() != RuntimeValue::Kind::String) {
    return RuntimeValue::null();
  }
  const std::string& pattern = *right.as_string();
  auto it = regexes_.find(pattern);
  if (it == regexes_.end()) {
    // A pattern that does not compile is not cached, so every row reports it
    // with its own span.
    auto re = VELK_TRY(CompiledRegex::compile(pattern, span));
    if (regexes_.size() >= kMaxPatterns) regexes_.clear();
    it = regexes_.emplace(pattern, std::move(re)).first;
  }
  return RuntimeValue::boolean(it->second.matches(*left.as_string()));
}

}  // namespace velk::exec::expr
