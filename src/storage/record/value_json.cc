#include "storage/record/value_json.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "core/float_text.h"
#include "core/json_writer.h"

namespace velk {

// ---- writing ----

namespace {

template <class Seq, class Fn>
void write_array(std::string& out, const Seq& seq, Fn&& each) {
  out.push_back('[');
  bool first = true;
  for (const auto& x : seq) {
    if (!first) out.push_back(',');
    first = false;
    each(x);
  }
  out.push_back(']');
}

}  // namespace

void Value::to_json(std::string& out) const {
  switch (kind()) {
    case Kind::Null:
      json::write_null(out);
      return;
    case Kind::Bool:
      json::write_bool(*as_bool(), out);
      return;
    case Kind::I64:
      json::write_i64(*as_i64(), out);
      return;
    case Kind::F64:
      float_text::append_json_f64(out, *as_f64());
      return;
    case Kind::Str:
      json::write_str(*as_str(), out);
      return;
    case Kind::Bytes:
      out += "{\"$bytes\":";
      write_array(out, *as_bytes(), [&](uint8_t b) { json::write_u64(b, out); });
      out.push_back('}');
      return;
    case Kind::Vec:
      write_array(out, *as_vec(), [&](float f) { float_text::append_json_f32(out, f); });
      return;
    case Kind::VecI8: {
      const VecI8& v = *as_vec_i8();
      out += "{\"$i8vec\":[";
      float_text::append_json_f32(out, v.scale);
      out.push_back(',');
      write_array(out, v.codes, [&](int8_t c) { json::write_i64(c, out); });
      out += "]}";
      return;
    }
    case Kind::Date:
      out += "{\"$date\":";
      json::write_i64(as_date()->days, out);
      out.push_back('}');
      return;
    case Kind::DateTime:
      out += "{\"$datetime\":";
      json::write_i64(as_datetime()->micros, out);
      out.push_back('}');
      return;
    case Kind::List:
      out += "{\"$list\":";
      write_array(out, *as_list(), [&](const Value& v) { v.to_json(out); });
      out.push_back('}');
      return;
    case Kind::Map:
      out += "{\"$map\":";
      as_map()->to_json(out);
      out.push_back('}');
      return;
  }
}

std::string Value::to_json_string() const {
  std::string out;
  to_json(out);
  return out;
}

void PropertyMap::to_json(std::string& out) const {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : entries_) {
    if (!first) out.push_back(',');
    first = false;
    json::write_str(name, out);
    out.push_back(':');
    value.to_json(out);
  }
  out.push_back('}');
}

// ---- reading ----

namespace {

using json::JsonResult;
using json::Number;

// Same order as value_json::kTags.
enum class Tag { Date, DateTime, List, Map, Bytes, I8Vec };

JsonResult<Value> read_number_value(json::Reader& r) {
  auto n = r.read_number();
  if (!n) return std::unexpected(std::move(n).error());
  switch (n->type) {
    case Number::Type::I64:
      return Value::i64(n->i);
    case Number::Type::U64:
      // Above 2^63-1 there is no I64 to give; such tokens read like every
      // other integer beyond the signed range, as floats.
      if (n->u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Value::i64(static_cast<int64_t>(n->u));
      }
      return Value::f64(static_cast<double>(n->u));
    case Number::Type::F64:
      return Value::f64(n->f);
  }
  return Value::f64(n->f);
}

JsonResult<Value> read_vec(json::Reader& r) {
  if (auto b = r.begin_array(); !b) return std::unexpected(std::move(b).error());
  std::vector<float> out;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) break;
    auto f = r.read_f32();
    if (!f) return std::unexpected(std::move(f).error());
    out.push_back(*f);
  }
  return Value::vec(std::move(out));
}

