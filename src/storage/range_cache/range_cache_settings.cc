#include "storage/range_cache/range_cache_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/env.h"
#include "core/text.h"
#include "storage/cache_base/cache_weight.h"

namespace velk {

namespace {

using cache_weight::saturating_add;
using cache_weight::saturating_mul;

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kDefaultMaxEntry = 4194304;
constexpr uint64_t kDefaultPage = 262144;
constexpr uint64_t kDefaultBlock = 16777216;
constexpr uint64_t kMaxNamespace = 1024;

// The process environment, raw: a value that is not UTF-8 must fail here.
std::optional<std::string> raw_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

RangeCacheResult<std::optional<std::string>> read_text(const cache_config::EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v) return std::nullopt;
  if (!text::is_valid_utf8(*v)) {
    return std::unexpected(RangeCacheError::configuration(fmt::format("{} is not valid UTF-8", name)));
  }
  std::string_view t = env::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

RangeCacheResult<std::optional<uint64_t>> read_bytes(const cache_config::EnvLookup& env, const char* name) {
  auto t = VELK_TRY(read_text(env, name));
  if (!t) return std::nullopt;
  std::string_view s = *t;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto fail = [&](const char* why) {
    return std::unexpected(RangeCacheError::configuration(fmt::format("{} must be an exact byte count: {}", name, why)));
  };
  if (s.empty()) return fail("invalid digit found in string");
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (kMaxU64 - d) / 10) overflow = true;
    else v = v * 10 + d;
  }
  if (overflow) return fail("number too large to fit in target type");
  return v;
}

}  // namespace

uint64_t disk_index_estimate(const RangeCacheSettings& s) {
  if (!s.disk_path || s.disk_capacity_bytes == 0 || s.page_bytes == 0) return 0;
  const uint64_t pages = s.disk_capacity_bytes / s.page_bytes + (s.disk_capacity_bytes % s.page_bytes != 0);
  return saturating_add(saturating_mul(pages, 128), 65536);
}

RangeCacheResult<std::optional<RangeCacheSettings>> RangeCacheSettings::from_env(const cache_config::EnvLookup& env,
                                                                                 uint64_t ram_budget_bytes) {
  RangeCacheSettings s;
  s.ram_budget_bytes = ram_budget_bytes;
  s.disk_path = VELK_TRY(read_text(env, "VELKDB_NVME_CACHE_PATH"));
  s.disk_capacity_bytes = VELK_TRY(read_bytes(env, "VELKDB_NVME_CACHE_MAX_BYTES")).value_or(0);
  if (!s.disk_path && s.disk_capacity_bytes != 0) {
    return std::unexpected(
        RangeCacheError::configuration("VELKDB_NVME_CACHE_MAX_BYTES requires VELKDB_NVME_CACHE_PATH"));
  }
  if (s.disk_path && s.disk_capacity_bytes == 0) {
    return std::unexpected(
        RangeCacheError::configuration("VELKDB_NVME_CACHE_PATH requires a non-zero VELKDB_NVME_CACHE_MAX_BYTES"));
  }
  if (ram_budget_bytes == 0) return std::nullopt;

  const uint64_t entry_default = s.disk_path ? kDefaultMaxEntry : std::min(ram_budget_bytes, kDefaultMaxEntry);
  s.max_entry_bytes = VELK_TRY(read_bytes(env, "VELKDB_RANGE_CACHE_MAX_ENTRY_BYTES")).value_or(entry_default);
  s.page_bytes =
      VELK_TRY(read_bytes(env, "VELKDB_RANGE_CACHE_PAGE_BYTES")).value_or(std::min(s.max_entry_bytes, kDefaultPage));
  if (s.disk_path) {
    s.disk_block_bytes = VELK_TRY(read_bytes(env, "VELKDB_NVME_CACHE_BLOCK_BYTES")).value_or(kDefaultBlock);
    // The derived buffer is rounded down to the alignment the engine needs;
    // unrounded, the default budgets would fail validation.
    uint64_t buffer = std::min({std::max(ram_budget_bytes / 4, kRangeCacheAlignment), ram_budget_bytes, kDefaultBlock});
    buffer = std::max(buffer / kRangeCacheAlignment * kRangeCacheAlignment, kRangeCacheAlignment);
    s.disk_write_buffer_bytes = VELK_TRY(read_bytes(env, "VELKDB_NVME_CACHE_WRITE_BUFFER_BYTES")).value_or(buffer);
  }
  auto ns = VELK_TRY(read_text(env, "VELKDB_RANGE_CACHE_NAMESPACE"));
  if (ns) {
    s.namespace_ = std::move(*ns);
  } else if (s.disk_path) {
    return std::unexpected(RangeCacheError::configuration(
        "VELKDB_RANGE_CACHE_NAMESPACE is required with VELKDB_NVME_CACHE_PATH; use a stable deployment+bucket identity"));
  } else {
    s.namespace_ = "memory-only";
  }
  VELK_TRY(validate(s));
  return s;
}

