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

#include "storage/memtable/memtable.h"

namespace velk {

namespace memtable_detail {

// A key's place in the memtable order as five words compared in turn: the
// kind with the rank of the edge type among the batch's types, then the two
// ids as big-endian halves. Sorting these is several times faster than
// sorting the keys themselves.
struct KeyImage {
  uint64_t w[5];
  size_t index;  // breaks ties: of equal keys the later record sorts last

  bool same_key(const KeyImage& o) const {
    return w[0] == o.w[0] && w[1] == o.w[1] && w[2] == o.w[2] && w[3] == o.w[3] && w[4] == o.w[4];
  }
  bool operator<(const KeyImage& o) const {
    for (int i = 0; i < 5; ++i) {
      if (w[i] != o.w[i]) return w[i] < o.w[i];
    }
    return index < o.index;
  }
};

}  // namespace memtable_detail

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
