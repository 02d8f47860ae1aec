#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velk::json {

// Appends the escaped content of a string (no enclosing quotes): \" and \\,
// \b \t \n \f \r for 0x08 0x09 0x0A 0x0C 0x0D, \u00xx (lower-case hex) for
// the other bytes below 0x20; every other byte, 0x7F, '/' and non-ASCII
// included, is copied unchanged.
void write_escaped_str(std::string_view s, std::string& out);
// The same, one byte at a time: the road VELKDB_JSON_ESCAPE_BYTEWISE=1 takes.
void write_escaped_str_bytewise(std::string_view s, std::string& out);

// Compact writers: each appends one token, no whitespace.
void write_str(std::string_view s, std::string& out);  // "escaped"
// Whether write_escaped_str writes `s` as it stands.
bool written_unescaped(std::string_view s);
void write_u64(uint64_t v, std::string& out);
void write_i64(int64_t v, std::string& out);
inline void write_null(std::string& out) { out.append("null"); }
inline void write_bool(bool v, std::string& out) { out.append(v ? "true" : "false"); }

// A comma unless the buffer is empty or ends with the '{' or '[' that opened
// the container being written.
inline void write_separator(std::string& out) {
  if (!out.empty() && out.back() != '{' && out.back() != '[') out.push_back(',');
}

// An object member's key: the separator, the quoted escaped key and ':'.
void write_member_key(std::string_view key, std::string& out);

}  // namespace velk::json
