#pragma once

// Shared by the function families; not part of the public surface.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/exec/functions/functions.h"

namespace velk::exec::expr::detail {

struct FunctionEntry {
  std::string_view name;
  ScalarFn fn;
};

std::span<const FunctionEntry> numeric_functions();
std::span<const FunctionEntry> string_functions();
std::span<const FunctionEntry> graph_functions();
std::span<const FunctionEntry> vector_functions();
std::span<const FunctionEntry> temporal_functions();

EvalError error(std::string message, Span span);
// "`{}` expects exactly 1 argument"
EvalError arity1_error(std::string_view name, Span span);
inline bool is_arity1(std::span<const RuntimeValue> args) { return args.size() == 1; }

// Unicode White_Space.
bool is_white_space(char32_t c);
std::u32string decode(std::string_view s);
std::string encode(std::u32string_view s);
std::string_view trim_white(std::string_view s, bool left, bool right);

}  // namespace velk::exec::expr::detail
