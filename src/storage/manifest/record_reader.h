#pragma once

// The reading conventions every manifest record follows: a record is an
// object (keys in any order, unknown keys skipped, a repeated key refused,
// missing required keys refused in declaration order) or a positional array
// of its values in declaration order (trailing defaulted values may be left
// off, extra values refused).
//
// Errors raised after a whole value was read (a bad key text, a name that
// breaks a rule) are made without a position; the container that holds the
// value places them where its reading stops, as `place_error` describes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/json_reader.h"

namespace velk::manifest_json {

struct FieldSpec {
  std::string_view name;
  bool required;
};

// An error whose position the enclosing container fills in.
inline json::JsonError unplaced_error(std::string msg) { return json::JsonError{std::move(msg), 0, 0}; }

// Gives an unplaced error the position where the container's reading stops:
// past whitespace and a closing brace or bracket that comes next, or, in an
// array, past a separating comma and the whitespace after it.
json::JsonError place_error(json::Reader& r, json::JsonError err, bool in_array);

// "{expecting} with {n} elements" ("element" for one).
std::string with_elements(std::string_view expecting, size_t n);

// Reads the members of an object whose "{" was consumed, up to and
// including its "}". `read_field(i)` reads the value of field i;
// `other_key(name)` may take an unknown key's value (returning true) before
// it is skipped.
template <class F, class G>
json::JsonResult<void> read_members(json::Reader& r, std::span<const FieldSpec> fields, F&& read_field,
                                    G&& other_key) {
  std::uint64_t seen = 0;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key).error());
    if (!*key) break;
    const std::string_view name = **key;
    size_t idx = fields.size();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == name) {
        idx = i;
        break;
      }
    }
    if (idx == fields.size()) {
      auto taken = other_key(name);
      if (!taken) return std::unexpected(std::move(taken).error());
      if (!*taken) {
        if (auto s = r.skip_value(); !s) return std::unexpected(std::move(s).error());
      }
      continue;
    }
    if (seen & (std::uint64_t{1} << idx)) return std::unexpected(r.key_error(json::duplicate_field(name)));
    seen |= std::uint64_t{1} << idx;
    if (auto f = read_field(idx); !f) {
      auto err = std::move(f).error();
      if (err.line == 0) err = place_error(r, std::move(err), false);
      return std::unexpected(std::move(err));
    }
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !(seen & (std::uint64_t{1} << i))) {
      return std::unexpected(r.error(json::missing_field(fields[i].name)));
    }
  }
  return {};
}

// Reads the positional values of a record from an array whose "[" (and any
// leading tag element) was consumed, up to and including its "]".
template <class F>
json::JsonResult<void> read_positional(json::Reader& r, std::string_view expecting,
                                       std::span<const FieldSpec> fields, F&& read_field) {
  for (size_t i = 0; i < fields.size(); ++i) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) {
      for (size_t j = i; j < fields.size(); ++j) {
        if (fields[j].required) {
          return std::unexpected(r.error(json::invalid_length(i, with_elements(expecting, fields.size()))));
        }
      }
      return {};
    }
    if (auto f = read_field(i); !f) {
      auto err = std::move(f).error();
      if (err.line == 0) err = place_error(r, std::move(err), true);
      return std::unexpected(std::move(err));
    }
  }
  return r.end_array();
}

inline json::JsonResult<bool> no_other_key(std::string_view) { return false; }

// Reads one record, object or positional array. `expecting` is the
// record's expectation text, e.g. "struct BloomDescriptor".
template <class F>
json::JsonResult<void> read_record(json::Reader& r, std::string_view expecting, std::span<const FieldSpec> fields,
                                   F&& read_field) {
  const json::Kind k = r.peek();
  if (k == json::Kind::Object) {
    if (auto b = r.begin_object(expecting); !b) return std::unexpected(std::move(b).error());
    return read_members(r, fields, read_field, no_other_key);
  }
  if (k == json::Kind::Array) {
    if (auto b = r.begin_array(expecting); !b) return std::unexpected(std::move(b).error());
    return read_positional(r, expecting, fields, read_field);
  }
  return std::unexpected(r.invalid_type_here(expecting));
}

