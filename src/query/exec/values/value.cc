#include "query/exec/values/value.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace velk::exec {

// ---- ValueMap ----

ValueMap::ValueMap() = default;
ValueMap::ValueMap(const ValueMap&) = default;
ValueMap::ValueMap(ValueMap&&) noexcept = default;
ValueMap& ValueMap::operator=(const ValueMap&) = default;
ValueMap& ValueMap::operator=(ValueMap&&) noexcept = default;
ValueMap::~ValueMap() = default;

ValueMap::ValueMap(std::initializer_list<Entry> entries) {
  *this = from_entries(std::vector<Entry>(entries));
}

ValueMap ValueMap::from_sorted(std::vector<Entry> entries) {
  ValueMap m;
  m.entries_ = std::move(entries);
  return m;
}

ValueMap ValueMap::from_entries(std::vector<Entry> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.first < b.first; });
  ValueMap m;
  m.entries_.reserve(entries.size());
  for (auto& e : entries) {
    if (!m.entries_.empty() && m.entries_.back().first == e.first) {
      m.entries_.back().second = std::move(e.second);
    } else {
      m.entries_.push_back(std::move(e));
    }
  }
  return m;
}

void ValueMap::insert(std::string key, RuntimeValue value) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, const std::string& k) { return e.first < k; });
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    entries_.emplace(it, std::move(key), std::move(value));
  }
}

const RuntimeValue* ValueMap::get(std::string_view key) const {
  // Rows and property sets mostly hold a few short keys: a pass that compares
  // lengths first finds one faster than a binary search of three-way
  // compares.
  constexpr size_t kScanned = 8;
  if (entries_.size() <= kScanned) {
    const size_t n = key.size();
    for (const auto& e : entries_) {
      if (e.first.size() != n) continue;
      // Keys are short: a byte loop beats a call to memcmp.
      const char* k = e.first.data();
      size_t i = 0;
      while (i < n && k[i] == key[i]) ++i;
      if (i == n) return &e.second;
    }
    return nullptr;
  }
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return std::string_view(e.first) < k; });
  if (it != entries_.end() && it->first == key) return &it->second;
  return nullptr;
}

RuntimeValue* ValueMap::get_mut(std::string_view key) {
  return const_cast<RuntimeValue*>(static_cast<const ValueMap*>(this)->get(key));
}

bool ValueMap::remove(std::string_view key) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return std::string_view(e.first) < k; });
  if (it == entries_.end() || it->first != key) return false;
  entries_.erase(it);
  return true;
}

// ---- type names ----

std::string_view RuntimeValue::type_name(Kind k) {
  switch (k) {
    case Kind::Null: return "NULL";
    case Kind::Bool: return "BOOLEAN";
    case Kind::Integer: return "INTEGER";
    case Kind::Float: return "FLOAT";
    case Kind::String: return "STRING";
    case Kind::List: return "LIST";
    case Kind::Map: return "MAP";
    case Kind::Node: return "NODE";
    case Kind::Rel: return "RELATIONSHIP";
    case Kind::Date: return "DATE";
    case Kind::DateTime: return "DATETIME";
    case Kind::Bytes: return "BYTES";
    case Kind::Vector: return "VECTOR";
    case Kind::Vector8: return "VECTOR";
    case Kind::Path: return "PATH";
  }
  return "NULL";
}

// ---- ordering and equality ----

namespace {

template <class T>
Ordering cmp3(const T& a, const T& b) {
  if (a < b) return Ordering::Less;
  if (b < a) return Ordering::Greater;
  return Ordering::Equal;
}

Ordering cmp_f64(double a, double b) {
  if (a != a || b != b) return Ordering::Incomparable;
  return cmp3(a, b);  // -0.0 == 0.0 under <
}

bool numeric_pair(const RuntimeValue& a, const RuntimeValue& b, double& x, double& y) {
  using K = RuntimeValue::Kind;
  auto num = [](const RuntimeValue& v, double& out) {
    if (v.kind() == K::Integer) {
      out = static_cast<double>(*v.as_integer());
      return true;
    }
    if (v.kind() == K::Float) {
      out = *v.as_float();
      return true;
    }
    return false;
  };
  return num(a, x) && num(b, y);
}

bool seq_eq(const std::vector<RuntimeValue>& a, const std::vector<RuntimeValue>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!RuntimeValue::eq(a[i], b[i])) return false;
  }
  return true;
}

