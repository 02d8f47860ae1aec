#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Reading VELKDB_* settings from the process environment. The parsers are
// pure functions over the value (nullopt = unset) so they can be tested
// without touching the environment.
namespace velk::env {

// The variable's value, or nullopt when unset or not valid UTF-8.
std::optional<std::string> get(const std::string& name);

// The text without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);

// Unsigned decimal: one optional leading "+", then only the digits 0-9, at
// most 2^64 - 1. No whitespace, no sign "-", no empty text.
std::optional<uint64_t> parse_u64(std::string_view text);

// parse_u64 of the value, or `def` when unset or unparsable.
uint64_t u64_or(const std::optional<std::string>& value, uint64_t def);
// On when the trimmed, lower-cased value is "1", "on", "yes" or "true".
bool is_switch_on(const std::optional<std::string>& value);
// On unless the value is exactly "0" (unset is on).
bool is_switch_default_on(const std::optional<std::string>& value);
// On only when the value is exactly "1".
bool is_exactly_one(const std::optional<std::string>& value);

// The same rules applied to the variable `name`.
uint64_t read_u64(const std::string& name, uint64_t def);
bool switch_on(const std::string& name);
bool switch_default_on(const std::string& name);
bool exactly_one(const std::string& name);

}  // namespace velk::env
