#include "storage/record/value.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/float_text.h"
#include "core/text.h"

namespace velk {

// ---- PropertyMap ----

PropertyMap::PropertyMap(std::initializer_list<Entry> entries)
    : PropertyMap(from_entries(std::vector<Entry>(entries))) {}

PropertyMap PropertyMap::from_entries(std::vector<Entry> entries) {
  // Readers mostly hand over names already ascending and distinct.
  const bool ascending = std::adjacent_find(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
                           return !(a.first < b.first);
                         }) == entries.end();
  if (ascending) {
    PropertyMap m;
    m.entries_ = std::move(entries);
    return m;
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.first < b.first; });
  // Keep the last of each run of equal names.
  PropertyMap m;
  m.entries_.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    m.entries_.push_back(std::move(entries[i]));
  }
  return m;
}

std::vector<PropertyMap::Entry>::iterator PropertyMap::lower_bound(std::string_view name) {
  return std::lower_bound(entries_.begin(), entries_.end(), name,
                          [](const Entry& e, std::string_view n) { return std::string_view(e.first) < n; });
}

std::vector<PropertyMap::Entry>::const_iterator PropertyMap::lower_bound(std::string_view name) const {
  return std::lower_bound(entries_.begin(), entries_.end(), name,
                          [](const Entry& e, std::string_view n) { return std::string_view(e.first) < n; });
}

void PropertyMap::insert(std::string name, Value value) {
  auto it = lower_bound(name);
  if (it != entries_.end() && it->first == name) {
    it->second = std::move(value);
  } else {
    entries_.emplace(it, std::move(name), std::move(value));
  }
}

const Value* PropertyMap::get(std::string_view name) const {
  auto it = lower_bound(name);
  return it != entries_.end() && it->first == name ? &it->second : nullptr;
}

Value* PropertyMap::get_mut(std::string_view name) {
  auto it = lower_bound(name);
  return it != entries_.end() && it->first == name ? &it->second : nullptr;
}

std::optional<Value> PropertyMap::remove(std::string_view name) {
  auto it = lower_bound(name);
  if (it == entries_.end() || it->first != name) return std::nullopt;
  std::optional<Value> out(std::move(it->second));
  entries_.erase(it);
  return out;
}

namespace {

// True when `leaf` holds for the value or for any value nested in its lists
// and maps.
bool any_nested(const Value& v, bool (*leaf)(const Value&)) {
  if (leaf(v)) return true;
  if (const Value::List* items = v.as_list()) {
    return std::any_of(items->begin(), items->end(), [&](const Value& item) { return any_nested(item, leaf); });
  }
  if (const PropertyMap* map = v.as_map()) {
    return std::any_of(map->begin(), map->end(), [&](const PropertyMap::Entry& e) { return any_nested(e.second, leaf); });
  }
  return false;
}

std::optional<std::string_view> first_property_with(const PropertyMap& map, bool (Value::*test)() const) {
  for (const auto& [name, value] : map) {
    if ((value.*test)()) return std::string_view(name);
  }
  return std::nullopt;
}

bool non_finite_vector_leaf(const Value& v) {
  if (const auto* vec = v.as_vec()) return std::any_of(vec->begin(), vec->end(), [](float f) { return !std::isfinite(f); });
  if (const auto* q = v.as_vec_i8()) return !std::isfinite(q->scale);
  return false;
}

bool non_finite_number_leaf(const Value& v) {
  const double* d = v.as_f64();
  return d != nullptr && !std::isfinite(*d);
}

}  // namespace

std::optional<std::string_view> PropertyMap::non_finite_vector_property() const {
  return first_property_with(*this, &Value::has_non_finite_vector);
}

std::optional<std::string_view> PropertyMap::non_finite_number_property() const {
  return first_property_with(*this, &Value::has_non_finite_number);
}

uint32_t PropertyMap::json_nesting() const {
  uint32_t deepest = 0;
  for (const auto& e : entries_) deepest = std::max(deepest, e.second.json_nesting());
  return 1 + deepest;
}