bool map_eq(const ValueMap& a, const ValueMap& b) {
  if (a.size() != b.size()) return false;
  auto ia = a.begin();
  for (auto ib = b.begin(); ib != b.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !RuntimeValue::eq(ia->second, ib->second)) return false;
  }
  return true;
}

bool vec_f32_eq(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

}  // namespace

Ordering RuntimeValue::compare(const RuntimeValue& a, const RuntimeValue& b) {
  const Kind ka = a.kind(), kb = b.kind();
  if (ka == Kind::Null || kb == Kind::Null) return Ordering::Incomparable;
  if (ka == Kind::Integer && kb == Kind::Integer) return cmp3(*a.as_integer(), *b.as_integer());
  double x, y;
  if (numeric_pair(a, b, x, y)) return cmp_f64(x, y);
  if (ka != kb) return Ordering::Incomparable;
  switch (ka) {
    case Kind::Bool: return cmp3(*a.as_bool(), *b.as_bool());
    case Kind::String: {
      int c = a.as_string()->compare(*b.as_string());
      return c < 0 ? Ordering::Less : (c > 0 ? Ordering::Greater : Ordering::Equal);
    }
    case Kind::Date: return cmp3(a.as_date()->days, b.as_date()->days);
    case Kind::DateTime: return cmp3(a.as_datetime()->micros, b.as_datetime()->micros);
    default: return Ordering::Incomparable;
  }
}

namespace {

// Ternary AND over n element comparisons: a false decides, an unknown stays
// unknown unless a false follows.
template <class Each>
std::optional<bool> all_equal(size_t n, Each each) {
  bool unknown = false;
  for (size_t i = 0; i < n; ++i) {
    std::optional<bool> r = each(i);
    if (!r) {
      unknown = true;
    } else if (!*r) {
      return false;
    }
  }
  if (unknown) return std::nullopt;
  return true;
}

std::optional<bool> seq_equals(const std::vector<RuntimeValue>& a, const std::vector<RuntimeValue>& b) {
  if (a.size() != b.size()) return false;
  return all_equal(a.size(), [&](size_t i) { return RuntimeValue::equals(a[i], b[i]); });
}

std::optional<bool> map_equals(const ValueMap& a, const ValueMap& b) {
  const auto &ea = a.entries(), &eb = b.entries();
  if (ea.size() != eb.size()) return false;
  for (size_t i = 0; i < ea.size(); ++i) {
    if (ea[i].first != eb[i].first) return false;
  }
  return all_equal(ea.size(), [&](size_t i) { return RuntimeValue::equals(ea[i].second, eb[i].second); });
}

}  // namespace

std::optional<bool> RuntimeValue::equals(const RuntimeValue& a, const RuntimeValue& b) {
  const Kind ka = a.kind(), kb = b.kind();
  if (ka == Kind::Null || kb == Kind::Null) return std::nullopt;
  double x, y;
  if (ka != Kind::Integer || kb != Kind::Integer) {
    if (numeric_pair(a, b, x, y)) return x == y;
  }
  if (ka != kb) return false;
  switch (ka) {
    case Kind::Bool: return *a.as_bool() == *b.as_bool();
    case Kind::Integer: return *a.as_integer() == *b.as_integer();
    case Kind::Date: return a.as_date()->days == b.as_date()->days;
    case Kind::DateTime: return a.as_datetime()->micros == b.as_datetime()->micros;
    case Kind::String: return *a.as_string() == *b.as_string();
    case Kind::Bytes: return *a.as_bytes() == *b.as_bytes();
    case Kind::List: return seq_equals(*a.as_list(), *b.as_list());
    case Kind::Path: return seq_equals(*a.as_path(), *b.as_path());
    case Kind::Map: return map_equals(*a.as_map(), *b.as_map());
    case Kind::Node: return a.as_node()->id == b.as_node()->id;
    case Kind::Rel: {
      const RelValue &ra = *a.as_rel(), &rb = *b.as_rel();
      return ra.edge_type == rb.edge_type && ra.src == rb.src && ra.dst == rb.dst;
    }
    default: return false;  // vectors equal nothing
  }
}

