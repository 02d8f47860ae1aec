#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "query/exec/query_error.h"
#include "query/exec/values/value.h"

namespace velk::exec::expr {

// One built-in scalar function over already evaluated arguments. `name` is
// the lower-case name the call was made with (two names share some bodies).
using ScalarFn = EvalResult<RuntimeValue> (*)(std::string_view name, std::span<const RuntimeValue> args, Span span);

// The body registered under a lower-case name, or null.
ScalarFn find_scalar_function(std::string_view lower_name);
// All registered names (lower case), for tests and tooling.
std::vector<std::string_view> scalar_function_names();

// Dispatches by lower-case name; unknown names fail with the "not supported"
// message.
EvalResult<RuntimeValue> call_scalar_function(std::string_view lower_name, std::span<const RuntimeValue> args,
                                              Span span);

// Vector components of a function argument; nothing for NULL.
EvalResult<std::optional<std::vector<float>>> coerce_vector(const RuntimeValue& value, std::string_view function,
                                                            Span span);
// (score, larger_is_better) under metric 0 cosine, 1 dot, 2 Euclidean.
EvalResult<std::optional<std::pair<double, bool>>> vector_similarity(uint8_t metric, const RuntimeValue& a,
                                                                     const RuntimeValue& b, Span span);
// Saturating term-frequency score of a document against a query text.
double bm25_score(std::string_view document, std::string_view query);

}  // namespace velk::exec::expr
