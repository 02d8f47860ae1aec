// Whole-object fetches, bloom probes and sidecar HEAD checks of a snapshot.

#include "storage/snapshot/object_access.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/env.h"
#include "core/env_version.h"
#include "storage/range_cache/range_cache.h"
#include "storage/snapshot/snapshot.h"
#include "storage/sst/nodes/bloom_filter.h"

namespace velk {

namespace {

constexpr const char* kBloomCopiedVar = "VELKDB_BLOOM_COPIED";

}  // namespace

StorageResult<ObjectPath> snapshot_object_path(std::string_view text) {
  auto parsed = ObjectPath::parse(text);
  if (!parsed) return std::unexpected(StorageError::corrupted(text, parsed.error().to_string()));
  return std::move(*parsed);
}

bool is_absence_like(const StorageError& e) {
  switch (e.kind()) {
    case StorageError::Kind::Corrupted:
    case StorageError::Kind::Invariant:
      return true;
    case StorageError::Kind::ObjectStore:
      return e.is_not_found() || e.is_object_store(ObjectStoreError::Kind::Precondition);
    default:
      return false;
  }
}

void order_ssts_newest_first(std::vector<size_t>& positions, std::span<const SstDescriptor> ssts) {
  if (positions.size() < 2) return;
  std::sort(positions.begin(), positions.end(), [&](size_t a, size_t b) {
    const uint64_t la = ssts[a].max_lsn;
    const uint64_t lb = ssts[b].max_lsn;
    return la != lb ? la > lb : a > b;
  });
}

std::string Snapshot::object_path(std::string_view relative) const {
  std::string out;
  out.reserve(namespace_path_->size() + 1 + relative.size());
  out += *namespace_path_;
  out += '/';
  out += relative;
  return out;
}

StorageResult<Bytes> Snapshot::get_object_within_deadline(const SstDescriptor& d,
                                                          const runtime::QueryContext* ctx) const {
  if (ctx && ctx->deadline_passed()) return std::unexpected(StorageError::timeout());
  return get_object_cached(object_path(d.path));
}

StorageResult<void> Snapshot::check_stop(const runtime::QueryContext* ctx) const {
  if (!ctx) return {};
  if (ctx->deadline_passed()) return std::unexpected(StorageError::timeout());
  if (ctx->cancel.is_cancelled()) return std::unexpected(StorageError(ObjectStoreError::cancelled(store_.store_repr())));
  return {};
}

StorageResult<Bytes> Snapshot::get_object_cached(std::string_view path) const {
  if (cache_set_) {
    if (auto hit = cache_set_->get_object_bytes(path)) return std::move(*hit);
  }
  const ObjectPath store_path = VELK_TRY(snapshot_object_path(path));
  auto got = store_.store->get(store_path);
  if (!got) return std::unexpected(StorageError(std::move(got).error()));
  Bytes bytes = std::move(got->payload);
  if (cache_set_) cache_set_->insert_object_bytes(std::string(path), bytes);
  return bytes;
}

StorageResult<Bytes> Snapshot::get_object_mapped(std::string_view path) const {
  if (cache_set_) {
    if (auto hit = cache_set_->get_object_bytes(path)) return std::move(*hit);
  }
  const ObjectPath store_path = VELK_TRY(snapshot_object_path(path));
  GetOptions opts;
  opts.may_map = true;
  auto got = store_.store->get_opts(store_path, opts);
  if (!got) return std::unexpected(StorageError(std::move(got).error()));
  Bytes bytes = std::move(got->payload);
  if (cache_set_) cache_set_->insert_object_bytes(std::string(path), bytes);
  return bytes;
}

StorageResult<bool> Snapshot::bloom_may_contain(const SstDescriptor& d, std::span<const uint8_t, 16> key) const {
  if (!d.bloom) return true;
  const std::string path = object_path(d.bloom->path);
  if (cache_set_) {
    if (auto filter = cache_set_->get_bloom_filter<BloomFilter>(path)) return filter->may_contain(key);
  }
  // Read where it lies, mapped from a local file: a copy of its blocks cost
  // a first statement more than its probes (VELKDB_BLOOM_COPIED=1 copies).
  const bool in_place = !env::per_environment([] { return env::switch_on(kBloomCopiedVar); });
  const Bytes bytes = VELK_TRY(in_place ? get_object_mapped(path) : get_object_cached(path));
  auto decoded = in_place ? BloomFilter::decode_in_place(path, bytes)
                          : BloomFilter::decode(path, std::span<const uint8_t>(
                                                          reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!decoded) return std::unexpected(std::move(decoded).error());
  auto filter = std::make_shared<const BloomFilter>(std::move(*decoded));
  if (cache_set_) cache_set_->insert_bloom_filter(path, filter, filter->block_count());
  return filter->may_contain(key);
}

StorageResult<std::shared_ptr<const PinnedObjectRangeSource>> Snapshot::head_sidecar_checked(
    std::string_view path, std::optional<uint64_t> expected_size) const {
  const ObjectPath store_path = VELK_TRY(snapshot_object_path(path));
  auto meta = store_.store->head(store_path);
  if (!meta) return std::unexpected(StorageError(std::move(meta).error()));
  if (meta->location != store_path) {
    return std::unexpected(StorageError::corrupted(
        path, fmt::format("sidecar HEAD returned metadata for unexpected path {}", meta->location.as_str())));
  }
  if (expected_size && meta->size != *expected_size) {
    return std::unexpected(StorageError::corrupted(
        path, fmt::format("sidecar object size {} differs from manifest size {}", meta->size, *expected_size)));
  }
  return PinnedObjectRangeSource::open(store_.store, std::move(*meta));
}

}  // namespace velk