bool operator==(const PropertyMap& a, const PropertyMap& b) { return a.entries_ == b.entries_; }

void PropertyMap::append_debug(std::string& out) const {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : entries_) {
    if (!first) out += ", ";
    first = false;
    text::append_debug_quoted(out, name);
    out += ": ";
    value.append_debug(out);
  }
  out.push_back('}');
}

// ---- Value ----

bool operator==(const Value& a, const Value& b) { return a.payload_ == b.payload_; }

const char* Value::kind_name(Kind k) {
  static constexpr const char* kNames[] = {"Null", "Bool", "I64",  "F64",      "Str",  "Bytes",
                                           "Vec",  "VecI8", "Date", "DateTime", "List", "Map"};
  return kNames[static_cast<size_t>(k)];
}

namespace {

template <class Seq, class Fn>
void append_seq(std::string& out, const Seq& seq, Fn&& each) {
  out.push_back('[');
  bool first = true;
  for (const auto& x : seq) {
    if (!first) out += ", ";
    first = false;
    each(x);
  }
  out.push_back(']');
}

}  // namespace

void Value::append_debug(std::string& out) const {
  auto put = std::back_inserter(out);
  out += kind_name(kind());
  switch (kind()) {
    case Kind::Null:
      return;
    case Kind::Bool:
      out += *as_bool() ? "(true)" : "(false)";
      return;
    case Kind::I64:
      fmt::format_to(put, "({})", *as_i64());
      return;
    case Kind::F64:
      out.push_back('(');
      float_text::append_debug_f64(out, *as_f64());
      out.push_back(')');
      return;
    case Kind::Str:
      out.push_back('(');
      text::append_debug_quoted(out, *as_str());
      out.push_back(')');
      return;
    case Kind::Bytes:
      out.push_back('(');
      append_seq(out, *as_bytes(), [&](uint8_t b) { fmt::format_to(put, "{}", b); });
      out.push_back(')');
      return;
    case Kind::Vec:
      out.push_back('(');
      append_seq(out, *as_vec(), [&](float f) { float_text::append_debug_f32(out, f); });
      out.push_back(')');
      return;
    case Kind::VecI8: {
      const VecI8& v = *as_vec_i8();
      out += " { codes: ";
      append_seq(out, v.codes, [&](int8_t c) { fmt::format_to(put, "{}", static_cast<int>(c)); });
      out += ", scale: ";
      float_text::append_debug_f32(out, v.scale);
      out += " }";
      return;
    }
    case Kind::Date:
      fmt::format_to(put, "({})", as_date()->days);
      return;
    case Kind::DateTime:
      fmt::format_to(put, "({})", as_datetime()->micros);
      return;
    case Kind::List:
      out.push_back('(');
      append_seq(out, *as_list(), [&](const Value& v) { v.append_debug(out); });
      out.push_back(')');
      return;
    case Kind::Map:
      out.push_back('(');
      as_map()->append_debug(out);
      out.push_back(')');
      return;
  }
}

std::string Value::fmt_debug() const {
  std::string out;
  append_debug(out);
  return out;
}

bool Value::has_non_finite_vector() const { return any_nested(*this, non_finite_vector_leaf); }

bool Value::has_non_finite_number() const { return any_nested(*this, non_finite_number_leaf); }

uint32_t Value::json_nesting() const {
  switch (kind()) {
    case Kind::Date:
    case Kind::DateTime:
    case Kind::Vec:
      return 1;
    case Kind::Bytes:
      return 2;
    case Kind::VecI8:
      return 3;
    case Kind::List: {
      uint32_t deepest = 0;
      for (const auto& v : *as_list()) deepest = std::max(deepest, v.json_nesting());
      return 2 + deepest;
    }
    case Kind::Map:
      return 1 + as_map()->json_nesting();
    default:
      return 0;
  }
}

}  // namespace velk
