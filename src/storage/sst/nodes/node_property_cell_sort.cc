#include "storage/sst/nodes/node_property_cell_sort.h"

#include <algorithm>
#include <cstring>
#include <queue>
#include <string_view>
#include <unordered_map>

#include "core/checksum.h"
#include "core/pmap/seeded_hash.h"

namespace velk {

namespace {

constexpr size_t kRecordHeader = 52;
constexpr size_t kReadBuffer = 8192;
constexpr uint64_t kSortOverhead = 16384;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

template <class U>
void put(std::vector<uint8_t>& out, U v) {
  for (size_t i = 0; i < sizeof(U); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
template <class U>
U le(const uint8_t* p) {
  U v = 0;
  for (size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
  return v;
}

std::unexpected<StorageError> flags_invalid() {
  return std::unexpected(node_property_pages_error("node property scratch record flags invalid"));
}

// Reads the records of one run through a small buffer.
class RunReader {
 public:
  explicit RunReader(NodePropertyRun run) : run_(std::move(run)), remaining_(run_.count), buf_(kReadBuffer) {}

  StorageResult<std::optional<NodePropertyCell>> next() {
    if (remaining_ == 0) return std::optional<NodePropertyCell>();
    uint8_t h[kRecordHeader];
    VELK_TRY(read(h, kRecordHeader));
    const uint32_t name_len = le<uint32_t>(h);
    NodePropertyCell c;
    std::memcpy(c.node_id.data(), h + 4, 16);
    c.ordinal = le<uint64_t>(h + 20);
    c.state = h[28];
    c.value_offset = le<uint64_t>(h + 32);
    c.value_length = le<uint32_t>(h + 40);
    c.value_crc = le<uint32_t>(h + 44);
    const uint32_t crc = le<uint32_t>(h + 48);
    if (name_len == 0 || name_len > 65535 || c.state > 1 || h[29] || h[30] || h[31]) return flags_invalid();
    if (c.state == 0 && (c.value_length != 0 || c.value_crc != 0)) return flags_invalid();
    if (c.state == 1 && c.value_length == 0) return flags_invalid();
    c.name.resize(name_len);
    VELK_TRY(read(reinterpret_cast<uint8_t*>(c.name.data()), name_len));
    uint32_t want = checksum::crc32_update(0, std::span<const uint8_t>(h, 48));
    want = checksum::crc32_update(want, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.name.data()), name_len));
    if (want != crc) return std::unexpected(node_property_pages_error("node property scratch record CRC mismatch"));
    --remaining_;
    return std::optional<NodePropertyCell>(std::move(c));
  }

 private:
  StorageResult<void> read(uint8_t* out, size_t n) {
    while (n > 0) {
      if (pos_ == end_) {
        pos_ = 0;
        end_ = VELK_TRY(run_.file.read_some(buf_));
        if (end_ == 0) return std::unexpected(StorageError(IoError::other("failed to fill whole buffer")));
      }
      const size_t take = std::min(n, end_ - pos_);
      std::memcpy(out, buf_.data() + pos_, take);
      pos_ += take;
      out += take;
      n -= take;
    }
    return {};
  }

  NodePropertyRun run_;
  uint64_t remaining_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

SpoolStream new_run_file() {
  return SpoolStream(SpoolStream::Messages{"node property spool exceeds u64", "node property spool length {} != file length {}"});
}

StorageResult<void> write_record(SpoolStream& out, const NodePropertyCell& c, std::vector<uint8_t>& scratch) {
  scratch.clear();
  encode_scratch_record(c, scratch);
  return out.write_all(scratch);
}

}  // namespace

namespace {

uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// Byte-wise order of two byte strings, eight bytes at a time: names are
// short, and a library call per comparison costs more than the comparison.
int compare_bytes(std::string_view a, std::string_view b) {
  const auto* p = reinterpret_cast<const uint8_t*>(a.data());
  const auto* q = reinterpret_cast<const uint8_t*>(b.data());
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t x = load_be64(p + i), y = load_be64(q + i);
    if (x != y) return x < y ? -1 : 1;
  }
  for (; i < n; ++i)
    if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Sorts a buffer whose cells of each name arrive in strictly ascending
// (node id, ordinal) order, as a table's rows push them: the names alone are
// ordered and every name keeps its cells' arrival order, so no two cells are
// compared. The order is the one node_property_cell_less gives, as keys are
// unique. False, with the buffer untouched, for a buffer in another order.
// Its index vectors take 8 bytes a cell, within what a cell is charged
// beyond its size.
bool sort_arrival_ordered(std::vector<NodePropertyCell>& buffer) {
  std::unordered_map<std::string_view, uint32_t, pmap::SeededHash, std::equal_to<>> group_of;
  std::vector<std::string_view> names;
  std::vector<uint32_t> group(buffer.size());
  std::vector<uint32_t> last;  // per group, the latest cell
  for (size_t i = 0; i < buffer.size(); ++i) {
    const NodePropertyCell& c = buffer[i];
    auto [at, fresh] = group_of.try_emplace(std::string_view(c.name), static_cast<uint32_t>(names.size()));
    if (fresh) {
      names.push_back(at->first);
      last.push_back(static_cast<uint32_t>(i));
    } else {
      const NodePropertyCell& before = buffer[last[at->second]];
      if (!(before.node_id < c.node_id || (before.node_id == c.node_id && before.ordinal < c.ordinal))) return false;
      last[at->second] = static_cast<uint32_t>(i);
    }
    group[i] = at->second;
  }
  std::vector<uint32_t> rank(names.size());
  for (uint32_t g = 0; g < rank.size(); ++g) rank[g] = g;
  std::sort(rank.begin(), rank.end(), [&](uint32_t a, uint32_t b) { return compare_bytes(names[a], names[b]) < 0; });
  // rank[k] is the k-th name's group; turn it into each group's first slot.
  std::vector<uint32_t> first(names.size() + 1, 0);
  for (uint32_t g : group) ++first[g + 1];
  std::vector<uint32_t> start(names.size());
  uint32_t next = 0;
  for (uint32_t g : rank) {
    start[g] = next;
    next += first[g + 1];
  }
  // group[i] becomes cell i's slot; then the slots are applied in place.
  for (uint32_t& g : group) g = start[g]++;
  for (size_t i = 0; i < buffer.size(); ++i) {
    while (group[i] != i) {
      const uint32_t to = group[i];
      std::swap(buffer[i], buffer[to]);
      std::swap(group[i], group[to]);
    }
  }
  return true;
}

}  // namespace

bool node_property_cell_less(const NodePropertyCell& a, const NodePropertyCell& b) {
  if (int c = compare_bytes(a.name, b.name); c != 0) return c < 0;
  const uint64_t ah = load_be64(a.node_id.data()), bh = load_be64(b.node_id.data());
  if (ah != bh) return ah < bh;
  const uint64_t al = load_be64(a.node_id.data() + 8), bl = load_be64(b.node_id.data() + 8);
  if (al != bl) return al < bl;
  return a.ordinal < b.ordinal;
}

void encode_scratch_record(const NodePropertyCell& c, std::vector<uint8_t>& out) {
  const size_t at = out.size();
  put(out, static_cast<uint32_t>(c.name.size()));
  out.insert(out.end(), c.node_id.begin(), c.node_id.end());
  put(out, c.ordinal);
  put(out, c.state);
  out.insert(out.end(), 3, 0);
  put(out, c.value_offset);
  put(out, c.value_length);
  put(out, c.value_crc);
  uint32_t crc = checksum::crc32_update(0, std::span<const uint8_t>(out.data() + at, 48));
  crc = checksum::crc32_update(crc, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.name.data()), c.name.size()));
  put(out, crc);
  out.insert(out.end(), c.name.begin(), c.name.end());
}

// ---- merge ----

struct NodePropertyCellMerge::State {
  struct Head {
    NodePropertyCell cell;
    size_t run;
  };
  struct Greater {
    bool operator()(const Head& a, const Head& b) const {
      if (node_property_cell_less(b.cell, a.cell)) return true;
      if (node_property_cell_less(a.cell, b.cell)) return false;
      return a.run > b.run;  // earlier run first
    }
  };
  std::vector<RunReader> readers;
  std::priority_queue<Head, std::vector<Head>, Greater> heap;
};

NodePropertyCellMerge::NodePropertyCellMerge(std::unique_ptr<State> s) : state_(std::move(s)) {}
NodePropertyCellMerge::NodePropertyCellMerge(NodePropertyCellMerge&&) noexcept = default;
NodePropertyCellMerge& NodePropertyCellMerge::operator=(NodePropertyCellMerge&&) noexcept = default;
NodePropertyCellMerge::~NodePropertyCellMerge() = default;

StorageResult<NodePropertyCellMerge> NodePropertyCellMerge::open(std::vector<NodePropertyRun> runs) {
  auto s = std::make_unique<State>();
  s->readers.reserve(runs.size());
  for (auto& r : runs) {
    VELK_TRY(r.file.rewind());
    s->readers.emplace_back(std::move(r));
  }
  for (size_t i = 0; i < s->readers.size(); ++i) {
    auto c = VELK_TRY(s->readers[i].next());
    if (c) s->heap.push({std::move(*c), i});
  }
  return NodePropertyCellMerge(std::move(s));
}

size_t NodePropertyCellMerge::run_count() const { return state_->readers.size(); }

StorageResult<std::optional<NodePropertyCell>> NodePropertyCellMerge::next() {
  auto& s = *state_;
  if (s.heap.empty()) return std::optional<NodePropertyCell>();
  State::Head top = std::move(const_cast<State::Head&>(s.heap.top()));
  s.heap.pop();
  auto refill = VELK_TRY(s.readers[top.run].next());
  if (refill) s.heap.push({std::move(*refill), top.run});
  return std::optional<NodePropertyCell>(std::move(top.cell));
}

// ---- sort ----

NodePropertyCellSort::NodePropertyCellSort(uint64_t sort_memory)
    : budget_(sort_memory > kSortOverhead ? sort_memory - kSortOverhead : 0) {}

uint64_t NodePropertyCellSort::fan_in() const {
  if (largest_ == 0) return 32;
  return std::clamp<uint64_t>(budget_ / largest_, 2, 32);
}

size_t NodePropertyCellSort::run_count() const {
  size_t n = 0;
  for (const auto& l : levels_) n += l.size();
  return n;
}

StorageResult<void> NodePropertyCellSort::push(NodePropertyCell cell) {
  if (cell.name.size() > UINT32_MAX) return std::unexpected(StorageError::invariant("node property name exceeds u32"));
  const uint64_t size = cell.retained();
  if (!buffer_.empty() && sat_add(retained_, size) > budget_) VELK_TRY(spill());
  if (retained_ > UINT64_MAX - size) return std::unexpected(StorageError::invariant("node property sort memory exceeds usize"));
  // Reserved once for the most cells the budget admits, so the buffer never
  // doubles past the budget while it grows.
  if (buffer_.capacity() == 0) buffer_.reserve(static_cast<size_t>(std::max<uint64_t>(1, budget_ / 97)));
  buffer_.push_back(std::move(cell));
  retained_ += size;
  largest_ = std::max(largest_, size);
  highest_total_ = std::max(highest_total_, retained_);
  return {};
}

StorageResult<NodePropertyRun> NodePropertyCellSort::merge_runs(std::vector<NodePropertyRun> runs) const {
  uint64_t total = 0;
  for (const auto& r : runs)
    if (__builtin_add_overflow(total, r.count, &total))
      return std::unexpected(StorageError::invariant("node property run count exceeds u64"));
  auto merge = VELK_TRY(NodePropertyCellMerge::open(std::move(runs)));
  NodePropertyRun out{new_run_file(), total};
  VELK_TRY(out.file.ensure_created());
  std::vector<uint8_t> scratch;
  for (;;) {
    auto c = VELK_TRY(merge.next());
    if (!c) break;
    VELK_TRY(write_record(out.file, *c, scratch));
  }
  VELK_TRY(out.file.rewind());
  return out;
}

StorageResult<void> NodePropertyCellSort::spill() {
  if (buffer_.empty()) return {};
  if (buffer_.size() <= 20) {
    for (size_t i = 1; i < buffer_.size(); ++i)
      for (size_t j = i; j > 0 && node_property_cell_less(buffer_[j], buffer_[j - 1]); --j) std::swap(buffer_[j], buffer_[j - 1]);
  } else {
    // Keys are unique within a build, so an in-place sort is as good as a stable one.
    if (!sort_arrival_ordered(buffer_)) std::sort(buffer_.begin(), buffer_.end(), node_property_cell_less);
  }
  NodePropertyRun run{new_run_file(), buffer_.size()};
  VELK_TRY(run.file.ensure_created());
  std::vector<uint8_t> scratch;
  for (const auto& c : buffer_) VELK_TRY(write_record(run.file, c, scratch));
  VELK_TRY(run.file.rewind());
  buffer_.clear();
  retained_ = 0;
  if (levels_.empty()) levels_.emplace_back();
  levels_[0].push_back(std::move(run));
  const uint64_t k = fan_in();
  for (size_t i = 0; i < levels_.size(); ++i) {
    if (levels_[i].size() < k) break;
    std::vector<NodePropertyRun> group;
    for (uint64_t j = 0; j < k; ++j) group.push_back(std::move(levels_[i][j]));
    levels_[i].erase(levels_[i].begin(), levels_[i].begin() + static_cast<ptrdiff_t>(k));
    auto merged = VELK_TRY(merge_runs(std::move(group)));
    if (i + 1 == levels_.size()) levels_.emplace_back();
    levels_[i + 1].push_back(std::move(merged));
  }
  return {};
}

StorageResult<NodePropertyCellMerge> NodePropertyCellSort::finish() {
  VELK_TRY(spill());
  std::vector<NodePropertyCell>().swap(buffer_);
  std::vector<NodePropertyRun> runs;
  for (auto& level : levels_)
    for (auto& r : level) runs.push_back(std::move(r));
  levels_.clear();
  const uint64_t k = fan_in();
  while (runs.size() > k) {
    std::vector<NodePropertyRun> next;
    for (size_t at = 0; at < runs.size(); at += k) {
      std::vector<NodePropertyRun> group;
      for (size_t j = at; j < std::min<size_t>(runs.size(), at + k); ++j) group.push_back(std::move(runs[j]));
      next.push_back(VELK_TRY(merge_runs(std::move(group))));
    }
    runs = std::move(next);
  }
  peak_sort_bytes_ = std::max(sat_add(highest_total_, kSortOverhead), sat_mul(largest_, runs.size()));
  return NodePropertyCellMerge::open(std::move(runs));
}

}  // namespace velk
