// Opening a paged edge reader and its verified reads.

#include "storage/sst/edges/paged_edge_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "core/checksum.h"
#include "core/env.h"
#include "core/env_version.h"
#include "core/profile.h"
#include "storage/store/local/local_store.h"
#include "storage/store/recording_store.h"

namespace velk {

namespace {

std::unexpected<StorageError> inv(std::string m) { return std::unexpected(StorageError::invariant(m)); }

constexpr const char* kEdgePagesThroughCacheVar = "VELKDB_EDGE_PAGES_THROUGH_CACHE";

// The page-aligned window of [start, end) within a section.
struct Window {
  uint64_t first_page = 0;
  uint64_t last_page = 0;
  uint64_t rel_start = 0;  // f * P
  uint64_t abs_start = 0;
  uint64_t abs_end = 0;
};

}  // namespace

struct MappedEdgeTable {
  Bytes bytes;
  std::mutex mu;
  // Put by this process, whose writer hashed these very bytes: none is
  // hashed again. Mapped by its first reader.
  bool written_here = false;
  // Set once, with the first reader's checksum directory: the first bit of
  // each record's pages, and a bit per page hashed and matched.
  std::vector<uint64_t> base;
  std::unique_ptr<std::atomic<uint64_t>[]> checked;
};

namespace {

// The tables mapped last, shared by the readers of each: a statement's
// readers go with its snapshot, and the next statement's would map, fault
// in and hash the same pages again.
constexpr size_t kKeptMappings = 16;

constexpr const char* kCheckedOnFirstReadVar = "VELKDB_EDGE_PAGES_CHECKED_ON_FIRST_READ";
constexpr uint64_t kPopulatedTableLimit = uint64_t{64} << 20;

struct KeptMappings {
  std::mutex mu;
  std::deque<std::pair<std::string, std::shared_ptr<MappedEdgeTable>>> kept;

  // Under mu.
  std::shared_ptr<MappedEdgeTable> find(const std::string& key) {
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->first != key) continue;
      auto table = it->second;
      kept.erase(it);
      kept.emplace_back(key, table);
      return table;
    }
    return nullptr;
  }
  void add(std::string key, std::shared_ptr<MappedEdgeTable> table) {
    kept.emplace_back(std::move(key), std::move(table));
    if (kept.size() > kKeptMappings) kept.pop_front();
  }
};

KeptMappings& kept_mappings() {
  static KeptMappings k;
  return k;
}

// The identity of what HEAD reported, as a source over it pins it: a file
// replaced or rewritten since (a new inode, mtime or size) is another key.
std::string mapping_key(std::string_view scoped_pin, uint64_t size, std::string_view path) {
  return fmt::format("{}:{}:{}", scoped_pin, size, path);
}

std::shared_ptr<MappedEdgeTable> mapped_table(const PinnedObjectRangeSource& src) {
  KeptMappings& k = kept_mappings();
  if (src.scoped_pin().empty()) return nullptr;
  const std::string key = mapping_key(src.scoped_pin(), src.meta().size, src.meta().location.as_str());
  std::shared_ptr<MappedEdgeTable> known;
  {
    std::lock_guard g(k.mu);
    known = k.find(key);
  }
  if (known && !known->written_here) return known;
  if (known) {
    std::lock_guard g(known->mu);
    if (known->bytes.empty()) {
      auto bytes = src.mapped_whole();
      if (!bytes) return nullptr;
      known->bytes = std::move(*bytes);
    }
    return known;
  }
  auto bytes = src.mapped_whole();
  if (!bytes) return nullptr;
  auto fresh = std::make_shared<MappedEdgeTable>();
  fresh->bytes = std::move(*bytes);
  std::lock_guard g(k.mu);
  if (auto table = k.find(key)) return table;
  k.add(key, fresh);
  return fresh;
}

}  // namespace

