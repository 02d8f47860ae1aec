#pragma once

// What one client's statements can reuse from the statements before them:
// the planner statistics of the current manifest and the plans of recent
// statement texts. Statistics and plans depend only on the manifest (its
// schema, indexes and table statistics), the text and the optimiser
// switches, never on parameters or memtable rows; so everything kept is
// bound to one manifest and dropped as soon as another is current (every
// commit, flush, compaction and schema change publishes a new one).
// Not synchronised: the client's writer mutex serialises its statements.

#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/pmap/seeded_hash.h"
#include "query/cost/planner_statistics.h"
#include "query/plan/analyses.h"
#include "query/plan/logical_plan.h"
#include "storage/manifest_store/resolved_manifest.h"

namespace velk::query {

// A statement as planned: the plan that runs and its result columns.
struct PreparedStatement {
  plan::LogicalPlan plan;
  std::optional<std::vector<std::string>> columns;
  // A read of bounded work (short_read.h): may run on the caller's thread.
  bool short_read = false;
  // The plan's analyses for the executor, made once for a read.
  std::optional<plan::ExecContext> context;
  // The same for a short read on the caller's thread: procedures refuse
  // work they cannot bound (ExecContext::bounded_only).
  std::optional<plan::ExecContext> bounded_context;
};

class StatementCache {
 public:
  static constexpr size_t kDefaultCapacity = 256;
  // Longer texts are planned every time: a plan is about as large as its
  // text, and such statements are rarely repeated verbatim.
  static constexpr size_t kMaxTextBytes = size_t{16} << 10;

  StatementCache() = default;
  explicit StatementCache(size_t capacity) : capacity_(capacity) {}

  // The statistics of `manifest`, collected on the first call for it.
  std::shared_ptr<const plan::PlannerStatistics> statistics(const std::shared_ptr<const ResolvedManifest>& manifest);

  // The plan kept for `text` planned under `manifest` with the multiway
  // join rewrite on or off; null when there is none.
  std::shared_ptr<const PreparedStatement> find(std::string_view text,
                                                const std::shared_ptr<const ResolvedManifest>& manifest,
                                                bool multiway);

  // Keeps `prepared` for `text` under `manifest`, evicting the least
  // recently used plan beyond the capacity.
  void insert(std::string_view text, const std::shared_ptr<const ResolvedManifest>& manifest, bool multiway,
              std::shared_ptr<const PreparedStatement> prepared);

  size_t size() const { return plans_.size(); }

 private:
  struct Entry {
    std::shared_ptr<const PreparedStatement> prepared;
    std::list<std::string>::iterator recency;
  };

  // Drops what was kept for another manifest. A weak reference: a manifest
  // still alive at the same address is the same immutable manifest.
  void follow(const std::shared_ptr<const ResolvedManifest>& manifest);
  static std::string key(std::string_view text, bool multiway);

  size_t capacity_ = kDefaultCapacity;
  std::weak_ptr<const ResolvedManifest> manifest_;
  std::shared_ptr<const plan::PlannerStatistics> statistics_;
  std::unordered_map<std::string, Entry, pmap::SeededHash, std::equal_to<>> plans_;
  std::list<std::string> recency_;  // most recent first
};

}  // namespace velk::query
