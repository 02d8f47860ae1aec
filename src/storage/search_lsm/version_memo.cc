#include "storage/search_lsm/version_memo.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace velk::search_lsm {

namespace {

// A version is known by its table index, built once per version and shared
// by its copies. Held weakly: a dead version's entries are dropped, and
// while an entry holds it no new index can take its control block's place.
struct VersionMemoEntry {
  std::weak_ptr<const SstIndex> version;
  std::string key;
  std::shared_ptr<const void> value;
};

struct VersionMemos {
  std::mutex mu;
  std::vector<VersionMemoEntry> entries;
};

VersionMemos& version_memos() {
  static VersionMemos memos;
  return memos;
}

bool same_version_index(const std::weak_ptr<const SstIndex>& a, const std::shared_ptr<const SstIndex>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// Few versions live at once, with a few keys each (one per searched index
// and kind): a short list, pruned of dead versions as it grows.
constexpr size_t kVersionMemoPruneAt = 64;

}  // namespace

std::shared_ptr<const void> version_memo(const ResolvedManifest& version, std::string_view key) {
  if (!version.sst_index) return nullptr;
  VersionMemos& m = version_memos();
  std::lock_guard g(m.mu);
  for (const VersionMemoEntry& e : m.entries) {
    if (e.key == key && same_version_index(e.version, version.sst_index)) return e.value;
  }
  return nullptr;
}

std::shared_ptr<const void> keep_version_memo(const ResolvedManifest& version, std::string_view key,
                                              std::shared_ptr<const void> value) {
  if (!version.sst_index) return value;
  VersionMemos& m = version_memos();
  std::lock_guard g(m.mu);
  for (const VersionMemoEntry& e : m.entries) {
    if (e.key == key && same_version_index(e.version, version.sst_index)) return e.value;
  }
  if (m.entries.size() >= kVersionMemoPruneAt) {
    std::erase_if(m.entries, [](const VersionMemoEntry& e) { return e.version.expired(); });
    // Still full of live versions: the oldest half goes.
    if (m.entries.size() >= kVersionMemoPruneAt) m.entries.erase(m.entries.begin(), m.entries.begin() + kVersionMemoPruneAt / 2);
  }
  m.entries.push_back(VersionMemoEntry{version.sst_index, std::string(key), value});
  return value;
}

}  // namespace velk::search_lsm
