#include "storage/wal/wal_objects.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "core/checksum.h"
#include "storage/store/local/local_store.h"
#include "storage/store/paths.h"

namespace velk::wal {

std::optional<std::uint64_t> parse_seq(std::string_view stem) {
  if (!stem.empty() && stem.front() == '+') stem.remove_prefix(1);
  if (stem.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : stem) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | d;
  }
  return v;
}

StorageResult<ObjectPath> write_segment(const StoreHandle& store, const WalSegment& segment) {
  std::string bytes = VELK_TRY(encode_segment(segment.records));
  return write_segment_bytes(store, segment.seq, Bytes(std::move(bytes)));
}

StorageResult<ObjectPath> write_segment_bytes(const StoreHandle& store, uint64_t seq, Bytes bytes) {
  ObjectPath path = paths::wal_segment(store, seq);
  // Segments are read back only when a namespace is opened again: a local
  // one need not fill the page cache.
  auto* local = dynamic_cast<LocalFileObjectStore*>(store.store.get());
  auto put = local ? local->put_uncached(path, std::move(bytes))
                   : store.store->put_opts(path, std::move(bytes), PutOptions::create());
  if (!put) {
    if (put.error().is(ObjectStoreError::Kind::AlreadyExists)) {
      return std::unexpected(StorageError(StorageError::Precondition{
          fmt::format("WAL segment {} already exists; another writer raced ahead", seq), true}));
    }
    return std::unexpected(StorageError(std::move(put).error()));
  }
  return path;
}

StorageResult<std::vector<SegmentListing>> list_segments(const StoreHandle& store) {
  const ObjectPath prefix = paths::join(store, paths::kWalDir);
  std::vector<SegmentListing> out;
  for (auto& item : store.store->list(prefix)) {
    if (!item) return std::unexpected(StorageError(std::move(item).error()));
    const std::string& full = item->location.as_str();
    if (full.empty()) {
      return std::unexpected(StorageError::invariant(fmt::format("WAL object has no filename: {}", full)));
    }
    const auto slash = full.rfind('/');
    const std::string_view name = slash == std::string::npos ? std::string_view(full)
                                                             : std::string_view(full).substr(slash + 1);
    if (name.size() < 4 || !name.ends_with(".wal")) continue;
    const auto seq = parse_seq(name.substr(0, name.size() - 4));
    if (!seq) {
      return std::unexpected(
          StorageError::corrupted(full, fmt::format("WAL filename '{}' is not a 16-hex-digit seq", name)));
    }
    out.push_back(SegmentListing{*seq, item->location});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  return out;
}

StorageResult<WalSegment> read_segment(const StoreHandle& store, std::uint64_t seq,
                                       std::optional<std::uint64_t> xxh3) {
  const ObjectPath path = paths::wal_segment(store, seq);
  auto got = store.store->get(path);
  if (!got) return std::unexpected(StorageError(std::move(got).error()));
  if (xxh3) {
    const std::uint64_t actual = checksum::xxh3_64(got->payload.view());
    if (actual != *xxh3)
      return std::unexpected(StorageError::corrupted(
          path.as_str(), fmt::format("wal segment {} hashes to xxh3={} but the manifest records xxh3={}", seq, actual,
                                     *xxh3)));
  }
  return decode_segment(seq, got->payload);
}

}  // namespace velk::wal