void hand_over_written_edge_table(const std::shared_ptr<ObjectStore>& written, const ObjectPath& path, uint64_t size,
                                  const PutResult& put) {
  // A compaction writes through a store that records its paths; readers
  // read the one beneath.
  const auto* recording = dynamic_cast<const RecordingStore*>(written.get());
  const std::shared_ptr<ObjectStore>& store = recording ? recording->inner() : written;
  if (size == 0 || !dynamic_cast<const LocalFileObjectStore*>(store.get())) return;
  if (env::per_environment([] { return env::switch_on(kCheckedOnFirstReadVar) || env::switch_on(kEdgePagesThroughCacheVar); }))
    return;
  const ObjectMeta meta{path, size, put.e_tag, put.version};
  const std::string pin = PinnedObjectRangeSource::scoped_pin_of(store, meta);
  if (pin.empty()) return;
  profile::TimedScope timed("storage::hand_over_written_edge_table");
  auto table = std::make_shared<MappedEdgeTable>();
  table->written_here = true;
  // Mapped with every page in place: the pages were just written, and the
  // first statement would otherwise fault in each one it reads. A larger
  // table is left to its first reader, which maps only what it reads.
  if (auto validator = object_validator_from_meta(meta); validator && size <= kPopulatedTableLimit) {
    if (auto source = PinnedObjectRangeSource::create(store, meta, *validator, std::nullopt)) {
      if (auto bytes = (*source)->mapped_whole(true)) table->bytes = std::move(*bytes);
    }
  }
  KeptMappings& k = kept_mappings();
  std::string key = mapping_key(pin, size, path.as_str());
  std::lock_guard g(k.mu);
  if (!k.find(key)) k.add(std::move(key), std::move(table));
}

StorageError with_object_path(StorageError error, std::string_view path) {
  if (auto* c = error.get_if<StorageError::Corrupted>()) return StorageError::corrupted(path, c->detail);
  return error;
}

PagedEdgeReader::PagedEdgeReader(Source source) : source_(std::move(source)) {
  path_ = source_->meta().location.as_str();
  size_ = source_->meta().size;
}

StorageResult<std::shared_ptr<const PagedEdgeReader>> PagedEdgeReader::open(Source source) {
  auto r = std::make_shared<PagedEdgeReader>(std::move(source));
  if (!env::per_environment([] { return env::switch_on(kEdgePagesThroughCacheVar); })) {
    r->mapped_ = mapped_table(*r->source_);
    if (r->mapped_) profile::record("storage::edge_tables_mapped", 0);
    if (r->mapped_ && r->mapped_->written_here) profile::record("storage::edge_tables_written_here", 0);
  }
  VELK_TRY(with_object_path(r->open_steps(), r->path_));
  return std::shared_ptr<const PagedEdgeReader>(std::move(r));
}

StorageResult<const EdgeSection*> PagedEdgeReader::required(uint16_t kind) const {
  return EdgeSstSections::required(footer_.sections, kind);
}

StorageResult<void> PagedEdgeReader::install_page_checksums(std::shared_ptr<const PageChecksumDirectory> dir) {
  if (page_checksums_) return inv("edge page checksum directory installed twice");
  page_checksums_ = std::move(dir);
  if (mapped_) {
    std::lock_guard g(mapped_->mu);
    if (!mapped_->checked) {
      uint64_t bits = 0;
      for (const PageChecksumDirectory::Record& rec : page_checksums_->records) {
        mapped_->base.push_back(bits);
        bits += rec.checksums.size();
      }
      mapped_->checked = std::make_unique<std::atomic<uint64_t>[]>(static_cast<size_t>(bits / 64 + 1));
    } else if (mapped_->base.size() != page_checksums_->records.size()) {
      return inv("a mapped edge table's checksum directory changed");
    }
  }
  return {};
}