RangeCacheResult<std::optional<RangeCacheSettings>> RangeCacheSettings::from_env() {
  return from_env(raw_env, cache_config::cache_budgets().ram_page_cache);
}

RangeCacheResult<void> RangeCacheSettings::validate(const RangeCacheSettings& s) {
  auto fail = [](std::string m) { return std::unexpected(RangeCacheError::configuration(std::move(m))); };
  constexpr uint64_t A = kRangeCacheAlignment;
  if (s.ram_budget_bytes == 0) return fail("range cache RAM budget must be non-zero");
  if (s.max_entry_bytes == 0) return fail("range cache max entry bytes must be non-zero");
  if (s.page_bytes < A) return fail(fmt::format("range cache page bytes must be at least {}", A));
  if (s.page_bytes % A != 0) return fail(fmt::format("range cache page bytes must be aligned to {}", A));
  if (s.page_bytes > s.max_entry_bytes) {
    return fail(fmt::format("range cache page size {} exceeds max entry {}", s.page_bytes, s.max_entry_bytes));
  }
  if (s.namespace_.empty()) return fail("range cache namespace must not be empty");
  if (s.namespace_.size() > kMaxNamespace) return fail("range cache namespace must be at most 1024 bytes");
  if (!s.disk_path) {
    if (s.disk_capacity_bytes != 0 || s.disk_block_bytes != 0 || s.disk_write_buffer_bytes != 0) {
      return fail("memory-only range cache must have zero disk capacity, block size, and write buffer");
    }
    if (s.max_entry_bytes > s.ram_budget_bytes) {
      return fail(fmt::format("memory-only max entry {} exceeds RAM budget {}", s.max_entry_bytes, s.ram_budget_bytes));
    }
    return {};
  }
  if (s.disk_path->empty()) return fail("NVMe cache path must not be empty");
  if (s.disk_capacity_bytes < A) return fail(fmt::format("NVMe cache capacity must be at least {} bytes", A));
  if (s.disk_block_bytes < A) return fail(fmt::format("NVMe cache block size must be at least {} bytes", A));
  if (s.disk_block_bytes > kMaxU64 - (A - 1)) return fail("alignment calculation overflow");
  const uint64_t block = (s.disk_block_bytes + A - 1) / A * A;
  if (block > kMaxU64 / 8) return fail("NVMe block-size calculation overflow");
  if (s.disk_capacity_bytes < 8 * block) {
    return fail(fmt::format("NVMe cache capacity {} must hold at least eight blocks ({})", s.disk_capacity_bytes,
                            8 * block));
  }
  if (s.max_entry_bytes > kMaxU64 - A) return fail("range cache max-entry calculation overflow");
  if (s.max_entry_bytes + A > block) {
    return fail(fmt::format("max entry {} plus serialization headroom exceeds NVMe block size {}", s.max_entry_bytes,
                            block));
  }
  if (s.disk_write_buffer_bytes < A) return fail(fmt::format("NVMe write buffer must be at least {} bytes", A));
  if (s.disk_write_buffer_bytes % A != 0) return fail(fmt::format("NVMe write buffer must be aligned to {}", A));
  const uint64_t reserve = saturating_mul(2, s.disk_write_buffer_bytes);
  const uint64_t index = disk_index_estimate(s);
  if (reserve > kMaxU64 - index) return fail("NVMe cache RAM reservation overflows usize");
  const uint64_t total = reserve + index;
  if (total >= s.ram_budget_bytes) {
    return fail(fmt::format(
        "range cache disk tier reserves {} write buffers ({} bytes) plus {} estimated index bytes = {}, which must be "
        "smaller than the range-cache RAM budget {}",
        2, reserve, index, total, s.ram_budget_bytes));
  }
  return {};
}

}  // namespace velk
