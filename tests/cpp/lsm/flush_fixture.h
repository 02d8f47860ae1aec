#pragma once

// A store with path-matched delays and failures, and a stand-in table build
// that turns the build input into small, recognisable objects.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/uuid.h"
#include "index/index_test_util.h"
#include "storage/lsm/flush_driver.h"
#include "storage/store/memory_store.h"
#include "storage/store/paths.h"
#include "storage/store/testing/forwarding_store.h"

namespace velk::flush_test {

class RuleStore final : public testing::ForwardingStore {
 public:
  struct Rule {
    std::string path_contains;
    std::chrono::milliseconds delay{0};
    std::optional<ObjectStoreError> error;
    int remaining = -1;  // -1: every matching put
  };

  RuleStore() : ForwardingStore(InMemoryStore::create()) {}

  void on_put(Rule r) {
    std::lock_guard g(mu_);
    rules_.push_back(std::move(r));
  }
  void clear() {
    std::lock_guard g(mu_);
    rules_.clear();
  }
  // false makes it stand for a remote store, whose failed puts may still
  // have happened.
  void set_in_process(bool v) { in_process_ = v; }
  bool completes_in_process() const override { return in_process_; }

  ObjectStoreResult<PutResult> put_opts(const ObjectPath& p, Bytes b, const PutOptions& o) override {
    std::optional<Rule> hit;
    {
      std::lock_guard g(mu_);
      for (auto& r : rules_) {
        if (r.remaining == 0 || p.as_str().find(r.path_contains) == std::string::npos) continue;
        if (r.remaining > 0) --r.remaining;
        ++hits_;
        hit = r;
        break;
      }
    }
    if (hit) {
      std::this_thread::sleep_for(hit->delay);
      if (hit->error) return std::unexpected(*hit->error);
    }
    return ForwardingStore::put_opts(p, std::move(b), o);
  }

  // Puts that met a rule so far.
  int hits() {
    std::lock_guard g(mu_);
    return hits_;
  }
  bool exists(const ObjectPath& p) { return inner()->head(p).has_value(); }
  size_t object_count() { return inner()->list_all(ObjectPath()).value().size(); }
  size_t count_under(std::string_view part) {
    size_t n = 0;
    const auto all = inner()->list_all(ObjectPath()).value();
    for (const auto& m : all) n += m.location.as_str().find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<Rule> rules_;
  int hits_ = 0;
  bool in_process_ = true;
};

// Stands in for the table build: a Nodes table (with one sidecar and a
// bloom sidecar) when there are node entries, then a forward and an inverse
// table per edge type.
struct FakeBuild {
  std::mutex mu;
  int calls = 0;
  std::optional<FlushBuildInput> seen;
  std::optional<StorageError> fail;
  std::chrono::milliseconds delay{0};
  // Hands each table to the flush as soon as it is made, as the real build
  // does; the build then fails when `fail_after_hand_over` is set.
  bool hand_over = false;
  std::optional<StorageError> fail_after_hand_over;
  // When set, the build waits (up to 10 s) for the first handed-over table
  // to be stored before it goes on, and notes whether it was.
  std::shared_ptr<RuleStore> await_store;
  bool stored_during_build = false;
  // Runs at the end of a build that succeeds, on the build's thread.
  std::function<void()> before_return;

  static FlushedSst table(const StoreHandle& store, SstKind kind, std::string scope, uint64_t rows,
                          uint64_t min_lsn, uint64_t max_lsn, bool sidecars) {
    FlushedSst t;
    t.descriptor.id = Uuid::new_v7();
    t.descriptor.kind = kind;
    t.descriptor.scope = scope;
    t.descriptor.level = 0;
    const std::string id = t.descriptor.id.to_string();
    const std::string name = id + "-" + std::string(sst_kind_name(kind)) + "-" + scope + ".tbl";
    t.descriptor.path = "sst/level0/" + name;
    t.descriptor.row_count = rows;
    t.descriptor.min_lsn = min_lsn;
    t.descriptor.max_lsn = max_lsn;
    const std::string body = "table " + name;
    t.descriptor.size_bytes = body.size();
    t.main = PendingUpload::of(paths::join(store, {"sst", "level0", name}),
                               ObjectPayload::shared(SharedBuffer::copy_of(body)));
    if (sidecars) {
      t.sidecars.push_back(PendingUpload::of(paths::join(store, {"sst", "level0", id + "-nodes.nloc2"}),
                                             ObjectPayload::shared(SharedBuffer::copy_of("locator"))));
      t.bloom = BloomSidecarUpload{paths::join(store, {"sst", "level0", id + "-nodes-.bloom"}),
                                   SharedBuffer::copy_of("bloom")};
    }
    return t;
  }

  StorageResult<std::vector<FlushedSst>> run(const FlushBuildInput& in) {
    {
      std::lock_guard g(mu);
      ++calls;
      seen = in;
    }
    std::this_thread::sleep_for(delay);
    if (fail) return std::unexpected(*fail);
    std::vector<FlushedSst> out;
    bool handed = false;
    auto give = [&](FlushedSst& t) {
      if (!hand_over || !in.table_built) return;
      const ObjectPath main = t.main.path;
      in.table_built(t);
      if (!await_store || handed) return;
      handed = true;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!await_store->exists(main) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      stored_during_build = await_store->exists(main);
    };
    if (!in.nodes.empty()) {
      uint64_t lo = UINT64_MAX, hi = 0;
      for (const auto& n : in.nodes) lo = std::min(lo, n.lsn), hi = std::max(hi, n.lsn);
      out.push_back(table(in.store, SstKind::Nodes, "", in.nodes.size(), lo, hi, true));
      give(out.back());
    }
    if (hand_over && fail_after_hand_over) return std::unexpected(*fail_after_hand_over);
    for (const auto& [type, edges] : in.edges) {
      uint64_t lo = UINT64_MAX, hi = 0;
      for (const auto& e : edges) lo = std::min(lo, e.lsn), hi = std::max(hi, e.lsn);
      out.push_back(table(in.store, SstKind::EdgesFwd, type, edges.size(), lo, hi, false));
      give(out.back());
      out.push_back(table(in.store, SstKind::EdgesInv, type, edges.size(), lo, hi, false));
      give(out.back());
    }
    if (before_return) before_return();
    return out;
  }

  FlushOptions options(const std::shared_ptr<FakeBuild>& self) {
    FlushOptions o;
    o.build = [self](const FlushBuildInput& in) { return self->run(in); };
    return o;
  }
};

using test::ScopedEnv;

}  // namespace velk::flush_test
