#include "storage/index/paged_index_reader.h"

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "core/checksum.h"
#include "core/env.h"

namespace velk {

namespace {

StorageError invariant(std::string_view m) { return StorageError::invariant(m); }

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

struct PagedIndexReader::Found {
  size_t key = 0;  // its place among the keys asked
  std::string value;
  std::optional<PagedExternalRef> external;
};

uint64_t DecodedIndexPage::charge() const {
  return sizeof(DecodedIndexPage) + bytes.size() + leaf.capacity() * sizeof(PagedLeafEntry) +
         entries.capacity() * sizeof(PagedInternalEntry) + heads.capacity() * sizeof(uint64_t);
}

namespace {

uint64_t key_head(std::string_view key, size_t from) {
  uint64_t h = 0;
  for (size_t i = 0; i < 8; ++i) {
    const size_t at = from + i;
    h = (h << 8) | (at < key.size() ? static_cast<uint8_t>(key[at]) : 0u);
  }
  return h;
}

size_t shared_length(std::string_view a, std::string_view b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

// Keys ascend, so what the first and last share every key shares.
void index_leaf_heads(DecodedIndexPage& page) {
  if (page.leaf.empty()) return;
  const size_t n = shared_length(page.leaf.front().key, page.leaf.back().key);
  page.shared_prefix = n;
  page.heads.reserve(page.leaf.size());
  for (const auto& e : page.leaf) page.heads.push_back(key_head(e.key, n));
}

// An internal page's searched separators are all but its last entry, which
// takes every key past them; the heads cover those alone.
void index_internal_heads(DecodedIndexPage& page) {
  if (page.entries.size() < 2) return;
  const size_t searched = page.entries.size() - 1;
  const size_t n = shared_length(page.entries.front().key, page.entries[searched - 1].key);
  page.shared_prefix = n;
  page.heads.reserve(searched);
  for (size_t i = 0; i < searched; ++i) page.heads.push_back(key_head(page.entries[i].key, n));
}

// The first of the page's separators from `from` on that is not below
// `key`, or its last entry: std::lower_bound over [from, last) by key, with
// only the keys of an equal head compared whole.
size_t internal_lower_bound(const DecodedIndexPage& page, size_t from, std::string_view key) {
  const auto& entries = page.entries;
  const size_t last = entries.size() - 1;
  if (from >= last) return last;
  auto by_key = [](const PagedInternalEntry& x, std::string_view k) { return x.key < k; };
  if (page.heads.size() != last) {
    return static_cast<size_t>(std::lower_bound(entries.begin() + from, entries.begin() + last, key, by_key) -
                               entries.begin());
  }
  const size_t p = page.shared_prefix;
  // Every separator starts with the shared bytes: a key below them (a
  // prefix of them included) goes first, one above them past them all.
  const int c = key.substr(0, p).compare(entries.front().key.substr(0, p));
  if (c < 0) return from;
  if (c > 0) return last;
  const uint64_t h = key_head(key, p);
  const auto lo = std::lower_bound(page.heads.begin() + from, page.heads.end(), h);
  const auto hi = std::upper_bound(lo, page.heads.end(), h);
  const auto first = entries.begin() + (lo - page.heads.begin());
  const auto end = entries.begin() + (hi - page.heads.begin());
  return static_cast<size_t>(std::lower_bound(first, end, key, by_key) - entries.begin());
}

}  // namespace

const PagedLeafEntry* DecodedIndexPage::find_leaf(std::string_view key) const {
  if (leaf.empty()) return nullptr;
  // A key without the shared prefix is outside the page's keys.
  if (key.size() < shared_prefix || key.substr(0, shared_prefix) != leaf.front().key.substr(0, shared_prefix))
    return nullptr;
  // Bytes compare as unsigned and a shorter key first, so heads order as
  // their keys do: only keys of an equal head need a whole compare.
  const uint64_t h = key_head(key, shared_prefix);
  const auto [lo, hi] = std::equal_range(heads.begin(), heads.end(), h);
  const auto first = leaf.begin() + (lo - heads.begin()), last = leaf.begin() + (hi - heads.begin());
  auto it = std::lower_bound(first, last, key, [](const PagedLeafEntry& x, std::string_view k) { return x.key < k; });
  return it != last && it->key == key ? &*it : nullptr;
}

StorageResult<DecodedIndexPage> PagedIndexReader::decode_page(Bytes bytes, uint32_t number) const {
  const std::string_view page = bytes.view();
  if (page.size() != kPagedPageSize) return std::unexpected(invariant(fmt::format("short paged-index page {}", number)));
  const uint8_t page_kind = static_cast<uint8_t>(page[0]);
  if (page_kind > kPagedInternalPage)
    return std::unexpected(invariant(fmt::format("invalid paged-index page kind {}", page_kind)));
  VELK_TRY(PagedIndexPage::verify(page, true));
  DecodedIndexPage out;
  out.index_kind = kind_;
  out.internal = page_kind == kPagedInternalPage;
  if (out.internal) {
    out.entries = VELK_TRY(PagedIndexPage::decode_internal(page));
    if (out.entries.empty()) return std::unexpected(invariant("empty paged-index internal page"));
    index_internal_heads(out);
  } else {
    out.leaf = VELK_TRY(PagedIndexPage::decode_leaf(page, kind_, true));
    index_leaf_heads(out);
  }
  // The entries view the shared buffer, which moving the handle keeps.
  out.bytes = std::move(bytes);
  return out;
}

StorageResult<void> check_read_deadline(const runtime::QueryContext* ctx) {
  if (ctx && ctx->deadline_passed()) return std::unexpected(StorageError::timeout());
  return {};
}

StorageResult<std::pair<PagedIndexHeader, Bytes>> PagedIndexReader::read_header(
    const runtime::QueryContext* ctx) const {
  VELK_TRY(check_read_deadline(ctx));
  if (base_ > UINT64_MAX - kPagedHeaderSize) return std::unexpected(invariant("paged-index header offset overflow"));
  Bytes buf = VELK_TRY(source_.read_range(base_, base_ + kPagedHeaderSize));
  PagedIndexHeader header = VELK_TRY(PagedIndexHeader::decode(buf.view(), kind_));
  VELK_TRY(PagedIndexHeader::require_integrity_envelope(header.is_v2));
  return std::pair{header, std::move(buf)};
}

StorageResult<std::shared_ptr<const DecodedIndexPage>> PagedIndexReader::page_at(uint32_t number,
                                                                                   const PagedIndexHeader& header) const {
  if (number >= header.page_count) return std::unexpected(invariant("paged-index child points outside page region"));
  const ByteRange range = VELK_TRY(PagedIndexPage::byte_range(base_, number));
  if (pages_) {
    auto page = pages_->find(range.start);
    if (page && !page->values_block && (page->internal || page->index_kind == kind_)) return page;
  }
  Bytes bytes = VELK_TRY(source_.read_range(range.start, range.end));
  auto page = std::make_shared<const DecodedIndexPage>(VELK_TRY(decode_page(std::move(bytes), number)));
  if (pages_) pages_->keep(range.start, page);
  return page;
}

StorageResult<bool> PagedIndexReader::has_key_with_prefix(std::string_view prefix, const PagedIndexHeader& header,
                                                          const runtime::QueryContext* ctx) const {
  if (header.entry_count == 0) return false;
  uint32_t number = header.root_page;
  for (uint64_t levels = 1;; ++levels) {
    if (levels > header.page_count) return std::unexpected(invariant(kPagedDescentBound));
    VELK_TRY(check_read_deadline(ctx));
    auto page = VELK_TRY(page_at(number, header));
    if (!page->internal) break;
    const auto& entries = page->entries;
    number = std::lower_bound(entries.begin(), std::prev(entries.end()), prefix,
                              [](const PagedInternalEntry& x, std::string_view k) { return x.key < k; })
                 ->child;
  }
  // The first key at or after the prefix is in this leaf or starts a later
  // one.
  for (uint64_t walked = 1; number != kPagedNoLeaf; ++walked) {
    if (walked > header.leaf_page_count) return std::unexpected(invariant(kPagedLeafWalkBound));
    VELK_TRY(check_read_deadline(ctx));
    auto page = VELK_TRY(page_at(number, header));
    if (page->internal) return std::unexpected(invariant("paged-index leaf chain reaches an internal page"));
    const auto& entries = page->leaf;
    auto it = std::lower_bound(entries.begin(), entries.end(), prefix,
                               [](const PagedLeafEntry& x, std::string_view k) { return x.key < k; });
    if (it != entries.end()) return it->key.starts_with(prefix);
    if (page->bytes.size() < 12) return std::unexpected(invariant("truncated paged-index u32"));
    number = paged_le::get_u32(page->bytes.view(), 8);
  }
  return false;
}

StorageResult<bool> PagedIndexReader::find_in_kept_pages(std::string_view key, size_t key_index,
                                                        const PagedIndexHeader& header,
                                                        std::vector<Found>& found) const {
  // string_view's order is compare_index_keys' (bytes as unsigned, then
  // length), inlined: the compare runs a few times per page.
  uint32_t number = header.root_page;
  for (uint64_t levels = 1;; ++levels) {
    if (levels > header.page_count) return std::unexpected(invariant(kPagedDescentBound));
    const ByteRange range = VELK_TRY(PagedIndexPage::byte_range(base_, number));
    const std::shared_ptr<const DecodedIndexPage> page = pages_->find(range.start);
    if (!page || page->values_block || (!page->internal && page->index_kind != kind_)) return false;
    if (page->internal) {
      const auto& entries = page->entries;
      auto e = std::lower_bound(entries.begin(), std::prev(entries.end()), key,
                                [](const PagedInternalEntry& x, std::string_view k) { return x.key < k; });
      if (e->child >= header.page_count) return std::unexpected(invariant("paged-index child points outside page region"));
      number = e->child;
      continue;
    }
    const PagedLeafEntry* it = page->find_leaf(key);
    if (!it) return true;
    Found f;
    f.key = key_index;
    if (it->external) f.external = it->external;
    else f.value.assign(it->inline_value);
    found.push_back(std::move(f));
    return true;
  }
}

StorageResult<std::optional<std::string>> PagedIndexReader::value_from_block(uint64_t values_start,
                                                                            ByteRange range) const {
  const uint64_t block_start = values_start + (range.start - values_start) / kPagedPageSize * kPagedPageSize;
  const uint64_t size = source_.object_size();
  if (block_start >= size) return std::optional<std::string>();
  const uint64_t block_end = block_start + std::min<uint64_t>(kPagedPageSize, size - block_start);
  if (range.end > block_end) return std::optional<std::string>();
  std::shared_ptr<const DecodedIndexPage> block = pages_->find(block_start);
  if (!block || !block->values_block || block->bytes.size() != block_end - block_start) {
    auto fresh = std::make_shared<DecodedIndexPage>();
    fresh->bytes = VELK_TRY(source_.read_range(block_start, block_end));
    if (fresh->bytes.size() != block_end - block_start)
      return std::unexpected(invariant("paged range source returned a short values block"));
    fresh->index_kind = kind_;
    fresh->values_block = true;
    pages_->keep(block_start, fresh);
    block = std::move(fresh);
  }
  return std::optional<std::string>(block->bytes.view().substr(range.start - block_start, range.end - range.start));
}

// External values, all in one request; with a page store, each value that
// lies inside one block of the values region comes from that block, kept
// for the next lookup: a point lookup then makes no request at all.
StorageResult<void> PagedIndexReader::read_external_values(std::vector<Found>& found, const PagedIndexHeader& header,
                                                           std::optional<uint64_t> cap,
                                                           const runtime::QueryContext* ctx,
                                                           PagedLookupStats& stats) const {
  const uint64_t values_start = VELK_TRY(paged_values_start(base_, header.values_offset));
  struct Pending {
    size_t record;
    bool verify;
    uint32_t checksum;
  };
  std::vector<ByteRange> ranges;
  std::vector<Pending> pending;
  for (size_t r = 0; r < found.size(); ++r) {
    const auto& ext = found[r].external;
    if (!ext) continue;
    stats.external_value_bytes = sat_add(stats.external_value_bytes, ext->length);
    const uint64_t read_len = cap ? std::min<uint64_t>(ext->length, *cap) : ext->length;
    if (read_len < ext->length) stats.external_values_truncated = true;
    if (read_len == 0) continue;
    const ByteRange range = VELK_TRY(external_value_range(values_start, ext->offset, read_len));
    const bool verify = ext->checksum.has_value() && read_len == ext->length;
    if (pages_) {
      VELK_TRY(check_read_deadline(ctx));
      if (auto kept = VELK_TRY(value_from_block(values_start, range))) {
        if (verify && checksum::crc32(*kept) != *ext->checksum)
          return std::unexpected(invariant("paged-index external-value checksum mismatch"));
        found[r].value = std::move(*kept);
        continue;
      }
    }
    ranges.push_back(range);
    pending.push_back({r, verify, ext->checksum.value_or(0)});
  }
  VELK_TRY(check_read_deadline(ctx));
  if (ranges.empty() && pages_) return {};
  // Values are taken from the source's own buffers; the first mismatch in
  // request order fails the batch once all are read.
  size_t taken = 0;
  bool mismatch = false;
  VELK_TRY(source_.read_ranges_into(ranges, [&](size_t v, std::string_view bytes) {
    ++taken;
    if (mismatch || v >= pending.size()) return;
    stats.bytes_read += bytes.size();
    if (pending[v].verify && checksum::crc32(bytes) != pending[v].checksum) {
      mismatch = true;
      return;
    }
    found[pending[v].record].value.assign(bytes);
  }));
  if (taken != ranges.size())
    return std::unexpected(
        invariant(fmt::format("paged range source returned {} values for {} ranges", taken, ranges.size())));
  if (mismatch) return std::unexpected(invariant("paged-index external-value checksum mismatch"));
  return {};
}

StorageResult<PagedLookupResult> PagedIndexReader::lookup_batch(std::span<const std::string> keys,
                                                                std::optional<uint64_t> cap,
                                                                const runtime::QueryContext* ctx,
                                                                const PagedIndexHeader* known) const {
  // string_view's order is compare_index_keys' (bytes as unsigned, then
  // length).
  std::vector<std::string_view> wanted(keys.begin(), keys.end());
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  PagedLookupResult result;
  std::vector<Found> found = VELK_TRY(lookup_views(wanted, cap, ctx, known, result.stats));
  for (auto& f : found) result.values.emplace(wanted[f.key], std::move(f.value));
  return result;
}

StorageResult<PagedSortedLookup> PagedIndexReader::lookup_sorted(std::span<const std::string_view> keys,
                                                                 std::optional<uint64_t> cap,
                                                                 const runtime::QueryContext* ctx,
                                                                 const PagedIndexHeader* known) const {
  VELK_ASSERT(std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) == keys.end(),
              "lookup_sorted keys must ascend and be distinct");
  PagedSortedLookup result;
  std::vector<Found> found = VELK_TRY(lookup_views(keys, cap, ctx, known, result.stats));
  // Found in the order pages were visited, which need not be the keys'.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.key < b.key; });
  result.hits.reserve(found.size());
  for (auto& f : found) result.hits.push_back(PagedSortedHit{f.key, std::move(f.value)});
  return result;
}

StorageResult<std::vector<PagedIndexReader::Found>> PagedIndexReader::lookup_views(
    std::span<const std::string_view> keys, std::optional<uint64_t> cap, const runtime::QueryContext* ctx,
    const PagedIndexHeader* known, PagedLookupStats& stats) const {
  PagedIndexHeader header;
  if (known) {
    VELK_TRY(check_read_deadline(ctx));
    header = *known;
  } else {
    auto [read, header_buf] = VELK_TRY(read_header(ctx));
    header = read;
    stats.bytes_read = header_buf.size();
  }
  stats.entry_count = header.entry_count;

  std::vector<Found> found;
  // A few keys whose every page is kept each descend alone: no request and
  // no per-level grouping. A page not kept sends the batch down the road
  // that reads pages.
  if (pages_ && !keys.empty() && keys.size() <= kFewKeys) {
    bool all_kept = true;
    for (size_t k = 0; all_kept && k < keys.size(); ++k) all_kept = VELK_TRY(find_in_kept_pages(keys[k], k, header, found));
    if (all_kept) {
      VELK_TRY(read_external_values(found, header, cap, ctx, stats));
      return found;
    }
    found.clear();
  }
  if (keys.empty()) return found;

  const bool plain = env::exactly_one(kPagedPlainSearchVar);
  // Each level's pages hold runs of keys: a page's runs are visited in the
  // order their parents were, pages in ascending number, each page read
  // once however many runs reach it.
  struct Run {
    uint32_t page;
    size_t begin;
    size_t end;
  };
  std::vector<Run> frontier{Run{header.root_page, 0, keys.size()}};
  std::vector<Run> next;
  std::vector<uint32_t> distinct;
  std::vector<std::shared_ptr<const DecodedIndexPage>> decoded;
  uint64_t levels = 0;
  while (!frontier.empty()) {
    if (++levels > header.page_count) return std::unexpected(invariant(kPagedDescentBound));
    VELK_TRY(check_read_deadline(ctx));
    std::stable_sort(frontier.begin(), frontier.end(), [](const Run& a, const Run& b) { return a.page < b.page; });
    distinct.clear();
    for (const Run& r : frontier) {
      if (distinct.empty() || distinct.back() != r.page) distinct.push_back(r.page);
    }
    // Pages kept decoded by an earlier lookup are not read again.
    decoded.assign(distinct.size(), nullptr);
    std::vector<ByteRange> ranges;
    std::vector<size_t> missing;
    for (size_t at = 0; at < distinct.size(); ++at) {
      const ByteRange range = VELK_TRY(PagedIndexPage::byte_range(base_, distinct[at]));
      if (pages_) decoded[at] = pages_->find(range.start);
      if (decoded[at] && (decoded[at]->values_block || (!decoded[at]->internal && decoded[at]->index_kind != kind_)))
        decoded[at].reset();
      if (!decoded[at]) {
        ranges.push_back(range);
        missing.push_back(at);
      }
    }
    std::vector<Bytes> read;
    if (!ranges.empty()) read = VELK_TRY(source_.read_ranges(ranges));
    if (read.size() != ranges.size())
      return std::unexpected(
          invariant(fmt::format("paged range source returned {} pages for {} ranges", read.size(), ranges.size())));
    stats.pages_read += read.size();
    for (const auto& p : read) stats.bytes_read += p.size();
    for (size_t m = 0; m < missing.size(); ++m) {
      auto page = std::make_shared<DecodedIndexPage>(VELK_TRY(decode_page(std::move(read[m]), distinct[missing[m]])));
      if (!page->internal) stats.leaf_entries_decoded += page->leaf.size();
      if (pages_) pages_->keep(ranges[m].start, page);
      decoded[missing[m]] = std::move(page);
    }

    next.clear();
    size_t d = 0;
    // The first separator >= key only moves forward over a page's keys;
    // the last entry takes every key past the others.
    std::vector<PagedInternalEntry>::const_iterator e;
    size_t at = 0;
    for (size_t r = 0; r < frontier.size(); ++r) {
      const Run& run = frontier[r];
      const bool first_run = r == 0 || frontier[r - 1].page != run.page;
      if (first_run && r != 0) ++d;
      const DecodedIndexPage& page = *decoded[d];
      if (page.internal) {
        const auto& entries = page.entries;
        if (first_run) {
          e = entries.begin();
          at = 0;
        }
        const auto last = std::prev(entries.end());
        for (size_t k = run.begin; k < run.end; ++k) {
          uint32_t child;
          if (plain) {
            e = std::lower_bound(e, last, keys[k], [](const PagedInternalEntry& x, std::string_view key) {
              return x.key < key;
            });
            child = e->child;
          } else {
            at = internal_lower_bound(page, at, keys[k]);
            child = entries[at].child;
          }
          if (child >= header.page_count)
            return std::unexpected(invariant("paged-index child points outside page region"));
          if (!next.empty() && next.back().page == child && next.back().end == k) {
            ++next.back().end;
          } else {
            next.push_back(Run{child, k, k + 1});
          }
        }
        continue;
      }
      const auto& entries = page.leaf;
      for (size_t k = run.begin; k < run.end; ++k) {
        const PagedLeafEntry* it;
        if (plain) {
          auto at = std::lower_bound(entries.begin(), entries.end(), keys[k],
                                     [](const PagedLeafEntry& x, std::string_view key) { return x.key < key; });
          it = at == entries.end() || at->key != keys[k] ? nullptr : &*at;
        } else {
          it = page.find_leaf(keys[k]);
        }
        if (!it) continue;
        Found f;
        f.key = k;
        if (it->external) f.external = it->external;
        else f.value.assign(it->inline_value);
        found.push_back(std::move(f));
      }
    }
    std::swap(frontier, next);
  }

  VELK_TRY(read_external_values(found, header, cap, ctx, stats));
  return found;
}

}  // namespace velk
