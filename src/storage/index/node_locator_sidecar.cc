#include "storage/index/node_locator_sidecar.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/checksum.h"
#include "storage/store/paths.h"

namespace velk {

namespace {

StorageError invariant(const char* m) { return StorageError::invariant(m); }

constexpr uint64_t kLocatorEntryBytes = 28;  // u16 16, id, u16 8, u64 row
constexpr uint64_t kRecordEntryBytes = 34;   // u16 16, id, u64 offset, u32 length, u32 crc

std::string_view id_view(const IndexNodeKey& id) { return {reinterpret_cast<const char*>(id.data()), id.size()}; }

}  // namespace

InMemoryPagedIndexBuilder::InMemoryPagedIndexBuilder(PagedIndexKind kind, uint64_t pages_in_memory,
                                                     uint64_t value_write_bytes)
    : kind_(kind),
      spooled_values_(kind == PagedIndexKind::NodeRecord),
      value_write_bytes_(value_write_bytes),
      pages_in_memory_(pages_in_memory) {
  pages_.assign(kPagedHeaderSize, '\0');
}

StorageResult<size_t> InMemoryPagedIndexBuilder::push_node_key(std::string_view key, uint64_t entry_size) {
  VELK_TRY(leaf_.check_order(key));
  if (leaf_.must_flush_before(entry_size)) VELK_TRY(flush_leaf());
  VELK_TRY(leaf_.admit(key));
  return key.size();
}

StorageResult<void> InMemoryPagedIndexBuilder::push_locator(const IndexNodeKey& id, uint64_t row) {
  VELK_TRY(push_node_key(id_view(id), kLocatorEntryBytes));
  std::string& b = leaf_.body();
  paged_le::put_u16(b, 16);
  b.append(id_view(id));
  paged_le::put_u16(b, 8);
  paged_le::put_u64(b, row);
  return {};
}

StorageResult<void> InMemoryPagedIndexBuilder::push_record(const IndexNodeKey& id, std::string_view record) {
  return push_record(id, record, checksum::crc32(record));
}

StorageResult<void> InMemoryPagedIndexBuilder::push_record(const IndexNodeKey& id, std::string_view record,
                                                           uint32_t crc) {
  if (record.size() > UINT32_MAX) return std::unexpected(invariant("paged-index value exceeds 4 GiB"));
  if (values_len_ > UINT64_MAX - record.size()) return std::unexpected(invariant("paged-index value region exceeds u64"));
  VELK_TRY(push_node_key(id_view(id), kRecordEntryBytes));
  std::string& b = leaf_.body();
  paged_le::put_u16(b, 16);
  b.append(id_view(id));
  paged_le::put_u64(b, values_len_);
  paged_le::put_u32(b, static_cast<uint32_t>(record.size()));
  paged_le::put_u32(b, crc);
  if (!spooled_values_) {
    values_.append(record);
  } else if (pending_values_.size() + record.size() <= value_write_bytes_) {
    pending_values_.append(record);
  } else {
    VELK_TRY(write_pending_values());
    if (record.size() <= value_write_bytes_) {
      pending_values_.append(record);
    } else {
      VELK_TRY(value_spool_.write_all(record));
    }
  }
  values_len_ += record.size();
  return {};
}

StorageResult<void> InMemoryPagedIndexBuilder::write_pending_values() {
  if (pending_values_.empty()) return {};
  VELK_TRY(value_spool_.write_all(pending_values_));
  pending_values_.clear();
  return {};
}

StorageResult<void> InMemoryPagedIndexBuilder::flush_leaf() {
  if (leaf_.leaf_empty()) return {};
  if (separators_.size() >= UINT32_MAX) return std::unexpected(invariant("paged-index page count exceeds u32"));
  const uint32_t number = static_cast<uint32_t>(separators_.size());
  std::string page = VELK_TRY(leaf_.take_page(number + 1));
  separators_.push_back(*leaf_.last_key());
  pages_.append(page);
  if (pages_.size() > pages_in_memory_ && pages_.size() > kPagedPageSize) {
    const size_t done = pages_.size() - kPagedPageSize;
    VELK_TRY(page_spool_.write_all(std::string_view(pages_).substr(0, done)));
    spooled_pages_ += done;
    pages_.erase(0, done);
  }
  return {};
}

StorageResult<void> InMemoryPagedIndexBuilder::finish_pages() {
  VELK_TRY(flush_leaf());
  if (separators_.empty()) {
    separators_.emplace_back();
    pages_.append(VELK_TRY(PagedIndexPage::encode(true, kPagedLeafPage, 0, kPagedNoLeaf, {})));
  } else {
    const size_t at = kPagedHeaderSize + (separators_.size() - 1) * size_t{kPagedPageSize} - spooled_pages_;
    std::string last = pages_.substr(at, kPagedPageSize);
    paged_le::set_u32(last, 8, kPagedNoLeaf);
    PagedIndexPage::restamp(last, true);
    pages_.replace(at, kPagedPageSize, last);
  }
  const uint32_t leaves = static_cast<uint32_t>(separators_.size());

  // (greatest key, child page) per entry of the current level.
  std::vector<std::pair<std::string, uint32_t>> level;
  level.reserve(separators_.size());
  for (uint32_t i = 0; i < leaves; ++i) level.emplace_back(std::move(separators_[i]), i);
  separators_.clear();
  while (level.size() >= 2) {
    size_t longest = 0;
    for (const auto& [k, c] : level) longest = std::max(longest, k.size());
    if (2 * (longest + 6) > kPagedPageBody) return std::unexpected(invariant("paged-index separator fanout is below two"));
    std::vector<std::pair<std::string, uint32_t>> next;
    std::string body;
    uint32_t entries = 0;
    const std::string* greatest = nullptr;
    auto flush = [&]() -> StorageResult<void> {
      const uint32_t number = static_cast<uint32_t>((pages_len() - kPagedHeaderSize) / kPagedPageSize);
      pages_.append(VELK_TRY(PagedIndexPage::encode(true, kPagedInternalPage, entries, kPagedNoLeaf, body)));
      next.emplace_back(*greatest, number);
      body.clear();
      entries = 0;
      return {};
    };
    for (const auto& [key, child] : level) {
      if (key.size() > 65535) return std::unexpected(invariant("paged-index separator too long"));
      if (key.size() + 6 > kPagedPageBody) return std::unexpected(invariant("paged-index separator does not fit in one page"));
      if (entries > 0 && body.size() + key.size() + 6 > kPagedPageBody) VELK_TRY(flush());
      paged_le::put_u16(body, static_cast<uint16_t>(key.size()));
      body.append(key);
      paged_le::put_u32(body, child);
      ++entries;
      greatest = &key;
    }
    VELK_TRY(flush());
    level = std::move(next);
  }

  PagedIndexHeader h;
  h.entry_count = leaf_.entry_count();
  h.values_offset = pages_len();
  h.root_page = level.front().second;
  h.page_count = static_cast<uint32_t>((pages_len() - kPagedHeaderSize) / kPagedPageSize);
  h.leaf_page_count = leaves;
  h.kind = kind_;
  h.is_v2 = true;
  if (spooled_pages_ == 0) {
    pages_.replace(0, kPagedHeaderSize, h.encode());
  } else {
    VELK_TRY(page_spool_.write_at(0, h.encode()));
  }
  return {};
}

StorageResult<InMemoryPagedIndexBuilder::Pages> InMemoryPagedIndexBuilder::take_pages() {
  Pages out;
  out.len = pages_len();
  if (spooled_pages_ == 0) {
    out.bytes = std::move(pages_);
    return out;
  }
  VELK_TRY(page_spool_.write_all(pages_));
  pages_.clear();
  if (VELK_TRY(page_spool_.file_size()) != out.len)
    return std::unexpected(invariant("paged-index page spool length changed while building sidecar"));
  VELK_TRY(page_spool_.sync());
  VELK_TRY(page_spool_.rewind());
  out.spool = std::move(page_spool_);
  return out;
}

StorageResult<std::pair<InMemoryPagedIndexBuilder::Pages, std::string>> InMemoryPagedIndexBuilder::finish_parts() && {
  if (spooled_values_) return std::unexpected(invariant("spooled paged-index values require finish_spooled_parts"));
  VELK_TRY(finish_pages());
  Pages pages = VELK_TRY(take_pages());
  return std::pair{std::move(pages), std::move(values_)};
}

StorageResult<InMemoryPagedIndexBuilder::SpooledParts> InMemoryPagedIndexBuilder::finish_spooled_parts() && {
  if (!spooled_values_) return std::unexpected(invariant("in-memory paged-index values require finish_parts"));
  VELK_TRY(finish_pages());
  VELK_TRY(write_pending_values());
  std::string().swap(pending_values_);
  VELK_TRY(verify_value_spool(value_spool_, values_len_));
  SpooledParts out;
  out.pages = VELK_TRY(take_pages());
  if (value_spool_.created()) out.values = std::move(value_spool_);
  out.values_len = values_len_;
  return out;
}

// ---- the sidecar ----

StorageResult<void> NodeLocatorSidecarBuilder::push_row(const IndexNodeKey& id, std::string_view exact_record) {
  return push_row(id, exact_record, checksum::crc32(exact_record));
}

StorageResult<void> NodeLocatorSidecarBuilder::push_row(const IndexNodeKey& id, std::string_view exact_record,
                                                        uint32_t crc) {
  if (rows_ == UINT64_MAX) return std::unexpected(invariant("node locator exceeds u64 row ordinals"));
  VELK_TRY(locator_.push_locator(id, rows_));
  VELK_TRY(records_.push_record(id, exact_record, crc));
  ++rows_;
  return {};
}

StorageResult<NodeLocatorSidecar> NodeLocatorSidecarBuilder::finish() && {
  if (locator_.entry_count() != rows_ || records_.entry_count() != rows_)
    return std::unexpected(invariant("node locator and exact-record builders are misaligned"));
  auto [locator_pages, locator_values] = VELK_TRY(std::move(locator_).finish_parts());
  auto records = VELK_TRY(std::move(records_).finish_spooled_parts());
  NodeLocatorSidecar out;
  out.entry_count = rows_;
  uint64_t total = 0;
  // Spooled parts follow the in-memory ones in the object, so bytes after a
  // spooled part are spooled too.
  auto add = [&](InMemoryPagedIndexBuilder::Pages part) -> StorageResult<void> {
    total += part.len;
    if (part.spool) {
      out.page_spools.push_back(std::move(*part.spool));
    } else if (!part.bytes.empty() && out.page_spools.empty()) {
      out.parts.push_back(std::move(part.bytes));
    } else if (!part.bytes.empty()) {
      SpoolFile spool;
      VELK_TRY(spool.write_all(part.bytes));
      VELK_TRY(spool.sync());
      VELK_TRY(spool.rewind());
      out.page_spools.push_back(std::move(spool));
    }
    return {};
  };
  VELK_TRY(add(std::move(locator_pages)));
  const uint64_t locator_values_len = locator_values.size();
  VELK_TRY(add(InMemoryPagedIndexBuilder::Pages{std::move(locator_values), std::nullopt, locator_values_len}));
  VELK_TRY(add(std::move(records.pages)));
  if (total > UINT64_MAX - records.values_len) return std::unexpected(invariant("node locator sidecar size exceeds u64"));
  out.total_size = total + records.values_len;
  out.value_spool = std::move(records.values);
  out.value_len = records.values_len;
  return out;
}

NodeLocatorSidecarObject node_locator_sidecar_object(const StoreHandle& store, uint32_t level, const Uuid& table_id,
                                                     NodeLocatorSidecar sidecar) {
  const std::string name = fmt::format("{}-{}.nloc2", table_id.to_string(), "nodes");
  const std::string level_dir = fmt::format("level{}", level);
  NodeLocatorSidecarObject out;
  out.relative_path = fmt::format("sst/{}/{}", level_dir, name);
  out.path = paths::join(store, {"sst", level_dir, name});
  for (auto& p : sidecar.parts) out.payload.chunks.push_back(Bytes(std::move(p)));
  for (auto& f : sidecar.page_spools) out.payload.files.push_back(std::move(f));
  if (sidecar.value_spool) out.payload.files.push_back(std::move(*sidecar.value_spool));
  out.payload.length = sidecar.total_size;
  return out;
}

}  // namespace velk