// An integer code of an int8 vector, -128 to 127.
JsonResult<int8_t> read_code(json::Reader& r) {
  constexpr std::string_view kExpected = "i8";
  auto n = r.read_number(kExpected);
  if (!n) return std::unexpected(std::move(n).error());
  switch (n->type) {
    case Number::Type::F64:
      return std::unexpected(r.error(json::invalid_type(json::found_float(n->f), kExpected)));
    case Number::Type::U64:
      if (n->u > 127) return std::unexpected(r.error(json::invalid_value(json::found_integer(n->u), kExpected)));
      return static_cast<int8_t>(n->u);
    case Number::Type::I64:
      if (n->i < -128 || n->i > 127) {
        return std::unexpected(r.error(json::invalid_value(json::found_integer(n->i), kExpected)));
      }
      return static_cast<int8_t>(n->i);
  }
  return std::unexpected(r.error(json::invalid_type(n->describe(), kExpected)));
}

JsonResult<Value> read_i8vec(json::Reader& r) {
  constexpr std::string_view kTuple = "a tuple of size 2";
  if (auto b = r.begin_array(kTuple); !b) return std::unexpected(std::move(b).error());
  float scale = 0.0f;
  std::vector<int8_t> codes;
  for (size_t i = 0; i < 2; ++i) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return std::unexpected(r.error(json::invalid_length(i, kTuple)));
    if (i == 0) {
      auto f = r.read_f32();
      if (!f) return std::unexpected(std::move(f).error());
      scale = *f;
    } else {
      if (auto b = r.begin_array(); !b) return std::unexpected(std::move(b).error());
      for (;;) {
        auto next = r.next_element();
        if (!next) return std::unexpected(std::move(next).error());
        if (!*next) break;
        auto c = read_code(r);
        if (!c) return std::unexpected(std::move(c).error());
        codes.push_back(*c);
      }
    }
  }
  if (auto e = r.end_array(); !e) return std::unexpected(std::move(e).error());
  return Value::vec_i8(std::move(codes), scale);
}

JsonResult<Value> read_bytes(json::Reader& r) {
  if (auto b = r.begin_array(); !b) return std::unexpected(std::move(b).error());
  Value::Bytes out;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) break;
    auto byte = r.read_u8();
    if (!byte) return std::unexpected(std::move(byte).error());
    out.push_back(*byte);
  }
  return Value::bytes(std::move(out));
}

JsonResult<Value> read_list(json::Reader& r) {
  if (auto b = r.begin_array(); !b) return std::unexpected(std::move(b).error());
  Value::List out;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) break;
    auto v = Value::from_json(r);
    if (!v) return std::unexpected(std::move(v).error());
    out.push_back(std::move(*v));
  }
  return Value::list(std::move(out));
}

JsonResult<Value> read_tagged(json::Reader& r) {
  if (auto b = r.begin_object(); !b) return std::unexpected(std::move(b).error());
  auto key = r.next_key();
  if (!key) return std::unexpected(std::move(key).error());
  if (!*key) return Value();  // {}

  Tag tag;
  std::string_view name = **key;
  if (name == "$date") {
    tag = Tag::Date;
  } else if (name == "$datetime") {
    tag = Tag::DateTime;
  } else if (name == "$list") {
    tag = Tag::List;
  } else if (name == "$map") {
    tag = Tag::Map;
  } else if (name == "$bytes") {
    tag = Tag::Bytes;
  } else if (name == "$i8vec") {
    tag = Tag::I8Vec;
  } else {
    return std::unexpected(r.key_error(json::unknown_field(name, value_json::kTags)));
  }

  JsonResult<Value> v;
  switch (tag) {
    case Tag::Date: {
      auto d = r.read_i32();
      if (!d) return std::unexpected(std::move(d).error());
      v = Value::date(*d);
      break;
    }
    case Tag::DateTime: {
      auto t = r.read_i64();
      if (!t) return std::unexpected(std::move(t).error());
      v = Value::datetime(*t);
      break;
    }
    case Tag::List:
      v = read_list(r);
      break;
    case Tag::Map: {
      auto m = PropertyMap::from_json(r);
      if (!m) return std::unexpected(std::move(m).error());
      v = Value::map(std::move(*m));
      break;
    }
    case Tag::Bytes:
      v = read_bytes(r);
      break;
    case Tag::I8Vec:
      v = read_i8vec(r);
      break;
  }
  if (!v) return v;

  auto second = r.next_key();
  if (!second) return std::unexpected(std::move(second).error());
  if (*second) {
    return std::unexpected(
        r.key_error(fmt::format("{} map must have exactly one key", value_json::kTags[static_cast<size_t>(tag)])));
  }
  return v;
}

}  // namespace

