#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json_error.h"
#include "core/quantize.h"
#include "core/result.h"

namespace velk {

namespace json {
class Reader;
}

class Value;

// Property name -> value, kept sorted by the names' bytes so that every text
// and JSON form lists entries in one order. Maps are small, so a sorted
// vector beats a node-based tree on both lookups and copies.
class PropertyMap {
 public:
  using Entry = std::pair<std::string, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;

  PropertyMap() = default;
  PropertyMap(std::initializer_list<Entry> entries);
  // Sorts the entries by name; of repeated names the last one wins.
  static PropertyMap from_entries(std::vector<Entry> entries);

  // Replaces the value when the name is present.
  void insert(std::string name, Value value);
  const Value* get(std::string_view name) const;
  Value* get_mut(std::string_view name);
  bool contains(std::string_view name) const { return get(name) != nullptr; }
  // The removed value, or nothing when the name was absent.
  std::optional<Value> remove(std::string_view name);
  // clear, size and empty are defined below Value: clang instantiates constexpr
  // vector members at once, which needs the element type complete.
  void clear();
  // Room for `n` entries, for builders that know the count up front.
  void reserve(size_t n);

  size_t size() const;
  bool empty() const;
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

  // {"name":tagged value,...} in name order. A non-finite vector element is
  // written as null, which no reader accepts; writers whose output must read
  // back check `non_finite_vector_property` first.
  void to_json(std::string& out) const;
  // Reads one JSON object; a repeated name keeps its last value.
  static Result<PropertyMap, json::JsonError> from_json(json::Reader& reader);
  // The same, keeping only the properties named in `only`: the other values
  // are skipped (checked as JSON, never decoded).
  static Result<PropertyMap, json::JsonError> from_json(json::Reader& reader, std::span<const std::string> only);
  // Either read into `into`, whose storage is reused (null `only`: every
  // property); `into` is left unspecified on failure.
  static Result<void, json::JsonError> read_json(json::Reader& reader, const std::span<const std::string>* only,
                                                 PropertyMap& into);

  // Name of the first property whose value holds (at any depth) a vector
  // element or int8 scale that is NaN or infinite.
  std::optional<std::string_view> non_finite_vector_property() const;
  // Name of the first property whose value holds (at any depth) an F64 that
  // is NaN or infinite: its JSON form is null, so it would read back as Null.
  std::optional<std::string_view> non_finite_number_property() const;
  // Array and object levels a JSON reader opens to read the map form back,
  // its own object included.
  uint32_t json_nesting() const;

  // Map({"a": I64(1), ...}) without the Map( ) wrapper: {"a": I64(1)}.
  void append_debug(std::string& out) const;

  friend bool operator==(const PropertyMap& a, const PropertyMap& b);

 private:
  std::vector<Entry>::iterator lower_bound(std::string_view name);
  std::vector<Entry>::const_iterator lower_bound(std::string_view name) const;

  std::vector<Entry> entries_;
};

// A property value of the storage engine.
class Value {
 public:
  struct Date {
    int32_t days = 0;  // since 1970-01-01
    bool operator==(const Date&) const = default;
  };
  struct DateTime {
    int64_t micros = 0;  // since 1970-01-01T00:00:00 UTC
    bool operator==(const DateTime&) const = default;
  };
  using VecI8 = velk::VecI8;
  using Bytes = std::vector<uint8_t>;
  using List = std::vector<Value>;

  // Alternatives in declaration order; `Kind` follows the same order.
  using Payload = std::variant<std::monostate, bool, int64_t, double, std::string, Bytes, std::vector<float>, VecI8,
                               Date, DateTime, List, PropertyMap>;
  enum class Kind : uint8_t { Null, Bool, I64, F64, Str, Bytes, Vec, VecI8, Date, DateTime, List, Map };

  Value() = default;
  explicit Value(Payload p) : payload_(std::move(p)) {}

  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(Payload(std::in_place_type<bool>, b)); }
  static Value i64(int64_t v) { return Value(Payload(std::in_place_type<int64_t>, v)); }
  static Value f64(double v) { return Value(Payload(std::in_place_type<double>, v)); }
  static Value str(std::string s) { return Value(Payload(std::in_place_type<std::string>, std::move(s))); }
  static Value bytes(Bytes b) { return Value(Payload(std::in_place_type<Bytes>, std::move(b))); }
  static Value vec(std::vector<float> v) { return Value(Payload(std::in_place_type<std::vector<float>>, std::move(v))); }
  static Value vec_i8(std::vector<int8_t> codes, float scale) {
    return Value(Payload(std::in_place_type<VecI8>, VecI8{std::move(codes), scale}));
  }
  static Value vec_i8(VecI8 v) { return Value(Payload(std::in_place_type<VecI8>, std::move(v))); }
  static Value date(int32_t days) { return Value(Payload(std::in_place_type<Date>, Date{days})); }
  static Value datetime(int64_t micros) { return Value(Payload(std::in_place_type<DateTime>, DateTime{micros})); }
  static Value list(List items) { return Value(Payload(std::in_place_type<List>, std::move(items))); }
  static Value map(PropertyMap m) { return Value(Payload(std::in_place_type<PropertyMap>, std::move(m))); }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  // "Null", "Bool", ... as the variants are named in debug text.
  static const char* kind_name(Kind k);

  const Payload& payload() const { return payload_; }
  Payload& payload() { return payload_; }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&payload_); }
  template <class T>
  T* get_if() { return std::get_if<T>(&payload_); }

  // Typed views; nullptr when the value is another variant.
  const bool* as_bool() const { return get_if<bool>(); }
  const int64_t* as_i64() const { return get_if<int64_t>(); }
  const double* as_f64() const { return get_if<double>(); }
  const std::string* as_str() const { return get_if<std::string>(); }
  const Bytes* as_bytes() const { return get_if<Bytes>(); }
  const std::vector<float>* as_vec() const { return get_if<std::vector<float>>(); }
  const VecI8* as_vec_i8() const { return get_if<VecI8>(); }
  const Date* as_date() const { return get_if<Date>(); }
  const DateTime* as_datetime() const { return get_if<DateTime>(); }
  const List* as_list() const { return get_if<List>(); }
  const PropertyMap* as_map() const { return get_if<PropertyMap>(); }

  // Debug text shown inside error messages: I64(5), Str("x"), VecI8 { ... }.
  std::string fmt_debug() const;
  void append_debug(std::string& out) const;

  // Tagged JSON form. A NaN or infinite F64 is written as null (and reads
  // back as Null); a non-finite vector element is written as null, which
  // does not read back (see `has_non_finite_vector`).
  void to_json(std::string& out) const;
  std::string to_json_string() const;
  static Result<Value, json::JsonError> from_json(json::Reader& reader);

  // True when a Vec element or VecI8 scale, here or in any nested list or
  // map, is NaN or infinite.
  bool has_non_finite_vector() const;
  // True when an F64, here or in any nested list or map, is NaN or infinite.
  bool has_non_finite_number() const;
  // Array and object levels a JSON reader opens to read this value back.
  uint32_t json_nesting() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Payload payload_;
};

inline void PropertyMap::clear() { entries_.clear(); }
inline void PropertyMap::reserve(size_t n) { entries_.reserve(n); }
inline size_t PropertyMap::size() const { return entries_.size(); }
inline bool PropertyMap::empty() const { return entries_.empty(); }

}  // namespace velk
