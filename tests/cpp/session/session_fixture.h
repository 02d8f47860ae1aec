#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "storage/store/memory_store.h"
#include "storage/store/object_store.h"
#include "storage/session/writer_session.h"
#include "storage/store/store_handle.h"

namespace velk::session_test {

// Forwards to an in-memory store, failing chosen calls by path. It is not
// one of the in-process stores, so it stands in for a remote store whose
// failed writes may or may not have happened.
class ScriptedStore final : public ObjectStore {
 public:
  struct Rule {
    enum class Op { Put, Get, Head, List, Delete } op;
    std::string path_contains;
    ObjectStoreError error;
    int remaining = 1;  // -1: every time
  };

  ScriptedStore() : inner_(InMemoryStore::create()) {}

  void fail(Rule::Op op, std::string path_contains, ObjectStoreError err, int times = 1) {
    std::lock_guard g(mu_);
    rules_.push_back({op, std::move(path_contains), std::move(err), times});
  }
  void clear() {
    std::lock_guard g(mu_);
    rules_.clear();
  }
  // Number of GETs (not HEADs) whose path contains `part`.
  int gets_of(const std::string& part) const {
    std::lock_guard g(mu_);
    int n = 0;
    for (const auto& p : gets_) n += p.find(part) != std::string::npos;
    return n;
  }
  bool exists(const ObjectPath& p) { return inner_->head(p).has_value(); }
  ObjectStore& inner() { return *inner_; }

  ObjectStoreResult<PutResult> put_opts(const ObjectPath& path, Bytes payload, const PutOptions& opts) override {
    if (auto e = hit(Rule::Op::Put, path)) return std::unexpected(*e);
    return inner_->put_opts(path, std::move(payload), opts);
  }
  ObjectStoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) override {
    return inner_->put_multipart(path);
  }
  ObjectStoreResult<GetResult> get_opts(const ObjectPath& path, const GetOptions& opts) override {
    if (auto e = hit(opts.head ? Rule::Op::Head : Rule::Op::Get, path)) return std::unexpected(*e);
    if (!opts.head) {
      std::lock_guard g(mu_);
      gets_.push_back(path.as_str());
    }
    return inner_->get_opts(path, opts);
  }
  ObjectStoreResult<void> delete_object(const ObjectPath& path) override {
    if (auto e = hit(Rule::Op::Delete, path)) return std::unexpected(*e);
    return inner_->delete_object(path);
  }
  std::vector<ObjectStoreResult<ObjectMeta>> list(const ObjectPath& prefix) override {
    if (auto e = hit(Rule::Op::List, prefix)) return {std::unexpected(*e)};
    return inner_->list(prefix);
  }
  ObjectStoreResult<ListResult> list_with_delimiter(const ObjectPath& prefix) override {
    return inner_->list_with_delimiter(prefix);
  }
  ObjectStoreResult<void> copy(const ObjectPath& a, const ObjectPath& b) override { return inner_->copy(a, b); }
  ObjectStoreResult<void> copy_if_not_exists(const ObjectPath& a, const ObjectPath& b) override {
    return inner_->copy_if_not_exists(a, b);
  }
  std::string display() const override { return "Scripted"; }
  std::string debug() const override { return "Scripted"; }

 private:
  std::optional<ObjectStoreError> hit(Rule::Op op, const ObjectPath& path) {
    std::lock_guard g(mu_);
    for (auto& r : rules_) {
      if (r.op != op || r.remaining == 0 || path.as_str().find(r.path_contains) == std::string::npos) continue;
      if (r.remaining > 0) --r.remaining;
      return r.error;
    }
    return std::nullopt;
  }

  std::shared_ptr<InMemoryStore> inner_;
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<std::string> gets_;
};

using Op = ScriptedStore::Rule::Op;

inline NodeId node(uint64_t n) { return NodeId(Uuid::from_u64_pair(0x0123456789abcdefull, n)); }

inline ObjectStoreError timeout_error() { return ObjectStoreError::generic("Scripted", "operation timed out"); }

inline std::unique_ptr<WriterSession> open_ok(const StoreHandle& h) {
  auto s = WriterSession::open(h);
  if (!s) {
    ADD_FAILURE() << "open failed: " << s.error().to_string();
    return nullptr;
  }
  return std::move(*s);
}

// Stages one node upsert with property n.
inline void stage_node(WriterSession& s, uint64_t id, int64_t n, std::optional<std::string_view> label = "Item") {
  NodeWriteRecord rec{PropertyMap{{"n", Value::i64(n)}}, 0, {}};
  auto r = s.upsert_node(label, node(id), rec);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
}

// Every committed node id -> its property n, from the memtable.
inline std::map<NodeId, int64_t> committed_nodes(const WriterSession& s) {
  std::map<NodeId, int64_t> out;
  for (auto it = s.memtable().entries(); auto rec = it.next();) {
    if (!rec->key.is_node() || !rec->payload) continue;
    auto w = NodeWriteRecord::from_json(*rec->payload);
    const Value* v = w ? w->properties.get("n") : nullptr;
    out[rec->key.as_node().id] = v && v->as_i64() ? *v->as_i64() : -1;
  }
  return out;
}

}  // namespace velk::session_test
