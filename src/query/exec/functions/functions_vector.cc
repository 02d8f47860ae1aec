// Vector functions and the bm25 text score.

#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "query/exec/functions/functions_internal.h"
#include "storage/text/bm25.h"
#include "storage/text/tokenize.h"

namespace velk::exec::expr {

using K = RuntimeValue::Kind;

EvalResult<std::optional<std::vector<float>>> coerce_vector(const RuntimeValue& value, std::string_view function,
                                                            Span span) {
  using Out = std::optional<std::vector<float>>;
  switch (value.kind()) {
    case K::Null: return Out();
    case K::List: {
      const auto& items = *value.as_list();
      std::vector<float> out;
      out.reserve(items.size());
      for (size_t i = 0; i < items.size(); ++i) {
        if (auto* n = items[i].as_integer()) {
          out.push_back(static_cast<float>(*n));
        } else if (auto* f = items[i].as_float()) {
          out.push_back(static_cast<float>(*f));
        } else {
          return std::unexpected(EvalError{
              fmt::format("{}: vector elements must be numeric; got {} at index {}", function, items[i].type_name(), i),
              span});
        }
      }
      return Out(std::move(out));
    }
    case K::Vector: return Out(*value.as_vector());
    case K::Vector8: {
      const auto& v = *value.as_vector8();
      std::vector<float> out;
      out.reserve(v.codes.size());
      for (int8_t c : v.codes) out.push_back(static_cast<float>(c) * v.scale);
      return Out(std::move(out));
    }
    default:
      return std::unexpected(EvalError{fmt::format("{} requires vectors; got {}", function, value.type_name()), span});
  }
}

namespace {

struct Sums {
  double dot = -0.0, na = -0.0, nb = -0.0, dist = -0.0;
};

Sums sums(const std::vector<float>& a, const std::vector<float>& b) {
  Sums s;
  for (size_t i = 0; i < a.size(); ++i) {
    double x = a[i], y = b[i];
    s.dot += x * y;
    s.na += x * x;
    s.nb += y * y;
    double d = x - y;
    s.dist += d * d;
  }
  return s;
}

}  // namespace

EvalResult<std::optional<std::pair<double, bool>>> vector_similarity(uint8_t metric, const RuntimeValue& a,
                                                                     const RuntimeValue& b, Span span) {
  using Out = std::optional<std::pair<double, bool>>;
  auto va = VELK_TRY(coerce_vector(a, "vector", span));
  if (!va) return Out();
  auto vb = VELK_TRY(coerce_vector(b, "vector", span));
  if (!vb) return Out();
  if (va->size() != vb->size()) {
    return std::unexpected(EvalError{fmt::format("vector dimension mismatch ({} vs {})", va->size(), vb->size()), span});
  }
  Sums s = sums(*va, *vb);
  switch (metric) {
    case 0:
      if (va->empty() || s.na == 0 || s.nb == 0) return Out();
      return Out({s.dot / (std::sqrt(s.na) * std::sqrt(s.nb)), true});
    case 1: return Out({va->empty() ? 0.0 : s.dot, true});
    default: return Out({va->empty() ? 0.0 : std::sqrt(s.dist), false});
  }
}

double bm25_score(std::string_view document, std::string_view query) {
  auto doc = text::tokenize(document);
  if (doc.empty()) return 0.0;
  std::unordered_map<std::string_view, uint64_t> tf;
  tf.reserve(doc.size());
  for (const auto& t : doc) ++tf[t];
  auto q = text::tokenize(query);
  if (q.empty()) return 0.0;
  // The scalar has no corpus: idf is taken as 1 and the average length as 120.
  std::unordered_set<std::string_view> seen;
  double score = 0.0;
  for (const auto& t : q) {
    if (!seen.insert(t).second) continue;
    auto it = tf.find(t);
    if (it == tf.end()) continue;
    score += text::bm25_term_score(it->second, doc.size(), 120.0, 1.0);
  }
  return score;
}

namespace detail {

namespace {

using Args = std::span<const RuntimeValue>;
using R = EvalResult<RuntimeValue>;

R fn_vector(std::string_view name, Args a, Span span) {
  if (!is_arity1(a)) return std::unexpected(arity1_error(name, span));
  const RuntimeValue& v = a[0];
  if (v.is_null()) return RuntimeValue::null();
  if (v.kind() == K::Vector) return v;
  if (auto* items = v.as_list()) {
    std::vector<float> out;
    out.reserve(items->size());
    for (size_t i = 0; i < items->size(); ++i) {
      const RuntimeValue& e = (*items)[i];
      if (auto* n = e.as_integer()) {
        out.push_back(static_cast<float>(*n));
      } else if (auto* f = e.as_float()) {
        out.push_back(static_cast<float>(*f));
      } else {
        return std::unexpected(
            error(fmt::format("vector() requires numeric elements; got {} at index {}", e.type_name(), i), span));
      }
    }
    return RuntimeValue::vector(std::move(out));
  }
  return std::unexpected(error(fmt::format("vector() requires a list of numbers; got {}", v.type_name()), span));
}

R fn_similarity(std::string_view name, Args a, Span span) {
  if (a.size() != 2) return std::unexpected(error(fmt::format("`{}` expects exactly 2 vectors", name), span));
  auto va = VELK_TRY(coerce_vector(a[0], name, span));
  if (!va) return RuntimeValue::null();
  auto vb = VELK_TRY(coerce_vector(a[1], name, span));
  if (!vb) return RuntimeValue::null();
  if (va->size() != vb->size()) {
    return std::unexpected(
        error(fmt::format("{}: vectors must have the same dimension ({} vs {})", name, va->size(), vb->size()), span));
  }
  Sums s = sums(*va, *vb);
  if (name == "dot_product") return RuntimeValue::float_(s.dot);
  if (name == "euclidean_distance") return RuntimeValue::float_(std::sqrt(s.dist));
  if (va->empty() || s.na == 0 || s.nb == 0) return RuntimeValue::null();
  return RuntimeValue::float_(s.dot / (std::sqrt(s.na) * std::sqrt(s.nb)));
}

R fn_bm25(std::string_view, Args a, Span span) {
  auto shape = [&] { return std::unexpected(error("bm25(document, query) expects two strings", span)); };
  if (a.size() != 2) return shape();
  if (a[0].is_null() || a[1].is_null()) return RuntimeValue::null();
  if (!a[0].as_string() || !a[1].as_string()) return shape();
  return RuntimeValue::float_(bm25_score(*a[0].as_string(), *a[1].as_string()));
}

constexpr FunctionEntry kEntries[] = {
    {"vector", fn_vector},
    {"dot_product", fn_similarity},
    {"cosine_similarity", fn_similarity},
    {"euclidean_distance", fn_similarity},
    {"bm25", fn_bm25},
};

}  // namespace

std::span<const FunctionEntry> vector_functions() { return kEntries; }

}  // namespace detail
}  // namespace velk::exec::expr
