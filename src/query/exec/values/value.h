#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/node_id.h"
#include "core/quantize.h"
#include "storage/record/value.h"

namespace velk::exec {

class RuntimeValue;

// Owning pointer that copies its target deeply. Keeps the rare large records
// (nodes, relationships) out of line so every value stays small.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

// Text key -> value, sorted by the keys' bytes, keys unique. A sorted vector:
// maps, rows and property sets are small and mostly read in order.
class ValueMap {
 public:
  using Entry = std::pair<std::string, RuntimeValue>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  ValueMap();
  ValueMap(std::initializer_list<Entry> entries);
  ValueMap(const ValueMap&);
  ValueMap(ValueMap&&) noexcept;
  ValueMap& operator=(const ValueMap&);
  ValueMap& operator=(ValueMap&&) noexcept;
  ~ValueMap();

  // Entries already sorted by key and unique (an ordered bulk build).
  static ValueMap from_sorted(std::vector<Entry> entries);
  // Any order; of repeated keys the last one wins.
  static ValueMap from_entries(std::vector<Entry> entries);

  // Binds `key`, replacing (and releasing) the value held before.
  void insert(std::string key, RuntimeValue value);
  const RuntimeValue* get(std::string_view key) const;
  RuntimeValue* get_mut(std::string_view key);
  bool contains(std::string_view key) const { return get(key) != nullptr; }
  bool remove(std::string_view key);

  // size, empty and reserve are defined below RuntimeValue: clang
  // instantiates constexpr vector members at once, which needs the element
  // type complete.
  size_t size() const;
  bool empty() const;
  void reserve(size_t n);
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

using Row = ValueMap;
using Params = ValueMap;

struct NodeValue {
  NodeId id;
  std::vector<std::string> labels;  // unique, ascending bytes
  ValueMap properties;
  // Carried by id for a variable the query never reads: the properties were
  // not read and `labels` holds at most the labels a pattern asked for.
  bool by_id = false;

  void fmt_debug(std::string& out) const;
};

struct RelValue {
  std::string edge_type;
  NodeId src;
  NodeId dst;
  ValueMap properties;

  void fmt_debug(std::string& out) const;
};

enum class Ordering : uint8_t { Less, Equal, Greater, Incomparable };

class RuntimeValue {
 public:
  struct Date {
    int32_t days = 0;
  };
  struct DateTime {
    int64_t micros = 0;
  };
  struct List {
    std::vector<RuntimeValue> items;
  };
  struct Path {
    std::vector<RuntimeValue> items;
  };
  struct Bytes {
    std::vector<uint8_t> data;
  };
  struct Vector {
    std::vector<float> items;
  };
  using Vector8 = velk::VecI8;

  // Alternatives in declaration order; `Kind` follows it.
  using Payload = std::variant<std::monostate, bool, int64_t, double, std::string, List, ValueMap, Box<NodeValue>,
                               Box<RelValue>, Date, DateTime, Bytes, Vector, Vector8, Path>;
  enum class Kind : uint8_t {
    Null, Bool, Integer, Float, String, List, Map, Node, Rel, Date, DateTime, Bytes, Vector, Vector8, Path
  };

  RuntimeValue() = default;

  static RuntimeValue null() { return RuntimeValue(); }
  static RuntimeValue boolean(bool b) { return RuntimeValue(Payload(std::in_place_type<bool>, b)); }
  static RuntimeValue integer(int64_t v) { return RuntimeValue(Payload(std::in_place_type<int64_t>, v)); }
  static RuntimeValue float_(double v) { return RuntimeValue(Payload(std::in_place_type<double>, v)); }
  static RuntimeValue string(std::string s) { return RuntimeValue(Payload(std::in_place_type<std::string>, std::move(s))); }
  static RuntimeValue list(std::vector<RuntimeValue> items) {
    return RuntimeValue(Payload(std::in_place_type<List>, List{std::move(items)}));
  }
  static RuntimeValue map(ValueMap m) { return RuntimeValue(Payload(std::in_place_type<ValueMap>, std::move(m))); }
  static RuntimeValue node(NodeValue n) {
    return RuntimeValue(Payload(std::in_place_type<Box<NodeValue>>, Box<NodeValue>(std::move(n))));
  }
  static RuntimeValue rel(RelValue r) {
    return RuntimeValue(Payload(std::in_place_type<Box<RelValue>>, Box<RelValue>(std::move(r))));
  }
  static RuntimeValue date(int32_t days) { return RuntimeValue(Payload(std::in_place_type<Date>, Date{days})); }
  static RuntimeValue datetime(int64_t micros) {
    return RuntimeValue(Payload(std::in_place_type<DateTime>, DateTime{micros}));
  }
  static RuntimeValue bytes(std::vector<uint8_t> b) {
    return RuntimeValue(Payload(std::in_place_type<Bytes>, Bytes{std::move(b)}));
  }
  static RuntimeValue vector(std::vector<float> v) {
    return RuntimeValue(Payload(std::in_place_type<Vector>, Vector{std::move(v)}));
  }
  static RuntimeValue vector8(std::vector<int8_t> codes, float scale) {
    return RuntimeValue(Payload(std::in_place_type<Vector8>, Vector8{std::move(codes), scale}));
  }
  static RuntimeValue path(std::vector<RuntimeValue> items) {
    return RuntimeValue(Payload(std::in_place_type<Path>, Path{std::move(items)}));
  }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  const Payload& payload() const { return payload_; }
  Payload& payload() { return payload_; }