StorageResult<void> PagedEdgeReader::open_steps() {
  auto bad = [](std::string d) { return std::unexpected(edge_corrupted(std::move(d))); };
  const uint64_t s = size_;
  if (s < 84) return bad(fmt::format("edge SST too small: {} bytes", s));
  const uint64_t t = s >= kPagedEdgeTailBytes ? s - kPagedEdgeTailBytes : 0;
  const ByteRange first[2] = {{0, 64}, {t, s}};
  auto got = VELK_TRY(read_ranges(first));
  for (size_t i = 0; i < 2; ++i)
    if (got[i].size() != first[i].end - first[i].start)
      return bad(fmt::format("range layer returned {} bytes for a {}-byte range", got[i].size(), first[i].end - first[i].start));
  const std::string header_bytes(got[0].view());
  const std::string_view tail = got[1].view();
  header_ = VELK_TRY(EdgeSstHeader::decode(header_bytes));
  const uint64_t footer_len = VELK_TRY(EdgeSstFooter::decode_trailer(tail));
  if (footer_len > s) return bad(fmt::format("footer_len {} exceeds object size {}", footer_len, s));
  if (footer_len > kPagedEdgeFooterLimit) return bad(fmt::format("footer_len {} exceeds defensive limit {}", footer_len, kPagedEdgeFooterLimit));
  RangeBytes footer_fetch;
  std::string_view footer_bytes;
  if (tail.size() >= footer_len) {
    footer_bytes = tail.substr(tail.size() - footer_len);
  } else {
    footer_fetch = VELK_TRY(fetch_range(s - footer_len, s));
    footer_bytes = footer_fetch.view();
  }
  footer_ = VELK_TRY(EdgeSstFooter::decode(s, footer_bytes));
  width_ = uint64_t{VELK_TRY(OffsetsWidth::from_bits(footer_.offsets_bits))} + 3;
  paged_ = VELK_TRY(EdgeSstSections::validate(footer_.sections, header_.flags, header_.format_minor, footer_.key_count,
                                              footer_.edge_count, width_));
  if (paged_) {
    const EdgeSection* d = VELK_TRY(required(EdgeSectionKind::kPageChecksumDirectory));
    if (d->length > kPageChecksumDirectoryLimit)
      return bad(fmt::format("page checksum directory length {} exceeds limit {}", d->length, kPageChecksumDirectoryLimit));
    RangeBytes payload = VELK_TRY(read_whole_section(*d));
    auto dir = VELK_TRY(PageChecksumDirectory::decode(payload.view(), footer_.sections));
    VELK_TRY(install_page_checksums(std::make_shared<const PageChecksumDirectory>(std::move(dir))));
  }
  const EdgeSection* binding = nullptr;
  for (const EdgeSection& e : footer_.sections) {
    if (e.kind != EdgeSectionKind::kIdentityBinding) continue;
    if (binding) return bad("edge SST contains duplicate identity bindings");
    binding = &e;
  }
  if (binding) {
    if (binding->codec != 0 || !binding->name.empty()) return bad("edge SST identity binding must be unnamed and uncompressed");
    RangeBytes payload = VELK_TRY(read_whole_section(*binding));
    auto b = VELK_TRY(EdgeSstBinding::decode(payload.view()));
    const auto expected = sst_uuid_from_object_path(path_);
    VELK_TRY(EdgeSstBinding::verify(b, header_bytes, footer_.sections, expected.has_value(), expected.value_or(EdgeKey{})));
  }
  if (!paged_) return {};

  const uint64_t k = footer_.key_count;
  if (const EdgeSection* f = EdgeSstSections::first(footer_.sections, EdgeSectionKind::kFenceIndex)) {
    if (f->length <= kPagedEdgeFenceLimit) {
      RangeBytes payload = VELK_TRY(read_whole_section(*f));
      auto fence = VELK_TRY(FenceIndex::decode(payload.view()));
      VELK_TRY(fence.check_against_footer(k, footer_.min_key));
      fence_ = std::move(fence);
    }
  } else {
    const EdgeSection* keys = VELK_TRY(required(EdgeSectionKind::kKeyIds));
    if (keys->length <= kPagedEdgeResidentKeysLimit) {
      RangeBytes payload = VELK_TRY(read_whole_section(*keys));
      VELK_TRY(check_unfenced_key_array(payload.view(), k, footer_.min_key, footer_.max_key));
      resident_keys_ = std::string(payload.view());
    }
  }

  const EdgeSection* offsets = VELK_TRY(required(EdgeSectionKind::kOffsets));
  const EdgeSection* ordinals = VELK_TRY(required(EdgeSectionKind::kEdgeOrdinals));
  uint64_t last_off, last_ord;
  if (__builtin_mul_overflow(k, width_, &last_off)) return inv("last offset position overflows u64");
  if (__builtin_mul_overflow(k, uint64_t{8}, &last_ord)) return inv("last ordinal position overflows u64");
  auto sentinels = VELK_TRY(read_section_pages_jointly({{offsets, 0, width_},
                                                        {offsets, last_off, last_off + width_},
                                                        {ordinals, 0, 8},
                                                        {ordinals, last_ord, last_ord + 8}}));
  const EdgeSection* partners = VELK_TRY(required(EdgeSectionKind::kPartners));
  const uint64_t first_offset = VELK_TRY(read_offset_row(sentinels[0].view(), 0, width_));
  const uint64_t end_offset = VELK_TRY(read_offset_row(sentinels[1].view(), 0, width_));
  if (first_offset != 0 || end_offset != partners->length) return bad("offset sentinels do not span the complete partners section");
  const uint64_t first_ordinal = VELK_TRY(read_u64_row(sentinels[2].view()));
  const uint64_t end_ordinal = VELK_TRY(read_u64_row(sentinels[3].view()));
  if (first_ordinal != 0 || end_ordinal != footer_.edge_count) return bad("edge ordinal sentinels do not span footer.edge_count");
  if (k == 0) return {};
  const EdgeSection* keys = VELK_TRY(required(EdgeSectionKind::kKeyIds));
  uint64_t last_key;
  if (__builtin_mul_overflow(k - 1, uint64_t{16}, &last_key)) return inv("last key position overflows u64");
  auto ends = VELK_TRY(read_section_pages_jointly({{keys, 0, 16}, {keys, last_key, last_key + 16}}));
  if (ends[0].size() != 16 || ends[1].size() != 16 || ends[0].view() != key_view_of(footer_.min_key) ||
      ends[1].view() != key_view_of(footer_.max_key))
    return bad("key_id sentinels disagree with footer min/max");
  return {};
}