// Reads an internally tagged union: an object whose "kind" member names the
// variant and may stand anywhere, or an array whose first element is the
// variant's name. `read_obj(reader, variant, other_key)` reads the members
// that follow (through read_members with `other_key`); `read_arr(reader,
// variant)` reads the positional values after the name. When "kind" is not
// the first member, the object is scanned for it and then read again from
// its start; errors of that second reading stand after the object.
template <class T, class ObjF, class ArrF>
json::JsonResult<T> read_internally_tagged(json::Reader& r, std::string_view expecting,
                                           std::span<const std::string_view> names, ObjF&& read_obj,
                                           ArrF&& read_arr) {
  const json::Kind k = r.peek();
  if (k == json::Kind::Object) {
    const size_t start = r.offset();
    if (auto b = r.begin_object(expecting); !b) return std::unexpected(std::move(b).error());
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key).error());
    if (!*key) return std::unexpected(r.error(json::missing_field("kind")));
    if (**key == "kind") {
      auto v = r.read_unit_variant(names);
      if (!v) return std::unexpected(std::move(v).error());
      auto dup_kind = [&r](std::string_view name) -> json::JsonResult<bool> {
        if (name == "kind") return std::unexpected(r.key_error(json::duplicate_field("kind")));
        return false;
      };
      return read_obj(r, *v, dup_kind);
    }
    std::optional<size_t> variant;
    if (auto s = r.skip_value(); !s) return std::unexpected(std::move(s).error());
    for (;;) {
      auto k2 = r.next_key();
      if (!k2) return std::unexpected(std::move(k2).error());
      if (!*k2) break;
      if (**k2 == "kind") {
        if (variant) return std::unexpected(r.key_error(json::duplicate_field("kind")));
        auto v = r.read_unit_variant(names);
        if (!v) return std::unexpected(std::move(v).error());
        variant = *v;
      } else if (auto s = r.skip_value(); !s) {
        return std::unexpected(std::move(s).error());
      }
    }
    if (!variant) return std::unexpected(r.error(json::missing_field("kind")));
    json::Reader held(r.document().substr(start, r.offset() - start));
    (void)held.begin_object(expecting);
    auto res = read_obj(held, *variant, no_other_key);
    if (!res) {
      auto err = std::move(res).error();
      const json::Position p = r.position();
      err.line = p.line;
      err.column = p.column;
      return std::unexpected(std::move(err));
    }
    return res;
  }
  if (k == json::Kind::Array) {
    if (auto b = r.begin_array(expecting); !b) return std::unexpected(std::move(b).error());
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return std::unexpected(r.error(json::missing_field("kind")));
    auto v = r.read_unit_variant(names);
    if (!v) return std::unexpected(std::move(v).error());
    return read_arr(r, *v);
  }
  return std::unexpected(r.invalid_type_here(expecting));
}

// Reads a JSON array (never null), each element with `read_elem()`.
template <class T, class F>
json::JsonResult<std::vector<T>> read_list(json::Reader& r, F&& read_elem) {
  if (auto b = r.begin_array("a sequence"); !b) return std::unexpected(std::move(b).error());
  std::vector<T> items;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) break;
    auto item = read_elem();
    if (!item) {
      auto err = std::move(item).error();
      if (err.line == 0) err = place_error(r, std::move(err), true);
      return std::unexpected(std::move(err));
    }
    items.push_back(std::move(*item));
  }
  return items;
}

// A JSON array of records, each read by `T::from_json`.
template <class T>
json::JsonResult<std::vector<T>> read_records(json::Reader& r) {
  return read_list<T>(r, [&] { return T::from_json(r); });
}

json::JsonResult<std::vector<std::string>> read_string_list(json::Reader& r);
json::JsonResult<std::vector<std::uint8_t>> read_byte_list(json::Reader& r);

// Assigns a read value to `dst`, or returns the read's error.
#define VELK_JSON_SET(dst, expr)                                  \
  do {                                                            \
    auto velk_json_v_ = (expr);                                   \
    if (!velk_json_v_) return std::unexpected(std::move(velk_json_v_).error()); \
    (dst) = std::move(*velk_json_v_);                             \
  } while (0)

}  // namespace velk::manifest_json
