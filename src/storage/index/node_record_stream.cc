#include "storage/index/node_record_stream.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <utility>

namespace velk {

StorageResult<NodeRecordStream> NodeRecordStream::open(SharedBuffer sidecar) {
  NodeRecordStream s;
  s.bytes_ = std::move(sidecar);
  const std::string_view all = s.bytes_.view();
  if (all.size() < kPagedHeaderSize) return std::unexpected(StorageError::invariant("node locator sidecar is truncated"));
  const PagedIndexHeader prefix = VELK_TRY(PagedIndexHeader::decode(all, PagedIndexKind::NodeLocator));
  VELK_TRY(PagedIndexHeader::require_integrity_envelope(prefix.is_v2));
  // The record index follows the locator's pages.
  s.base_ = prefix.values_offset;
  if (s.base_ > all.size() || all.size() - s.base_ < kPagedHeaderSize) {
    return std::unexpected(StorageError::invariant("node-record index lies past the sidecar's end"));
  }
  s.header_ = VELK_TRY(PagedIndexHeader::decode(all.substr(s.base_), PagedIndexKind::NodeRecord));
  VELK_TRY(PagedIndexHeader::require_integrity_envelope(s.header_.is_v2));
  if (s.header_.entry_count != prefix.entry_count) {
    return std::unexpected(StorageError::invariant("node-record index entry count differs from locator prefix"));
  }
  s.values_start_ = VELK_TRY(paged_values_start(s.base_, s.header_.values_offset));
  if (s.header_.entry_count == 0) return s;
  // The first leaf: down the first child of every internal page.
  uint32_t number = s.header_.root_page;
  for (uint32_t depth = 0;; ++depth) {
    if (depth > s.header_.page_count) return std::unexpected(StorageError::invariant("node-record index tree has a cycle"));
    const std::string_view p = VELK_TRY(s.page(number));
    if (static_cast<uint8_t>(p[0]) == kPagedLeafPage) break;
    if (static_cast<uint8_t>(p[0]) != kPagedInternalPage) return std::unexpected(StorageError::invariant("paged-index page kind is unknown"));
    const std::vector<PagedInternalEntry> children = VELK_TRY(PagedIndexPage::decode_internal(p));
    if (children.empty()) return std::unexpected(StorageError::invariant("paged-index internal page is empty"));
    number = children.front().child;
  }
  VELK_TRY(s.load_leaf(number));
  return s;
}

StorageResult<std::string_view> NodeRecordStream::page(uint32_t number) const {
  if (number >= header_.page_count) return std::unexpected(StorageError::invariant("paged-index page number out of range"));
  const ByteRange r = VELK_TRY(PagedIndexPage::byte_range(base_, number));
  if (r.end > bytes_.size()) return std::unexpected(StorageError::invariant("paged-index page lies past the sidecar's end"));
  const std::string_view p = bytes_.view().substr(r.start, kPagedPageSize);
  VELK_TRY(PagedIndexPage::verify(p, header_.is_v2));
  return p;
}

StorageResult<void> NodeRecordStream::load_leaf(uint32_t number) {
  // Each leaf is read once: more would mean a cycle.
  if (++leaves_read_ > header_.leaf_page_count) return std::unexpected(StorageError::invariant("node-record index leaf chain is too long"));
  const std::string_view p = VELK_TRY(page(number));
  if (static_cast<uint8_t>(p[0]) != kPagedLeafPage) return std::unexpected(StorageError::invariant("node-record index leaf link is not a leaf"));
  leaf_ = VELK_TRY(PagedIndexPage::decode_leaf(p, PagedIndexKind::NodeRecord, header_.is_v2));
  leaf_start_ = static_cast<uint64_t>(p.data() - bytes_.view().data());
  next_leaf_ = paged_le::get_u32(p, 8);
  at_ = 0;
  return {};
}

StorageResult<std::optional<NodeRecordStream::Entry>> NodeRecordStream::next() {
  while (at_ == leaf_.size()) {
    if (next_leaf_ == kPagedNoLeaf) {
      if (entries_read_ != header_.entry_count) return std::unexpected(StorageError::invariant("node-record index holds fewer entries than its header"));
      return std::optional<Entry>();
    }
    VELK_TRY(load_leaf(next_leaf_));
  }
  const PagedLeafEntry& e = leaf_[at_++];
  if (++entries_read_ > header_.entry_count) return std::unexpected(StorageError::invariant("node-record index holds more entries than its header"));
  if (!e.external || !e.external->checksum) return std::unexpected(StorageError::invariant("node-record index entry has no external value"));
  const ByteRange r = VELK_TRY(external_value_range(values_start_, e.external->offset, e.external->length));
  if (r.end > bytes_.size()) return std::unexpected(StorageError::invariant("node-record value lies past the sidecar's end"));
  return Entry{e.key, bytes_.span().subspan(r.start, e.external->length), *e.external->checksum};
}

NodeRecordStream::Mark NodeRecordStream::mark() const {
  if (at_ == leaf_.size() && next_leaf_ == kPagedNoLeaf) return Mark{bytes_.size(), bytes_.size()};
  Mark m{leaf_start_, values_start_};
  // Values lie in entry order: the next entry's is the first still wanted.
  if (at_ < leaf_.size() && leaf_[at_].external) m.values_end = values_start_ + leaf_[at_].external->offset;
  m.pages_end = std::min<uint64_t>(m.pages_end, bytes_.size());
  m.values_end = std::min<uint64_t>(m.values_end, bytes_.size());
  return m;
}

void NodeRecordStream::release_before(const Mark& mark) {
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<uintptr_t>(bytes_.data());
  // Whole pages only: a partial one may hold bytes still wanted. Advice
  // that does not take changes only memory use: its result is not needed.
  auto advise = [&](uint64_t from, uint64_t to) {
    const uintptr_t start = (base + from + page - 1) / page * page;
    const uintptr_t end = (base + to) / page * page;
    if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  };
  // Pages before the current leaf: the locator's, the record index's
  // header and the leaves walked.
  if (mark.pages_end > released_.pages_end) {
    advise(released_.pages_end, std::min(mark.pages_end, values_start_));
    released_.pages_end = mark.pages_end;
  }
  if (mark.values_end > released_.values_end) {
    advise(std::max(released_.values_end, values_start_), mark.values_end);
    released_.values_end = mark.values_end;
  }
}

}  // namespace velk