  const bool* as_bool() const { return std::get_if<bool>(&payload_); }
  const int64_t* as_integer() const { return std::get_if<int64_t>(&payload_); }
  const double* as_float() const { return std::get_if<double>(&payload_); }
  const std::string* as_string() const { return std::get_if<std::string>(&payload_); }
  const std::vector<RuntimeValue>* as_list() const {
    auto* l = std::get_if<List>(&payload_);
    return l ? &l->items : nullptr;
  }
  std::vector<RuntimeValue>* as_list_mut() {
    auto* l = std::get_if<List>(&payload_);
    return l ? &l->items : nullptr;
  }
  const ValueMap* as_map() const { return std::get_if<ValueMap>(&payload_); }
  const NodeValue* as_node() const {
    auto* b = std::get_if<Box<NodeValue>>(&payload_);
    return b ? &**b : nullptr;
  }
  NodeValue* as_node_mut() {
    auto* b = std::get_if<Box<NodeValue>>(&payload_);
    return b ? &**b : nullptr;
  }
  const RelValue* as_rel() const {
    auto* b = std::get_if<Box<RelValue>>(&payload_);
    return b ? &**b : nullptr;
  }
  const Date* as_date() const { return std::get_if<Date>(&payload_); }
  const DateTime* as_datetime() const { return std::get_if<DateTime>(&payload_); }
  const std::vector<uint8_t>* as_bytes() const {
    auto* b = std::get_if<Bytes>(&payload_);
    return b ? &b->data : nullptr;
  }
  const std::vector<float>* as_vector() const {
    auto* v = std::get_if<Vector>(&payload_);
    return v ? &v->items : nullptr;
  }
  const Vector8* as_vector8() const { return std::get_if<Vector8>(&payload_); }
  const std::vector<RuntimeValue>* as_path() const {
    auto* p = std::get_if<Path>(&payload_);
    return p ? &p->items : nullptr;
  }

  // "NULL", "BOOLEAN", ... ; both vector kinds are "VECTOR".
  static std::string_view type_name(Kind k);
  std::string_view type_name() const { return type_name(kind()); }

  // The one ordering of query values (a partial order).
  static Ordering compare(const RuntimeValue& a, const RuntimeValue& b);
  // Query equality `=`: nullopt when unknown (a NULL, also one inside a
  // list or map whose other elements do not already differ).
  static std::optional<bool> equals(const RuntimeValue& a, const RuntimeValue& b);
  // `equals` is known true (CASE, MERGE matching).
  static bool cypher_eq(const RuntimeValue& a, const RuntimeValue& b);
  // Structural equality: same kind and payload.
  static bool eq(const RuntimeValue& a, const RuntimeValue& b);

  // The text form used by string `+` and toString; nothing for values
  // without one.
  std::optional<std::string> to_display_string() const;
  // Appends the text form; false (and nothing appended) without one.
  bool append_display(std::string& out) const;
  // One-line structural rendering.
  void fmt_debug(std::string& out) const;
  std::string debug() const {
    std::string s;
    fmt_debug(s);
    return s;
  }

  // Appends the canonical byte key used for DISTINCT, grouping and join keys.
  void encode_key(std::string& out) const;

  static RuntimeValue from_storage(Value v);

 private:
  explicit RuntimeValue(Payload p) : payload_(std::move(p)) {}
  Payload payload_;
};

inline size_t ValueMap::size() const { return entries_.size(); }
inline bool ValueMap::empty() const { return entries_.empty(); }
inline void ValueMap::reserve(size_t n) { entries_.reserve(n); }

// Stored value -> runtime value, consuming it.
RuntimeValue into_runtime(Value v);
// Looks `key` up in a stored map and compares a converted copy by `cypher_eq`.
bool value_map_entry_equals(const PropertyMap& map, std::string_view key, const RuntimeValue& value);

// "Some(<debug>)" or "None".
void fmt_debug_optional(std::string& out, const RuntimeValue* value);

}  // namespace velk::exec
