// Collection and graph functions: sizes, list access, keys and properties,
// node and relationship identity, paths.

#include <fmt/format.h>

#include "core/text.h"
#include "query/exec/functions/functions_internal.h"

namespace velk::exec::expr::detail {

namespace {

using Args = std::span<const RuntimeValue>;
using R = EvalResult<RuntimeValue>;
using K = RuntimeValue::Kind;

#define VELK_ARITY1(name, a, span) \
  if (!is_arity1(a)) return std::unexpected(arity1_error(name, span))

R fn_size(std::string_view name, Args a, Span span) {
  VELK_ARITY1(name, a, span);
  const RuntimeValue& v = a[0];
  switch (v.kind()) {
    case K::String: {
      const std::string& s = *v.as_string();
      int64_t n = 0;
      for (char c : s) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
      return RuntimeValue::integer(n);
    }
    case K::List: return RuntimeValue::integer(static_cast<int64_t>(v.as_list()->size()));
    case K::Map: return RuntimeValue::integer(static_cast<int64_t>(v.as_map()->size()));
    case K::Vector: return RuntimeValue::integer(static_cast<int64_t>(v.as_vector()->size()));
    case K::Vector8: return RuntimeValue::integer(static_cast<int64_t>(v.as_vector8()->codes.size()));
    case K::Path: {
      const auto& p = *v.as_path();
      if (p.empty()) return RuntimeValue::null();
      return RuntimeValue::integer(static_cast<int64_t>((p.size() - 1) / 2));
    }
    default: return RuntimeValue::null();
  }
}

R fn_head(std::string_view name, Args a, Span span) {
  VELK_ARITY1(name, a, span);
  auto* l = a[0].as_list();
  return l && !l->empty() ? l->front() : RuntimeValue::null();
}

R fn_last(std::string_view name, Args a, Span span) {
  VELK_ARITY1(name, a, span);
  auto* l = a[0].as_list();
  return l && !l->empty() ? l->back() : RuntimeValue::null();
}

R fn_tail(std::string_view name, Args a, Span span) {
  VELK_ARITY1(name, a, span);
  auto* l = a[0].as_list();
  if (!l) return RuntimeValue::null();
  if (l->empty()) return RuntimeValue::list({});
  return RuntimeValue::list(std::vector<RuntimeValue>(l->begin() + 1, l->end()));
}

R fn_coalesce(std::string_view, Args a, Span) {
  for (const auto& v : a) {
    if (!v.is_null()) return v;
  }
  return RuntimeValue::null();
}

const ValueMap* property_map(const RuntimeValue& v) {
  if (auto* m = v.as_map()) return m;
  if (auto* n = v.as_node()) return &n->properties;
  if (auto* r = v.as_rel()) return &r->properties;
  return nullptr;
}

R fn_keys(std::string_view name, Args a, Span span) {
  VELK_ARITY1(name, a, span);
  const ValueMap* m = property_map(a[0]);
  if (!m) return RuntimeValue::null();
  std::vector<RuntimeValue> out;
  out.reserve(m->size());
  for (const auto& [k, v] : *m) out.push_back(RuntimeValue::string(k));
  return RuntimeValue::list(std::move(out));
}

R fn_properties(std::string_view name, Args a, Span span) {
  VELK_ARITY1(name, a, span);
  const ValueMap* m = property_map(a[0]);
  return m ? RuntimeValue::map(*m) : RuntimeValue::null();
}

R fn_labels(std::string_view name, Args a, Span span) {
  VELK_ARITY1(name, a, span);
  auto* n = a[0].as_node();
  if (!n) return RuntimeValue::null();
  std::vector<RuntimeValue> out;
  out.reserve(n->labels.size());
  for (const auto& l : n->labels) out.push_back(RuntimeValue::string(l));
  return RuntimeValue::list(std::move(out));
}

R fn_type(std::string_view name, Args a, Span span) {
  VELK_ARITY1(name, a, span);
  auto* r = a[0].as_rel();
  return r ? RuntimeValue::string(r->edge_type) : RuntimeValue::null();
}

R fn_id(std::string_view name, Args a, Span span) {
  VELK_ARITY1(name, a, span);
  if (auto* n = a[0].as_node()) return RuntimeValue::string(n->id.to_string());
  if (auto* r = a[0].as_rel()) return RuntimeValue::string(fmt::format("{}:{}", r->src, r->dst));
  return RuntimeValue::null();
}

R fn_element_id(std::string_view name, Args a, Span span) {
  VELK_ARITY1(name, a, span);
  if (auto* n = a[0].as_node()) return RuntimeValue::string(n->id.to_string());
  if (auto* r = a[0].as_rel()) return RuntimeValue::string(fmt::format("{}-{}->{}", r->edge_type, r->src, r->dst));
  return RuntimeValue::null();
}

template <bool Nodes>
R path_elements(std::string_view name, Args a, Span span) {
  VELK_ARITY1(name, a, span);
  auto* p = a[0].as_path();
  if (!p) return RuntimeValue::null();
  std::vector<RuntimeValue> out;
  for (size_t i = Nodes ? 0 : 1; i < p->size(); i += 2) {
    const RuntimeValue& e = (*p)[i];
    if (Nodes ? e.kind() == K::Node : e.kind() == K::Rel) out.push_back(e);
  }
  return RuntimeValue::list(std::move(out));
}

R fn_path(std::string_view, Args a, Span) { return RuntimeValue::path(std::vector<RuntimeValue>(a.begin(), a.end())); }

R fn_label_eq(std::string_view, Args a, Span span) {
  if (a.size() != 2 || !a[1].as_string()) return std::unexpected(error("__label_eq expects (node, string)", span));
  if (a[0].is_null()) return RuntimeValue::null();
  auto* n = a[0].as_node();
  if (!n) return RuntimeValue::boolean(false);
  const std::string& label = *a[1].as_string();
  bool found = std::binary_search(n->labels.begin(), n->labels.end(), label) ||
               std::find(n->labels.begin(), n->labels.end(), label) != n->labels.end();
  return RuntimeValue::boolean(found);
}

#undef VELK_ARITY1

constexpr FunctionEntry kEntries[] = {
    {"size", fn_size},
    {"length", fn_size},
    {"head", fn_head},
    {"last", fn_last},
    {"tail", fn_tail},
    {"coalesce", fn_coalesce},
    {"keys", fn_keys},
    {"properties", fn_properties},
    {"labels", fn_labels},
    {"type", fn_type},
    {"id", fn_id},
    {"elementid", fn_element_id},
    {"nodes", path_elements<true>},
    {"relationships", path_elements<false>},
    {"__path", fn_path},
    {"__label_eq", fn_label_eq},
};

}  // namespace

std::span<const FunctionEntry> graph_functions() { return kEntries; }

}  // namespace velk::exec::expr::detail
