#pragma once

// Byte counts of the caches, configured through the environment. The
// parsers are pure functions of the value (nullopt = unset or not UTF-8) so
// they can be tested without touching the environment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::cache_config {

// A MiB budget: the value times 2^20 bytes. The text is not trimmed: an
// unsigned decimal with one optional leading "+", else `default_mib`. Values
// above 2^44 - 1 MiB saturate to the largest u64.
uint64_t budget_mib_from(const std::optional<std::string>& value, uint64_t default_mib);
uint64_t env_budget_mib(const std::string& name, uint64_t default_mib);

// An exact byte count: trimmed of Unicode white space, then an unsigned
// decimal with one optional leading "+". Nothing when the value is invalid,
// or empty after trimming (which callers treat as not given or as invalid;
// both end at the default).
std::optional<uint64_t> exact_byte_count(const std::optional<std::string>& value);

}  // namespace velk::cache_config