StorageResult<std::vector<RangeBytes>> PagedEdgeReader::read_ranges(std::span<const ByteRange> ranges) const {
  if (!mapped_) return source_->read_ranges(ranges);
  std::vector<RangeBytes> out;
  out.reserve(ranges.size());
  for (const ByteRange& r : ranges) {
    VELK_TRY(source_->check_range(r.start, r.end));
    out.emplace_back(mapped_->bytes, r.start, r.end - r.start);
  }
  return out;
}

bool PagedEdgeReader::written_here() const { return mapped_ && mapped_->written_here; }

bool PagedEdgeReader::page_checked(size_t record, uint64_t page) const {
  const uint64_t bit = mapped_->base[record] + page;
  return (mapped_->checked[bit / 64].load(std::memory_order_acquire) >> (bit % 64)) & 1;
}

void PagedEdgeReader::mark_page_checked(size_t record, uint64_t page) const {
  const uint64_t bit = mapped_->base[record] + page;
  mapped_->checked[bit / 64].fetch_or(uint64_t{1} << (bit % 64), std::memory_order_release);
}

StorageResult<RangeBytes> PagedEdgeReader::fetch_range(uint64_t start, uint64_t end) const {
  if (end < start || end > size_)
    return std::unexpected(StorageError::corrupted(path_, fmt::format("requested range [{}, {}) outside object size {}", start, end, size_)));
  if (start == end) return RangeBytes();
  if (mapped_) return RangeBytes(mapped_->bytes, start, end - start);
  RangeBytes got = VELK_TRY(source_->read_range(start, end));
  if (got.size() != end - start)
    return std::unexpected(StorageError::corrupted(
        path_, fmt::format("range layer returned {} bytes for a {}-byte range", got.size(), end - start)));
  return got;
}

StorageResult<RangeBytes> PagedEdgeReader::read_whole_section(const EdgeSection& s) const {
  uint64_t end;
  if (__builtin_add_overflow(s.offset, s.length, &end))
    return std::unexpected(StorageError::corrupted(path_, "section offset+length overflows u64"));
  RangeBytes got = VELK_TRY(fetch_range(s.offset, end));
  if (!written_here() && checksum::xxh3_64(got.view()) != s.xxh3)
    return std::unexpected(StorageError::corrupted(
        path_, fmt::format("section '{}' (kind {}) xxhash mismatch", s.name, edge_kind_hex(s.kind))));
  return got;
}

namespace {

struct PlannedRead {
  const EdgeSection* section = nullptr;
  const PageChecksumDirectory::Record* record = nullptr;
  uint64_t start = 0, end = 0;
  Window w;
  bool empty = false;
};

}  // namespace