bool RuntimeValue::cypher_eq(const RuntimeValue& a, const RuntimeValue& b) { return equals(a, b).value_or(false); }

bool RuntimeValue::eq(const RuntimeValue& a, const RuntimeValue& b) {
  const Kind k = a.kind();
  if (k != b.kind()) return false;
  switch (k) {
    case Kind::Null: return true;
    case Kind::Bool: return *a.as_bool() == *b.as_bool();
    case Kind::Integer: return *a.as_integer() == *b.as_integer();
    case Kind::Float: return *a.as_float() == *b.as_float();
    case Kind::String: return *a.as_string() == *b.as_string();
    case Kind::Bytes: return *a.as_bytes() == *b.as_bytes();
    case Kind::Date: return a.as_date()->days == b.as_date()->days;
    case Kind::DateTime: return a.as_datetime()->micros == b.as_datetime()->micros;
    case Kind::List: return seq_eq(*a.as_list(), *b.as_list());
    case Kind::Path: return seq_eq(*a.as_path(), *b.as_path());
    case Kind::Map: return map_eq(*a.as_map(), *b.as_map());
    case Kind::Node: {
      const NodeValue &na = *a.as_node(), &nb = *b.as_node();
      return na.id == nb.id && na.labels == nb.labels && map_eq(na.properties, nb.properties);
    }
    case Kind::Rel: {
      const RelValue &ra = *a.as_rel(), &rb = *b.as_rel();
      return ra.edge_type == rb.edge_type && ra.src == rb.src && ra.dst == rb.dst &&
             map_eq(ra.properties, rb.properties);
    }
    case Kind::Vector: return vec_f32_eq(*a.as_vector(), *b.as_vector());
    case Kind::Vector8: {
      const Vector8 &va = *a.as_vector8(), &vb = *b.as_vector8();
      return va.scale == vb.scale && va.codes == vb.codes;
    }
  }
  return false;
}

// ---- conversion from stored values ----

RuntimeValue into_runtime(Value v) { return RuntimeValue::from_storage(std::move(v)); }

RuntimeValue RuntimeValue::from_storage(Value v) {
  using SK = Value::Kind;
  auto& p = v.payload();
  switch (v.kind()) {
    case SK::Null: return null();
    case SK::Bool: return boolean(std::get<bool>(p));
    case SK::I64: return integer(std::get<int64_t>(p));
    case SK::F64: return float_(std::get<double>(p));
    case SK::Str: return string(std::move(std::get<std::string>(p)));
    case SK::Bytes: return bytes(std::move(std::get<Value::Bytes>(p)));
    case SK::Vec: return vector(std::move(std::get<std::vector<float>>(p)));
    case SK::VecI8: {
      auto& q = std::get<VecI8>(p);
      return vector8(std::move(q.codes), q.scale);
    }
    case SK::Date: return date(std::get<Value::Date>(p).days);
    case SK::DateTime: return datetime(std::get<Value::DateTime>(p).micros);
    case SK::List: {
      auto& items = std::get<Value::List>(p);
      std::vector<RuntimeValue> out;
      out.reserve(items.size());
      for (auto& item : items) out.push_back(from_storage(std::move(item)));
      return list(std::move(out));
    }
    case SK::Map: {
      const auto& m = std::get<PropertyMap>(p);
      std::vector<ValueMap::Entry> entries;
      entries.reserve(m.size());
      // PropertyMap only hands out const entries; copy the (sorted) entries.
      for (const auto& [k, val] : m) entries.emplace_back(k, from_storage(val));
      return map(ValueMap::from_sorted(std::move(entries)));
    }
  }
  return null();
}

