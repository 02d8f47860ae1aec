#include "storage/snapshot/decoded_edge_tables.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/pmap/seeded_hash.h"
#include "core/profile.h"
#include "core/runtime/runtime.h"
#include "storage/cache/cache_set.h"
#include "storage/snapshot/object_access.h"
#include "storage/snapshot/snapshot.h"
#include "storage/snapshot/table_read_counts.h"
#include "storage/sst/edges/decoded_edge_table.h"
#include "storage/sst/edges/edge_table_identity.h"

namespace velk {

namespace {

// Read counts and the decodes under way. A decode still running at exit
// holds its own reference, so it never meets a destroyed state.
struct DecodeState {
  TableReadCounts counts;
  std::mutex mu;
  std::condition_variable idle;
  std::unordered_set<std::string, pmap::SeededHash, std::equal_to<>> running;
  std::function<void()> hold;  // test hook, run before each background decode
};

const std::shared_ptr<DecodeState>& decode_state() {
  static const std::shared_ptr<DecodeState> state = std::make_shared<DecodeState>();
  return state;
}

// Marks the path as decoding until destroyed, whether the task ran or was
// dropped by a runtime shutting down.
class RunningDecode {
 public:
  RunningDecode(std::shared_ptr<DecodeState> state, std::string path) : state_(std::move(state)), path_(std::move(path)) {}
  RunningDecode(RunningDecode&& o) noexcept = default;
  RunningDecode& operator=(RunningDecode&&) = delete;
  ~RunningDecode() {
    if (!state_) return;
    std::lock_guard g(state_->mu);
    state_->running.erase(path_);
    if (state_->running.empty()) state_->idle.notify_all();
  }
  const std::string& path() const { return path_; }
  DecodeState& state() const { return *state_; }

 private:
  std::shared_ptr<DecodeState> state_;
  std::string path_;
};

bool same_table(const DecodedEdgeTable& t, const SstDescriptor& d) {
  const EdgeSstFooter& f = t.footer();
  return t.object_size() == d.size_bytes && f.edge_count == d.row_count && f.min_key == d.min_key &&
         f.max_key == d.max_key && f.min_lsn == d.min_lsn && f.max_lsn == d.max_lsn;
}

// Straight from the store: the decoded form is what is kept, not a second
// copy of the object in the byte cache.
StorageResult<std::shared_ptr<const DecodedEdgeTable>> decode(ObjectStore& store, const SstDescriptor& d,
                                                              const std::string& path) {
  auto got = store.get(VELK_TRY(snapshot_object_path(path)));
  if (!got) return std::unexpected(StorageError(std::move(got).error()));
  Bytes bytes = std::move(got->payload);
  const uint64_t size = bytes.size();
  // Bytes of our own (a store may hand out ones it keeps) are handed back
  // as the build passes them: the object and the decoded form together
  // were the first hop's peak.
  const bool own = !bytes.is_lent() && bytes.owner().use_count() == 1;
  auto reader = EdgeSstReader::open(std::move(bytes));
  if (!reader) return std::unexpected(with_object_path(std::move(reader).error(), path));
  VELK_TRY(check_edge_table_identity(d, size, (*reader)->footer(), path));
  return with_object_path(DecodedEdgeTable::build(**reader, size, own), path);
}

StorageResult<std::shared_ptr<const DecodedEdgeTable>> decode_and_keep(ObjectStore& store, const CacheSet& cache,
                                                                       const SstDescriptor& d, std::string path,
                                                                       DecodeState& state) {
  using Out = std::shared_ptr<const DecodedEdgeTable>;
  profile::TimedScope timed("Snapshot::decode_edge_table");
  auto table = decode(store, d, path);
  if (!table) {
    // Damage anywhere in the object must not fail reads of the keys whose
    // pages are sound: the paged reader reports what each read meets. A
    // failed fetch is tried again after as many reads.
    const auto kind = table.error().kind();
    if (kind == StorageError::Kind::Corrupted || kind == StorageError::Kind::Invariant) state.counts.refuse(path);
    return Out();
  }
  profile::record("storage::edge_table_decodes", 0);
  cache.insert_edge_stream(std::move(path), *table, (*table)->estimated_bytes());
  return std::move(*table);
}

}  // namespace

namespace table_reads {

StorageResult<std::shared_ptr<const DecodedEdgeTable>> decoded_edge_table(const Snapshot& snap,
                                                                          const SstDescriptor& d) {
  using Out = std::shared_ptr<const DecodedEdgeTable>;
  const std::optional<CacheSet>& cache = snap.cache_set();
  const SnapshotReaderCacheLimits& limits = snap.reader_cache_limits();
  uint64_t after = limits.edge_decode_after;
  if (!cache || after == UINT64_MAX) return Out();
  if (limits.edge_decode_by_rows) after = std::max(after, d.row_count / kEdgeRowsPerPagedRead);
  std::string path = snap.object_path(d.path);
  // A table written again under the same path is told apart by its entry.
  if (auto hit = cache->get_edge_stream<DecodedEdgeTable>(path); hit && same_table(*hit, d)) return hit;
  const uint64_t key_count = d.row_count;  // at most one key per edge
  const uint64_t estimate = DecodedEdgeTable::estimate_bytes(key_count, d.row_count);
  if (cache_charge::entry(CacheKey::Kind::EdgeStream, path.size(), estimate) > cache->budgets().edge_stream) return Out();
  DecodeState& state = *decode_state();
  if (!state.counts.count(path, after)) return Out();

  if (limits.edge_decode_inline || d.row_count < kEdgeRowsDecodedInline) {
    return decode_and_keep(*snap.store().store, *cache, d, std::move(path), state);
  }
  {
    std::lock_guard g(state.mu);
    if (!state.running.insert(path).second) return Out();
  }
  // This statement and those after it read pages until the table is kept.
  RunningDecode running(decode_state(), std::move(path));
  runtime::Runtime::current_or_global().spawn_blocking(
      [running = std::move(running), store = snap.store().store, cache = *cache, d]() mutable {
        std::function<void()> hold;
        {
          std::lock_guard g(running.state().mu);
          hold = running.state().hold;
        }
        if (hold) hold();
        (void)decode_and_keep(*store, cache, d, running.path(), running.state());
      });
  return Out();
}

void hold_edge_table_decodes_for_testing(std::function<void()> hold) {
  DecodeState& state = *decode_state();
  std::lock_guard g(state.mu);
  state.hold = std::move(hold);
}

void wait_for_edge_table_decodes() {
  DecodeState& state = *decode_state();
  std::unique_lock g(state.mu);
  state.idle.wait(g, [&] { return state.running.empty(); });
}

}  // namespace table_reads
}  // namespace velk