StorageResult<std::vector<RangeBytes>> PagedEdgeReader::read_section_pages_jointly(const std::vector<SectionRange>& ranges) const {
  auto bad = [&](std::string d) { return std::unexpected(StorageError::corrupted(path_, std::move(d))); };
  std::vector<PlannedRead> plans;
  std::vector<ByteRange> fetches;
  plans.reserve(ranges.size());
  for (const SectionRange& r : ranges) {
    const EdgeSection& s = *r.section;
    PlannedRead p{&s, nullptr, r.start, r.end, {}, false};
    if (r.end < r.start || r.end > s.length)
      return bad(fmt::format("relative section range [{}, {}) outside '{}' length {}", r.start, r.end, s.name, s.length));
    if (r.start == r.end) {
      p.empty = true;
      plans.push_back(p);
      continue;
    }
    if (!page_checksums_) return bad("partial edge section read refused because this wire version has no page checksums");
    p.record = page_checksums_->find(s.offset, s.length);
    if (!p.record)
      return bad(fmt::format("page checksum directory does not cover section '{}' kind {}", s.name, edge_kind_hex(s.kind)));
    const uint64_t ps = page_checksums_->page_size;
    p.w.first_page = r.start / ps;
    p.w.last_page = (r.end - 1) / ps;
    uint64_t rel_end;
    if (__builtin_mul_overflow(p.w.first_page, ps, &p.w.rel_start)) return bad("page-aligned section start overflows u64");
    if (p.w.last_page == UINT64_MAX || __builtin_mul_overflow(p.w.last_page + 1, ps, &rel_end))
      return bad("page-aligned section end overflows u64");
    rel_end = std::min(rel_end, s.length);
    if (__builtin_add_overflow(s.offset, p.w.rel_start, &p.w.abs_start)) return bad("section page start overflows u64");
    if (__builtin_add_overflow(s.offset, rel_end, &p.w.abs_end)) return bad("section page end overflows u64");
    fetches.push_back({p.w.abs_start, p.w.abs_end});
    plans.push_back(p);
  }
  // Single-page windows already checked are served from the memo.
  std::vector<std::optional<RangeBytes>> remembered(plans.size());
  if (!mapped_) {
    std::vector<ByteRange> missing;
    size_t f = 0;
    for (size_t i = 0; i < plans.size(); ++i) {
      if (plans[i].empty) continue;
      const ByteRange fetch = fetches[f++];
      if (plans[i].w.first_page == plans[i].w.last_page) remembered[i] = verified_page(fetch.start);
      if (!remembered[i]) missing.push_back(fetch);
    }
    fetches = std::move(missing);
  }
  std::vector<RangeBytes> fetched;
  if (fetches.size() == 1) {
    fetched.push_back(VELK_TRY(fetch_range(fetches[0].start, fetches[0].end)));
  } else if (!fetches.empty()) {
    for (const ByteRange& f : fetches)
      if (f.end > size_) return bad(fmt::format("requested range [{}, {}) outside object size {}", f.start, f.end, size_));
    fetched = VELK_TRY(read_ranges(fetches));
    for (size_t i = 0; i < fetched.size(); ++i)
      if (fetched[i].size() != fetches[i].end - fetches[i].start)
        return bad(fmt::format("range layer returned {} bytes for a {}-byte range", fetched[i].size(),
                               fetches[i].end - fetches[i].start));
  }
  std::vector<RangeBytes> out;
  out.reserve(plans.size());
  size_t next = 0;
  const uint64_t ps = page_checksums_ ? page_checksums_->page_size : 0;
  for (size_t at = 0; at < plans.size(); ++at) {
    const PlannedRead& p = plans[at];
    if (p.empty) {
      out.emplace_back();
      continue;
    }
    if (remembered[at]) {
      const RangeBytes& win = *remembered[at];
      const size_t base = static_cast<size_t>(win.data() - win.buffer().data());
      out.emplace_back(win.buffer(), base + (p.start - p.w.rel_start), p.end - p.start);
      continue;
    }
    const RangeBytes& win = fetched[next++];
    const std::string_view bytes = win.view();
    const size_t record = static_cast<size_t>(p.record - page_checksums_->records.data());
    for (uint64_t i = p.w.first_page; i <= p.w.last_page; ++i) {
      if (i >= p.record->checksums.size())
        return bad(fmt::format("page checksum {} missing for section kind {}", i, edge_kind_hex(p.section->kind)));
      if (mapped_ && (mapped_->written_here || page_checked(record, i))) continue;
      uint64_t page_start, page_end;
      if (__builtin_mul_overflow(i, ps, &page_start)) return bad("section page offset overflows u64");
      if (__builtin_add_overflow(page_start, ps, &page_end)) return bad("section page end overflows u64");
      const uint64_t lo = page_start - p.w.rel_start;
      const uint64_t hi = std::min(p.section->length, page_end) - p.w.rel_start;
      if (hi < lo || hi > bytes.size()) return bad("verified section page is truncated");
      if (checksum::xxh3_64(bytes.substr(lo, hi - lo)) != p.record->checksums[i])
        return bad(fmt::format("section '{}' kind {} page {} xxhash mismatch", p.section->name, edge_kind_hex(p.section->kind), i));
      if (mapped_) mark_page_checked(record, i);
    }
    if (!mapped_ && p.w.first_page == p.w.last_page) keep_verified_page(p.w.abs_start, win);
    const size_t base = static_cast<size_t>(win.data() - win.buffer().data());
    out.emplace_back(win.buffer(), base + (p.start - p.w.rel_start), p.end - p.start);
  }
  return out;
}

