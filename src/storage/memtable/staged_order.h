#pragma once

// The key order of a batch being staged, worked out while the batch grows:
// each staged key's sort image is appended to a run, and every full run is
// sorted (with the swapped images of its edges) on the blocking pool, so a
// large commit only merges sorted runs. Runs own their images and never read
// the staged records, which staging may move at any time.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/memtable/key_image.h"
#include "storage/memtable/mem_key.h"
#include "storage/record/write_record.h"

namespace velk {

class StagedOrder {
 public:
  // A run of images fills 4 MiB.
  static constexpr size_t kRunRecords = (size_t{4} << 20) / sizeof(memtable_detail::KeyImage);
  // Batches smaller than this are merged at commit without an order.
  static constexpr size_t kFromRecords = 4096;

  explicit StagedOrder(size_t run_records = kRunRecords);
  ~StagedOrder();
  StagedOrder(StagedOrder&&) noexcept;
  StagedOrder& operator=(StagedOrder&&) noexcept;

  // The key of the next staged record (the record's index is size() before
  // the call) and its payload's size, 0 for a tombstone.
  void add(const MemKey& key, uint64_t payload_bytes);
  size_t size() const { return size_; }
  // What the records charge the memtable, duplicates included.
  uint64_t charge() const { return charge_; }
  // Hands the open run to the pool as well: a commit is about to read the
  // order. Adding afterwards starts a new run.
  void seal();
  // Forgets the batch. Sorts under way finish or skip on their own and free
  // their runs.
  void clear();

  // Whether `later`'s keys can join this order as they are: each edge type
  // it numbers is unknown here or has the same number here.
  bool can_append(const StagedOrder& later) const;
  // Takes over the keys of `later`, a batch whose records follow this
  // order's records (record i of `later` becomes record size() + i), so
  // that batches committed one after another enter the memtable in one
  // merge. Requires can_append(later); `later` is left empty.
  void append(StagedOrder&& later);

  // ---- Reading the order (any thread, while nothing is added) -------------

  // Sorts every run not sorted yet, on a few threads.
  void sort_all() const;
  struct Newest {
    std::vector<size_t> picks;  // the newest record of each key, in key order
    std::vector<const memtable_detail::KeyImage*> images;  // the image of each pick
    std::vector<size_t> superseded;  // records a newer one of the same key replaced
    uint64_t superseded_key_bytes = 0;  // MemtableMap::key_bytes of their keys, summed
  };
  Newest newest() const;
  // The distinct edge keys with their ends swapped, in key order; the
  // images live as long as this order is neither changed nor cleared.
  std::vector<const memtable_detail::KeyImage*> inverse_order() const;
  // The key an image of newest() or inverse_order() stands for.
  MemKey key_of(const memtable_detail::KeyImage& image) const;
  // MemtableMap::key_bytes of that key.
  uint64_t key_bytes(const memtable_detail::KeyImage& image) const;

 private:
  struct Run;
  struct Spares;
  void close_run();

  size_t run_records_;
  std::vector<std::shared_ptr<Run>> runs_;
  // The run being filled; it is in runs_ too.
  std::shared_ptr<Run> open_;
  std::shared_ptr<Spares> spares_;
  size_t size_ = 0;
  uint64_t charge_ = 0;
  // Edge types by the number they were first seen as, and back.
  std::vector<std::string> type_names_;
  std::map<std::string, uint32_t, std::less<>> type_numbers_;
  uint32_t last_type_ = 0;
};

}  // namespace velk
