#include "storage/memtable/staged_order.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <mutex>
#include <span>
#include <utility>

#include "core/runtime/runtime.h"
#include "storage/memtable/memtable.h"

namespace velk {

using memtable_detail::KeyImage;

namespace {

// Images of one run, written once in order.
class ImageBuffer {
 public:
  ImageBuffer() = default;
  explicit ImageBuffer(size_t capacity) : cap_(capacity) {
    if (capacity == 0) return;
    void* p = std::malloc(capacity * sizeof(KeyImage));
    if (!p) throw std::bad_alloc();
    data_.reset(static_cast<KeyImage*>(p));
  }
  // Takes the page faults of the whole buffer now.
  void fault_in() {
    auto* p = reinterpret_cast<volatile unsigned char*>(data_.get());
    for (size_t at = 0; at < cap_ * sizeof(KeyImage); at += 4096) p[at] = 0;
  }
  void push_back(const KeyImage& im) { data_[size_++] = im; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  KeyImage* data() const { return data_.get(); }
  std::span<KeyImage> span() const { return {data_.get(), size_}; }

 private:
  struct Free {
    void operator()(KeyImage* p) const { std::free(p); }
  };
  std::unique_ptr<KeyImage[], Free> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace

// Buffers for the next runs, faulted in on the pool, so that staging
// writes to memory that is already there.
struct StagedOrder::Spares {
  std::mutex mu;
  std::vector<ImageBuffer> ready;
};

struct StagedOrder::Run {
  explicit Run(ImageBuffer buffer) : images(std::move(buffer)) {}

  ImageBuffer images;
  // The swapped images of the edges, made when the run is sorted.
  ImageBuffer swapped;
  std::atomic<bool> dropped{false};
  std::mutex mu;
  bool sorted = false;  // under mu

  // Whoever comes first sorts; the other waits for it.
  void ensure_sorted() {
    std::lock_guard lock(mu);
    if (sorted) return;
    size_t edges = 0;
    for (const KeyImage& im : images.span()) edges += (im.w[0] & memtable_detail::kEdgeKind) != 0;
    swapped = ImageBuffer(edges);
    for (const KeyImage& im : images.span()) {
      if (im.w[0] & memtable_detail::kEdgeKind) swapped.push_back(memtable_detail::swapped_image(im, im.index));
    }
    ImageBuffer scratch(images.size());
    memtable_detail::sort_images(images.span(), scratch.data());
    memtable_detail::sort_images(swapped.span(), scratch.data());
    sorted = true;
  }
};

namespace {

struct Cursor {
  const KeyImage* at;
  const KeyImage* end;
};

// Visits the images of sorted slices in (key, index) order.
template <class Out>
void merge_slices(std::vector<Cursor> cur, Out& out) {
  std::erase_if(cur, [](const Cursor& c) { return c.at == c.end; });
  if (cur.empty()) return;
  size_t k = cur.size();
  auto less = [&](size_t a, size_t b) { return *cur[a].at < *cur[b].at; };
  auto sift_down = [&](size_t i) {
    for (;;) {
      size_t c = 2 * i + 1;
      if (c >= k) return;
      if (c + 1 < k && less(c + 1, c)) ++c;
      if (!less(c, i)) return;
      std::swap(cur[c], cur[i]);
      i = c;
    }
  };
  for (size_t i = k / 2; i-- > 0;) sift_down(i);
  while (k > 1) {
    out(*cur[0].at);
    if (++cur[0].at == cur[0].end) cur[0] = cur[--k];
    sift_down(0);
  }
  for (const KeyImage* p = cur[0].at; p != cur[0].end; ++p) out(*p);
}

// One piece of a merge: slices of the runs that hold a key range of one
// group (one kind and edge type), merged on its own.
struct Job {
  std::vector<Cursor> slices;
  size_t size = 0;
};

// The jobs that merge `runs` (sorted images) in key order: groups in the
// order `groups` gives their first words, a large group cut into ranges
// at keys of its longest slice. Equal keys always share a job.
std::vector<Job> plan_merge(const std::vector<std::span<const KeyImage>>& runs, const std::vector<uint64_t>& groups) {
  size_t total = 0;
  for (const auto& r : runs) total += r.size();
  std::vector<Job> jobs;
  for (uint64_t g : groups) {
    Job job;
    for (const auto& r : runs) {
      auto lo = std::partition_point(r.begin(), r.end(), [g](const KeyImage& im) { return im.w[0] < g; });
      auto hi = std::partition_point(lo, r.end(), [g](const KeyImage& im) { return im.w[0] == g; });
      if (lo == hi) continue;
      job.slices.push_back(Cursor{&*lo, &*lo + (hi - lo)});
      job.size += static_cast<size_t>(hi - lo);
    }
    if (job.size == 0) continue;
    const size_t parts = total >= memtable_detail::kParallelWork && job.size >= total / 16
                             ? memtable_detail::work_threads()
                             : 1;
    if (parts == 1) {
      jobs.push_back(std::move(job));
      continue;
    }
    const Cursor longest = *std::max_element(job.slices.begin(), job.slices.end(), [](const Cursor& a, const Cursor& b) {
      return a.end - a.at < b.end - b.at;
    });
    std::vector<Cursor> from = job.slices;
    for (size_t p = 0; p < parts; ++p) {
      Job piece;
      for (Cursor& c : from) {
        const KeyImage* stop = c.end;
        if (p + 1 < parts) {
          const KeyImage& split = longest.at[(longest.end - longest.at) * static_cast<ptrdiff_t>(p + 1) /
                                             static_cast<ptrdiff_t>(parts)];
          stop = std::partition_point(c.at, c.end, [&](const KeyImage& im) { return im.key_less(split); });
        }
        if (stop != c.at) {
          piece.slices.push_back(Cursor{c.at, stop});
          piece.size += static_cast<size_t>(stop - c.at);
        }
        c.at = stop;
      }
      if (piece.size != 0) jobs.push_back(std::move(piece));
    }
  }
  return jobs;
}

// Runs `each(job, slot)` for every job, on a few threads when there is much
// to merge.
template <class Each>
void run_jobs(std::vector<Job>& jobs, Each&& each) {
  size_t total = 0;
  for (const Job& j : jobs) total += j.size;
  const size_t parts = total >= memtable_detail::kParallelWork ? std::min(jobs.size(), memtable_detail::work_threads())
                                                               : std::min<size_t>(jobs.size(), 1);
  if (parts == 0) return;
  memtable_detail::run_parts(parts, [&](size_t p) {
    for (size_t j = p; j < jobs.size(); j += parts) each(jobs[j], j);
  });
}

}  // namespace

StagedOrder::StagedOrder(size_t run_records) : run_records_(std::max<size_t>(run_records, 1)) {}
StagedOrder::~StagedOrder() { clear(); }
StagedOrder::StagedOrder(StagedOrder&& o) noexcept : run_records_(o.run_records_) { *this = std::move(o); }
StagedOrder& StagedOrder::operator=(StagedOrder&& o) noexcept {
  if (this != &o) {
    clear();
    run_records_ = o.run_records_;
    runs_ = std::move(o.runs_);
    open_ = std::move(o.open_);
    spares_ = std::move(o.spares_);
    size_ = std::exchange(o.size_, 0);
    charge_ = std::exchange(o.charge_, 0);
    type_names_ = std::move(o.type_names_);
    type_numbers_ = std::move(o.type_numbers_);
    last_type_ = o.last_type_;
  }
  return *this;
}

void StagedOrder::add(const MemKey& key, uint64_t payload_bytes) {
  if (!open_) {
    if (!spares_) spares_ = std::make_shared<Spares>();
    ImageBuffer buffer;
    {
      std::lock_guard lock(spares_->mu);
      if (!spares_->ready.empty()) {
        buffer = std::move(spares_->ready.back());
        spares_->ready.pop_back();
      }
    }
    if (buffer.capacity() < run_records_) buffer = ImageBuffer(run_records_);
    open_ = std::make_shared<Run>(std::move(buffer));
    runs_.push_back(open_);
  }
  charge_ += MemtableMap::key_bytes(key) + payload_bytes + MemtableMap::kEntryOverhead;
  if (const auto* n = key.if_node()) {
    open_->images.push_back(memtable_detail::node_image(n->id, size_));
  } else {
    const auto& e = key.as_edge();
    // Runs of one type are common: only a change of type is looked up.
    if (type_names_.empty() || type_names_[last_type_] != e.edge_type) {
      auto it = type_numbers_.find(e.edge_type);
      if (it == type_numbers_.end()) {
        it = type_numbers_.emplace(e.edge_type, static_cast<uint32_t>(type_names_.size())).first;
        type_names_.push_back(e.edge_type);
      }
      last_type_ = it->second;
    }
    open_->images.push_back(memtable_detail::edge_image(last_type_, e.src, e.dst, size_));
  }
  ++size_;
  if (open_->images.size() >= run_records_) close_run();
}

void StagedOrder::close_run() {
  std::shared_ptr<Run> run = std::exchange(open_, nullptr);
  runtime::Runtime::current_or_global().spawn_blocking([run = std::move(run), spares = spares_,
                                                        capacity = run_records_] {
    if (run->dropped.load(std::memory_order_relaxed)) return;
    run->ensure_sorted();
    {
      std::lock_guard lock(spares->mu);
      if (!spares->ready.empty()) return;
    }
    ImageBuffer next(capacity);
    next.fault_in();
    std::lock_guard lock(spares->mu);
    if (spares->ready.empty()) spares->ready.push_back(std::move(next));
  });
}

void StagedOrder::seal() {
  if (open_) close_run();
}

void StagedOrder::clear() {
  for (const auto& r : runs_) r->dropped.store(true, std::memory_order_relaxed);
  runs_.clear();
  open_.reset();
  // A spare still being made lands in the old set and goes with it.
  spares_.reset();
  size_ = 0;
  charge_ = 0;
  type_names_.clear();
  type_numbers_.clear();
  last_type_ = 0;
}

bool StagedOrder::can_append(const StagedOrder& later) const {
  for (size_t t = 0; t < later.type_names_.size(); ++t) {
    const std::string& name = later.type_names_[t];
    if (t < type_names_.size() ? type_names_[t] != name : type_numbers_.contains(name)) return false;
  }
  return true;
}

void StagedOrder::append(StagedOrder&& later) {
  // Sorted first, so that no sort is under way while the indexes move;
  // sorted runs stay sorted, every index rising by the same amount.
  later.seal();
  later.sort_all();
  seal();
  for (size_t t = type_names_.size(); t < later.type_names_.size(); ++t) {
    type_numbers_.emplace(later.type_names_[t], static_cast<uint32_t>(type_names_.size()));
    type_names_.push_back(later.type_names_[t]);
  }
  const size_t base = size_;
  for (auto& run : later.runs_) {
    for (KeyImage& im : run->images.span()) im.index += base;
    for (KeyImage& im : run->swapped.span()) im.index += base;
    runs_.push_back(std::move(run));
  }
  size_ += later.size_;
  charge_ += later.charge_;
  later.runs_.clear();
  later.clear();
}

void StagedOrder::sort_all() const {
  const size_t parts = std::min(runs_.size(), memtable_detail::work_threads());
  if (parts == 0) return;
  memtable_detail::run_parts(parts, [&](size_t p) {
    for (size_t i = p; i < runs_.size(); i += parts) runs_[i]->ensure_sorted();
  });
}

namespace {

// The first words of the groups in key order: nodes, then edge types
// bytewise (a proper prefix first).
std::vector<uint64_t> group_order(const std::vector<std::string>& type_names) {
  std::vector<uint32_t> by_name(type_names.size());
  for (uint32_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
  std::sort(by_name.begin(), by_name.end(), [&](uint32_t a, uint32_t b) { return type_names[a] < type_names[b]; });
  std::vector<uint64_t> groups{0};
  for (uint32_t t : by_name) groups.push_back(memtable_detail::kEdgeKind | t);
  return groups;
}

}  // namespace

StagedOrder::Newest StagedOrder::newest() const {
  sort_all();
  std::vector<std::span<const KeyImage>> runs;
  runs.reserve(runs_.size());
  for (const auto& r : runs_) runs.emplace_back(r->images.span());
  std::vector<Job> jobs = plan_merge(runs, group_order(type_names_));
  std::vector<Newest> parts(jobs.size());
  run_jobs(jobs, [&](Job& job, size_t slot) {
    Newest& out = parts[slot];
    out.picks.reserve(job.size);
    out.images.reserve(job.size);
    const KeyImage* last = nullptr;
    auto keep_last = [&](const KeyImage& im) {
      if (last && last->same_key(im)) {
        out.superseded.push_back(last->index);
        out.superseded_key_bytes += key_bytes(im);
        out.picks.back() = im.index;
        out.images.back() = &im;
      } else {
        out.picks.push_back(im.index);
        out.images.push_back(&im);
      }
      last = &im;
    };
    merge_slices(std::move(job.slices), keep_last);
  });
  Newest all;
  size_t picks = 0;
  for (const Newest& p : parts) picks += p.picks.size();
  all.picks.reserve(picks);
  all.images.reserve(picks);
  for (const Newest& p : parts) {
    all.picks.insert(all.picks.end(), p.picks.begin(), p.picks.end());
    all.images.insert(all.images.end(), p.images.begin(), p.images.end());
    all.superseded.insert(all.superseded.end(), p.superseded.begin(), p.superseded.end());
    all.superseded_key_bytes += p.superseded_key_bytes;
  }
  return all;
}

std::vector<const KeyImage*> StagedOrder::inverse_order() const {
  sort_all();
  std::vector<std::span<const KeyImage>> runs;
  runs.reserve(runs_.size());
  for (const auto& r : runs_) runs.emplace_back(r->swapped.span());
  std::vector<Job> jobs = plan_merge(runs, group_order(type_names_));
  std::vector<std::vector<const KeyImage*>> parts(jobs.size());
  run_jobs(jobs, [&](Job& job, size_t slot) {
    std::vector<const KeyImage*>& out = parts[slot];
    out.reserve(job.size);
    auto keep_first = [&](const KeyImage& im) {
      if (out.empty() || !out.back()->same_key(im)) out.push_back(&im);
    };
    merge_slices(std::move(job.slices), keep_first);
  });
  std::vector<const KeyImage*> all;
  size_t n = 0;
  for (const auto& p : parts) n += p.size();
  all.reserve(n);
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

uint64_t StagedOrder::key_bytes(const KeyImage& im) const {
  if ((im.w[0] & memtable_detail::kEdgeKind) == 0) return 16;
  return type_names_[static_cast<uint32_t>(im.w[0])].size() + 32;
}

MemKey StagedOrder::key_of(const KeyImage& im) const {
  if ((im.w[0] & memtable_detail::kEdgeKind) == 0) return MemKey::node(memtable_detail::id_of(im.w[1], im.w[2]));
  return MemKey::edge(type_names_[static_cast<uint32_t>(im.w[0])], memtable_detail::id_of(im.w[1], im.w[2]),
                      memtable_detail::id_of(im.w[3], im.w[4]));
}

}  // namespace velk