Result<Value, json::JsonError> Value::from_json(json::Reader& r) {
  switch (r.peek()) {
    case json::Kind::Null: {
      if (auto n = r.read_null(); !n) return std::unexpected(std::move(n).error());
      return Value();
    }
    case json::Kind::Bool: {
      auto b = r.read_bool();
      if (!b) return std::unexpected(std::move(b).error());
      return Value::boolean(*b);
    }
    case json::Kind::Number:
      return read_number_value(r);
    case json::Kind::String: {
      auto s = r.read_string();
      if (!s) return std::unexpected(std::move(s).error());
      return Value::str(std::move(*s));
    }
    case json::Kind::Array:
      return read_vec(r);
    case json::Kind::Object:
      return read_tagged(r);
    case json::Kind::End:
    case json::Kind::Other:
      break;
  }
  // Not the start of a value: let the reader name the syntax fault.
  if (auto s = r.skip_value(); !s) return std::unexpected(std::move(s).error());
  return std::unexpected(r.error("expected value"));
}

namespace {

// Appends the object's entries to `entries`.
Result<void, json::JsonError> read_entries(json::Reader& r, const std::span<const std::string>* only, bool& sorted,
                                           std::vector<PropertyMap::Entry>& entries) {
  if (auto b = r.begin_object(); !b) return std::unexpected(std::move(b).error());
  if (only) entries.reserve(std::min<size_t>(only->size(), 16));
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key).error());
    if (!*key) break;
    if (only && std::find(only->begin(), only->end(), **key) == only->end()) {
      if (auto skipped = r.skip_value(); !skipped) return std::unexpected(std::move(skipped).error());
      continue;
    }
    std::string name(**key);
    auto v = Value::from_json(r);
    if (!v) return std::unexpected(std::move(v).error());
    if (!entries.empty() && !(entries.back().first < name)) sorted = false;
    entries.emplace_back(std::move(name), std::move(*v));
  }
  return {};
}

}  // namespace

Result<void, json::JsonError> PropertyMap::read_json(json::Reader& r, const std::span<const std::string>* only,
                                                     PropertyMap& into) {
  bool sorted = true;
  into.entries_.clear();
  // The records of one graph mostly hold as many properties as the one
  // before: a fresh map is sized for that at once rather than grown (and
  // its entries moved) a doubling at a time.
  thread_local size_t last_entry_count = 0;
  if (!only && into.entries_.capacity() == 0) into.entries_.reserve(last_entry_count);
  if (auto read = read_entries(r, only, sorted, into.entries_); !read) return std::unexpected(std::move(read).error());
  if (!only) last_entry_count = std::min<size_t>(into.entries_.size(), 64);
  // Our own writer emits names in order, which needs no sort.
  if (!sorted) into = from_entries(std::move(into.entries_));
  return {};
}

Result<PropertyMap, json::JsonError> PropertyMap::from_json(json::Reader& r, std::span<const std::string> only) {
  PropertyMap m;
  if (auto read = read_json(r, &only, m); !read) return std::unexpected(std::move(read).error());
  return m;
}

Result<PropertyMap, json::JsonError> PropertyMap::from_json(json::Reader& r) {
  PropertyMap m;
  if (auto read = read_json(r, nullptr, m); !read) return std::unexpected(std::move(read).error());
  return m;
}

}  // namespace velk
