#include "query/exec/values/value_display.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/float_text.h"
#include "core/text.h"
#include "core/timestamp.h"
#include "query/exec/values/value.h"

namespace velk::exec {

void append_float_display(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  if (std::signbit(v)) out.push_back('-');
  v = std::fabs(v);
  if (v == 0.0) {
    out.push_back('0');
    return;
  }
  // Shortest round-trip digits in scientific form, then laid out plainly.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Value = 0.d1d2d3... * 10^(exp+1)
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
}

std::string float_display(double v) {
  std::string s;
  append_float_display(s, v);
  return s;
}

namespace {

bool year_in_range(int64_t y) { return y >= timestamp::kMinYear && y <= timestamp::kMaxYear; }

void append_civil(std::string& out, const timestamp::CivilDate& c) {
  if (c.year >= 0 && c.year <= 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}", c.year);
  } else {
    fmt::format_to(std::back_inserter(out), "{}{:04}", c.year < 0 ? '-' : '+', c.year < 0 ? -c.year : c.year);
  }
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}", c.month, c.day);
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

bool append_date_text(std::string& out, int64_t days) {
  // Cheap bound first so the civil conversion never sees absurd inputs.
  if (days > 100'000'000 || days < -100'000'000) return false;
  auto c = timestamp::civil_from_days(days);
  if (!year_in_range(c.year)) return false;
  append_civil(out, c);
  return true;
}

bool append_datetime_text(std::string& out, int64_t micros) {
  int64_t secs = floor_div(micros, 1'000'000);
  // Not micros - secs * 1'000'000: that product overflows near INT64_MIN.
  int64_t rem = micros % 1'000'000;
  if (rem < 0) rem += 1'000'000;
  int64_t days = floor_div(secs, 86'400);
  int64_t sod = secs - days * 86'400;
  if (days > 100'000'000 || days < -100'000'000) return false;
  auto c = timestamp::civil_from_days(days);
  if (!year_in_range(c.year)) return false;
  append_civil(out, c);
  fmt::format_to(std::back_inserter(out), "T{:02}:{:02}:{:02}", sod / 3600, (sod / 60) % 60, sod % 60);
  if (rem != 0) {
    if (rem % 1000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:03}", rem / 1000);
    } else {
      fmt::format_to(std::back_inserter(out), ".{:06}", rem);
    }
  }
  out.push_back('Z');
  return true;
}

// ---- RuntimeValue text forms ----

bool RuntimeValue::append_display(std::string& out) const {
  switch (kind()) {
    case Kind::Bool: out += *as_bool() ? "true" : "false"; return true;
    case Kind::Integer: fmt::format_to(std::back_inserter(out), "{}", *as_integer()); return true;
    case Kind::Float: append_float_display(out, *as_float()); return true;
    case Kind::String: out += *as_string(); return true;
    case Kind::Date: {
      size_t mark = out.size();
      if (append_date_text(out, as_date()->days)) return true;
      out.resize(mark);
      return false;
    }
    case Kind::DateTime: {
      size_t mark = out.size();
      if (append_datetime_text(out, as_datetime()->micros)) return true;
      out.resize(mark);
      return false;
    }
    default: return false;
  }
}

std::optional<std::string> RuntimeValue::to_display_string() const {
  std::string s;
  if (!append_display(s)) return std::nullopt;
  return s;
}

namespace {

void debug_map_entries(std::string& out, const ValueMap& m) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    text::append_debug_quoted(out, k);
    out += ": ";
    v.fmt_debug(out);
  }
  out.push_back('}');
}

void debug_seq(std::string& out, const char* name, const std::vector<RuntimeValue>& items) {
  out += name;
  out += "([";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    items[i].fmt_debug(out);
  }
  out += "])";
}

}  // namespace

void NodeValue::fmt_debug(std::string& out) const {
  out += "NodeValue { id: ";
  out += id.debug();
  out += ", labels: {";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ", ";
    text::append_debug_quoted(out, labels[i]);
  }
  out += "}, properties: ";
  debug_map_entries(out, properties);
  out += " }";
}

void RelValue::fmt_debug(std::string& out) const {
  out += "RelValue { edge_type: ";
  text::append_debug_quoted(out, edge_type);
  out += ", src: ";
  out += src.debug();
  out += ", dst: ";
  out += dst.debug();
  out += ", properties: ";
  debug_map_entries(out, properties);
  out += " }";
}

void RuntimeValue::fmt_debug(std::string& out) const {
  auto it = std::back_inserter(out);
  switch (kind()) {
    case Kind::Null: out += "Null"; return;
    case Kind::Bool: out += *as_bool() ? "Bool(true)" : "Bool(false)"; return;
    case Kind::Integer: fmt::format_to(it, "Integer({})", *as_integer()); return;
    case Kind::Float:
      out += "Float(";
      float_text::append_debug_f64(out, *as_float());
      out.push_back(')');
      return;
    case Kind::String:
      out += "String(";
      text::append_debug_quoted(out, *as_string());
      out.push_back(')');
      return;
    case Kind::List: debug_seq(out, "List", *as_list()); return;
    case Kind::Path: debug_seq(out, "Path", *as_path()); return;
    case Kind::Map:
      out += "Map(";
      debug_map_entries(out, *as_map());
      out.push_back(')');
      return;
    case Kind::Node:
      out += "Node(";
      as_node()->fmt_debug(out);
      out.push_back(')');
      return;
    case Kind::Rel:
      out += "Rel(";
      as_rel()->fmt_debug(out);
      out.push_back(')');
      return;
    case Kind::Date: fmt::format_to(it, "Date({})", as_date()->days); return;
    case Kind::DateTime: fmt::format_to(it, "DateTime({})", as_datetime()->micros); return;
    case Kind::Bytes: {
      out += "Bytes([";
      const auto& b = *as_bytes();
      for (size_t i = 0; i < b.size(); ++i) fmt::format_to(std::back_inserter(out), "{}{}", i ? ", " : "", b[i]);
      out += "])";
      return;
    }
    case Kind::Vector: {
      out += "Vector([";
      const auto& v = *as_vector();
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        float_text::append_debug_f32(out, v[i]);
      }
      out += "])";
      return;
    }
    case Kind::Vector8: {
      const auto& v = *as_vector8();
      out += "Vector8 { codes: [";
      for (size_t i = 0; i < v.codes.size(); ++i) {
        fmt::format_to(std::back_inserter(out), "{}{}", i ? ", " : "", static_cast<int>(v.codes[i]));
      }
      out += "], scale: ";
      float_text::append_debug_f32(out, v.scale);
      out += " }";
      return;
    }
  }
}

void fmt_debug_optional(std::string& out, const RuntimeValue* value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  value->fmt_debug(out);
  out.push_back(')');
}

}  // namespace velk::exec
