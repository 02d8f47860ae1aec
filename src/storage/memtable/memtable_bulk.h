#pragma once

// The memtable's bulk paths: a batch's keys become sort images, radix-sorted
// once, and the map is built bottom-up (or merged) from them in one pass.
// Replay at open gathers its records in a MemtableLoad.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "storage/memtable/key_image.h"
#include "storage/memtable/memtable.h"

namespace velk {


// Records gathered in LSN order for one bulk insert, each kept as its key's
// sort image, payload and LSN rather than as a whole key: replay at open
// gathers millions, and builds each key once, in its leaf.
class MemtableLoad {
 public:
  MemtableLoad();
  ~MemtableLoad();
  MemtableLoad(MemtableLoad&&) noexcept;
  MemtableLoad& operator=(MemtableLoad&&) noexcept;

  // Room for `n` more records, growing geometrically.
  void reserve_more(size_t n);
  size_t size() const;
  // A null payload is a tombstone.
  void add_node(const NodeId& id, SharedBytes payload, uint64_t lsn);
  void add_edge(std::string_view edge_type, const NodeId& src, const NodeId& dst, SharedBytes payload,
                uint64_t lsn);
  void add(const MemKey& key, SharedBytes payload, uint64_t lsn);
  // Takes `other`'s records after this one's, as if they had been added
  // here in their order; loads gathered apart (one per thread) join so.
  void append(MemtableLoad&& other);

 private:
  friend class MemtableMap;
  void push(const memtable_detail::KeyImage& image, uint64_t key_bytes, SharedBytes payload, uint64_t lsn);

  std::vector<memtable_detail::KeyImage> images_;
  std::vector<SharedBytes> payloads_;
  std::vector<uint64_t> lsns_;
  std::vector<uint64_t> charges_;
  // Edge types by name, each with the number it was first seen as; images
  // carry that number until the load ranks the types.
  std::map<std::string, uint32_t, std::less<>> types_;
  std::string last_type_;
  uint32_t last_seen_ = 0;
};

}  // namespace velk