bool value_map_entry_equals(const PropertyMap& map, std::string_view key, const RuntimeValue& value) {
  const Value* stored = map.get(key);
  if (!stored) return false;
  return RuntimeValue::cypher_eq(into_runtime(*stored), value);
}

// ---- key encoding ----

namespace {

void append_hex(std::string& out, uint64_t v, int digits) {
  static const char* kHex = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xf]);
}

void append_dec(std::string& out, int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }
void append_dec(std::string& out, uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

}  // namespace

void RuntimeValue::encode_key(std::string& out) const {
  switch (kind()) {
    case Kind::Null: out += "Z;"; return;
    case Kind::Bool: out += *as_bool() ? "B1" : "B0"; return;
    case Kind::Integer:
      out.push_back('I');
      append_dec(out, *as_integer());
      out.push_back(';');
      return;
    case Kind::Float: {
      double d = *as_float();
      // A whole float groups with the integer it equals under `=`, so 1.0
      // and 1 (and [1.0] and [1]) are one group; -0.0 becomes 0.
      if (d >= -0x1p63 && d < 0x1p63 && d == std::trunc(d)) {
        out.push_back('I');
        append_dec(out, static_cast<int64_t>(d));
        out.push_back(';');
        return;
      }
      out.push_back('F');
      append_hex(out, std::bit_cast<uint64_t>(d), 16);
      out.push_back(';');
      return;
    }
    case Kind::String: {
      const auto& s = *as_string();
      out.push_back('S');
      append_dec(out, static_cast<uint64_t>(s.size()));
      out.push_back(':');
      out += s;
      return;
    }
    case Kind::List:
    case Kind::Path: {
      const auto& items = kind() == Kind::List ? *as_list() : *as_path();
      out.push_back(kind() == Kind::List ? 'L' : 'P');
      append_dec(out, static_cast<uint64_t>(items.size()));
      out.push_back(':');
      for (const auto& v : items) v.encode_key(out);
      return;
    }
    case Kind::Map: {
      const auto& m = *as_map();
      out.push_back('M');
      append_dec(out, static_cast<uint64_t>(m.size()));
      out.push_back(':');
      for (const auto& [k, v] : m) {
        append_dec(out, static_cast<uint64_t>(k.size()));
        out.push_back('=');
        out += k;
        v.encode_key(out);
      }
      return;
    }
    case Kind::Node:
      out.push_back('N');
      as_node()->id.append_to(out);
      out.push_back(';');
      return;
    case Kind::Rel: {
      const auto& r = *as_rel();
      out.push_back('R');
      append_dec(out, static_cast<uint64_t>(r.edge_type.size()));
      out.push_back(':');
      out += r.edge_type;
      r.src.append_to(out);
      out.push_back('>');
      r.dst.append_to(out);
      out.push_back(';');
      return;
    }
    case Kind::Date:
      out.push_back('D');
      append_dec(out, static_cast<int64_t>(as_date()->days));
      out.push_back(';');
      return;
    case Kind::DateTime:
      out.push_back('T');
      append_dec(out, as_datetime()->micros);
      out.push_back(';');
      return;
    case Kind::Bytes: {
      const auto& b = *as_bytes();
      out.push_back('Y');
      append_dec(out, static_cast<uint64_t>(b.size()));
      out.push_back(':');
      for (uint8_t c : b) append_hex(out, c, 2);
      return;
    }
    case Kind::Vector: {
      const auto& v = *as_vector();
      out.push_back('V');
      append_dec(out, static_cast<uint64_t>(v.size()));
      out.push_back(':');
      for (float f : v) append_hex(out, std::bit_cast<uint32_t>(f), 8);
      return;
    }
    case Kind::Vector8: {
      const auto& v = *as_vector8();
      out.push_back('W');
      append_hex(out, std::bit_cast<uint32_t>(v.scale), 8);
      out.push_back(':');
      append_dec(out, static_cast<uint64_t>(v.codes.size()));
      out.push_back(':');
      for (int8_t c : v.codes) append_hex(out, static_cast<uint8_t>(c), 2);
      return;
    }
  }
}

}  // namespace velk::exec
