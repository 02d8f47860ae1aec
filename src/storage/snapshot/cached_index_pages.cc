#include "storage/snapshot/cached_index_pages.h"

#include <utility>

#include "core/env.h"
#include "core/env_version.h"
#include "storage/cache_base/cache_key.h"
#include "storage/range_cache/pinned_range_source.h"
#include "storage/range_cache/range_cache.h"
#include "storage/snapshot/snapshot.h"

namespace velk {

namespace {

struct KeptIndexPage {
  std::string pin;
  std::shared_ptr<const DecodedIndexPage> page;
};

// An opened index object as the cache set keeps it: valid for the manifest
// version whose statement HEAD-checked it, at the size that version expects.
struct KeptIndexObject {
  std::string path;
  std::weak_ptr<const ResolvedManifest> manifest;
  uint64_t expected_size = 0;
  std::shared_ptr<const PinnedObjectRangeSource> source;
  PagedIndexHeader header;
  std::shared_ptr<const IndexPageMemo> memo;
};

// Owner identity: the weak handle keeps the version's control block, so no
// later version can be mistaken for it.
bool same_version(const std::weak_ptr<const ResolvedManifest>& kept,
                  const std::shared_ptr<const ResolvedManifest>& now) {
  return now && !kept.owner_before(now) && !now.owner_before(kept);
}

// A fixed record: charged as a header of one entry whose stored bytes are
// the pin.
uint64_t kept_charge(PagedIndexKind kind, const KeptIndexObject& k) {
  const uint64_t pin = k.source->scoped_pin().capacity();
  return kind == PagedIndexKind::Unique ? cache_charge::unique_header_payload(1, pin)
                                        : cache_charge::equality_header_entry(pin, 0);
}

std::shared_ptr<const KeptIndexObject> find_kept(const CacheSet& caches, std::string_view path, PagedIndexKind kind) {
  return kind == PagedIndexKind::Unique ? caches.get_paged_unique_header<KeptIndexObject>(path)
                                        : caches.get_paged_equality_header<KeptIndexObject>(path);
}

void insert_kept(const CacheSet& caches, std::string_view path, PagedIndexKind kind,
                 std::shared_ptr<const KeptIndexObject> kept) {
  const uint64_t charge = kept_charge(kind, *kept);
  if (kind == PagedIndexKind::Unique) caches.insert_paged_unique_header(std::string(path), std::move(kept), charge);
  else caches.insert_paged_equality_header(std::string(path), std::move(kept), charge);
}

bool uncached_pages() {
  return env::per_environment([] { return env::switch_on(kUncachedIndexPagesVar); });
}

// The store of a kept object, whose path and source it borrows.
std::optional<CachedIndexPages> kept_page_store(const Snapshot& snap, const std::shared_ptr<const KeptIndexObject>& kept) {
  const auto& caches = snap.cache_set();
  if (!caches || uncached_pages()) return std::nullopt;
  return CachedIndexPages(*caches, kept, kept->path, kept->source->scoped_pin(), kept->memo);
}

}  // namespace

size_t IndexPageMemo::slot_for(uint64_t start) const {
  // Page starts step by the page size: a multiplicative hash spreads them.
  const size_t mask = slots_.size() - 1;
  size_t i = static_cast<size_t>((start * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  while (slots_[i].start != start && slots_[i].start != kNoPage) i = (i + 1) & mask;
  return i;
}

std::shared_ptr<const DecodedIndexPage> IndexPageMemo::find(uint64_t start) const {
  std::lock_guard g(mu_);
  if (slots_.empty() || start == kNoPage) return nullptr;
  const Slot& s = slots_[slot_for(start)];
  return s.start == start ? s.page.lock() : nullptr;
}

void IndexPageMemo::remember(uint64_t start, const std::shared_ptr<const DecodedIndexPage>& page) const {
  std::lock_guard g(mu_);
  if (start == kNoPage) return;
  if (slots_.empty()) slots_.resize(64);
  size_t i = slot_for(start);
  if (slots_[i].start != start) {
    if (used_ >= kMaxRemembered) {
      slots_.assign(slots_.size(), Slot{});
      used_ = 0;
    } else if (2 * (used_ + 1) > slots_.size()) {
      std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(2 * slots_.size()));
      for (Slot& o : old) {
        if (o.start != kNoPage) slots_[slot_for(o.start)] = std::move(o);
      }
    }
    i = slot_for(start);
    slots_[i].start = start;
    ++used_;
  }
  slots_[i].page = page;
}

std::optional<bool> IndexPageMemo::holds_kind(char tag) const {
  std::lock_guard g(mu_);
  return tag == 'i' ? integers_ : tag == 'f' ? floats_ : std::nullopt;
}

void IndexPageMemo::remember_kind(char tag, bool held) const {
  std::lock_guard g(mu_);
  if (tag == 'i') integers_ = held;
  if (tag == 'f') floats_ = held;
}

std::shared_ptr<const DecodedIndexPage> CachedIndexPages::find(uint64_t start) const {
  if (memo_) {
    if (auto page = memo_->find(start)) {
      set_.counters().add(CacheStats::decoded_index_page_hits);
      return page;
    }
  }
  auto kept = set_.get_decoded_index_page<KeptIndexPage>(path_, start);
  if (!kept || kept->pin != pin_) return nullptr;
  if (memo_) memo_->remember(start, kept->page);
  return kept->page;
}

void CachedIndexPages::keep(uint64_t start, std::shared_ptr<const DecodedIndexPage> page) const {
  if (memo_) memo_->remember(start, page);
  const uint64_t charge = sizeof(KeptIndexPage) + pin_.size() + page->charge();
  set_.insert_decoded_index_page(std::string(path_), start,
                                 std::make_shared<const KeptIndexPage>(KeptIndexPage{std::string(pin_), std::move(page)}),
                                 charge);
}

std::optional<CachedIndexPages> index_page_store(const Snapshot& snap, std::string_view path,
                                                 const PinnedObjectRangeSource& source) {
  const auto& caches = snap.cache_set();
  if (!caches || uncached_pages()) return std::nullopt;
  auto names = std::make_shared<const std::pair<std::string, std::string>>(std::string(path), source.scoped_pin());
  return CachedIndexPages(*caches, names, names->first, names->second);
}

StorageResult<OpenedIndexObject> open_index_object(const Snapshot& snap, std::string_view path,
                                                   uint64_t expected_size, PagedIndexKind kind) {
  const auto& caches = snap.cache_set();
  std::shared_ptr<const KeptIndexObject> kept;
  if (caches) {
    kept = find_kept(*caches, path, kind);
    if (kept && kept->expected_size == expected_size && kept->source->store() == snap.store().store &&
        same_version(kept->manifest, snap.manifest_state_handle())) {
      OpenedIndexObject opened{kept->source, kept->header, kept_page_store(snap, kept), nullptr};
      if (opened.pages) opened.memo = kept->memo;
      return opened;
    }
  }
  auto source = VELK_TRY(snap.head_sidecar_checked(path, expected_size));
  auto next = std::make_shared<KeptIndexObject>();
  next->path = std::string(path);
  next->manifest = snap.manifest_state_handle();
  next->expected_size = expected_size;
  if (kept && kept->source->scoped_pin() == source->scoped_pin() && kept->source->store() == source->store()) {
    // The same generation under a new manifest version: its source, header
    // and pages carry over.
    next->source = kept->source;
    next->header = kept->header;
    next->memo = kept->memo;
  } else {
    PinnedRangeSource ranges(source);
    next->header = VELK_TRY(PagedIndexReader(ranges, 0, kind).read_header(nullptr)).first;
    next->source = std::move(source);
    next->memo = std::make_shared<const IndexPageMemo>();
  }
  std::shared_ptr<const KeptIndexObject> made = std::move(next);
  OpenedIndexObject opened{made->source, made->header, kept_page_store(snap, made), nullptr};
  if (opened.pages) opened.memo = made->memo;
  if (caches) insert_kept(*caches, path, kind, std::move(made));
  return opened;
}

}  // namespace velk
