#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "storage/sst/nodes/node_property_pages_reader.h"

namespace velk {

// The node property pages readers one snapshot has opened, bounded by a byte
// budget and 32 entries, least recently used evicted first. The snapshot
// holds it behind its own mutex; readers stay valid for whoever holds them
// after eviction.
class NodePropertyReaderCache {
 public:
  static constexpr uint64_t kEntryBudget = 32;

  explicit NodePropertyReaderCache(uint64_t byte_budget, uint64_t entry_budget = kEntryBudget)
      : byte_budget_(byte_budget), entry_budget_(entry_budget) {}

  // 256, plus 112 and the name's length per catalog entry (saturating).
  static uint64_t weight(const NodePropertyPagesReader& reader);

  // A hit becomes the most recently used.
  std::shared_ptr<const NodePropertyPagesReader> get(const std::string& key);
  // A reader above the byte budget (or any reader with no entry budget) is
  // not kept and changes nothing; otherwise it replaces the key's entry and
  // evicts the least recently used until both budgets admit it.
  void insert(const std::string& key, std::shared_ptr<const NodePropertyPagesReader> reader, uint64_t weight);

  size_t size() const { return entries_.size(); }
  uint64_t used_bytes() const { return used_; }

 private:
  struct Entry {
    std::shared_ptr<const NodePropertyPagesReader> reader;
    uint64_t weight = 0;
    uint64_t recency = 0;
  };
  void remove(std::map<std::string, Entry>::iterator it);
  uint64_t tick();

  // Keyed by object path; ordered so that no seed is needed for stored names.
  std::map<std::string, Entry> entries_;
  uint64_t used_ = 0;
  uint64_t byte_budget_;
  uint64_t entry_budget_;
  uint64_t next_recency_ = 0;
};

}  // namespace velk