std::optional<RangeBytes> PagedEdgeReader::verified_page(uint64_t abs_start) const {
  std::lock_guard g(verified_mu_);
  for (size_t i = verified_.size(); i-- > 0;) {
    if (verified_[i].first != abs_start) continue;
    RangeBytes page = verified_[i].second;
    if (i + 1 != verified_.size()) std::rotate(verified_.begin() + i, verified_.begin() + i + 1, verified_.end());
    return page;
  }
  return std::nullopt;
}

void PagedEdgeReader::keep_verified_page(uint64_t abs_start, const RangeBytes& page) const {
  if (!source_ || !source_->cache()) return;
  std::lock_guard g(verified_mu_);
  for (const auto& [start, kept] : verified_) {
    if (start == abs_start) return;
  }
  if (verified_.size() >= kVerifiedPages) verified_.erase(verified_.begin());
  verified_.emplace_back(abs_start, page);
}

StorageResult<RangeBytes> PagedEdgeReader::read_section_pages(const EdgeSection& section, uint64_t start, uint64_t end) const {
  auto got = VELK_TRY(read_section_pages_jointly({{&section, start, end}}));
  return std::move(got[0]);
}

StorageResult<std::shared_ptr<const EdgeSstReader>> PagedEdgeReader::full_reader() const {
  std::unique_lock lock(full_mu_);
  full_cv_.wait(lock, [&] { return full_ || !full_loading_; });
  if (full_) return full_;
  full_loading_ = true;
  lock.unlock();
  auto loaded = [&]() -> StorageResult<std::shared_ptr<const EdgeSstReader>> {
    RangeBytes all = mapped_ ? RangeBytes(mapped_->bytes) : VELK_TRY(fetch_range(0, size_));
    Bytes whole = all.size() == all.buffer().size() ? all.buffer() : Bytes(std::string(all.view()));
    return with_object_path(EdgeSstReader::open(std::move(whole)), path_);
  }();
  lock.lock();
  full_loading_ = false;
  if (loaded) full_ = *loaded;
  lock.unlock();
  full_cv_.notify_all();
  return loaded;
}

uint64_t PagedEdgeReader::estimated_bytes() const {
  uint64_t total = sizeof(*this) + path_.size();
  for (const EdgeSection& s : footer_.sections) total += sizeof(EdgeSection) + s.name.size();
  if (fence_) total += fence_->entries.size() * sizeof(FenceEntry);
  if (page_checksums_) total += page_checksums_->memory_bytes();
  if (resident_keys_) total += resident_keys_->size();
  total += kVerifiedPages * sizeof(std::pair<uint64_t, RangeBytes>);
  std::lock_guard g(full_mu_);
  if (full_) total += full_->bytes().size();
  return total;
}

}  // namespace velk
