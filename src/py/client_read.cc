// The read methods: point reads around one node and the label and edge-type
// scans. They see committed data only; the results become plain dicts.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "py/client.h"
#include "py/py_to_value.h"
#include "py/value_to_py.h"

namespace velk::py {

namespace {

constexpr Param kLookupNode[] = {{"label", true}, {"id", true}};
constexpr Param kOutEdges[] = {{"edge_type", true}, {"src", true}};
constexpr Param kInEdges[] = {{"edge_type", true}, {"dst", true}};
constexpr Param kScanLabel[] = {{"label", true}};
constexpr Param kScanEdgeType[] = {{"edge_type", true}};

// The (text, node id) pair of the point reads, checked in parameter order
// before the id is parsed.
struct TextAndId {
  std::string text;
  NodeId id;
};

std::optional<TextAndId> text_and_id(PyObject** a, const char* text_name, const char* id_name) {
  auto text = arg_str(a[0], text_name);
  if (!text) return std::nullopt;
  auto id_text = arg_str(a[1], id_name);
  if (!id_text) return std::nullopt;
  auto id = parse_node_id(*id_text);
  if (!id) return std::nullopt;
  return TextAndId{std::string(*text), *id};
}

PyObject* edges_method(const char* function, const Param (&params)[2], const char* id_name,
                       EdgeDirection direction, PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  auto b = enter(function, params, self, args, kwargs, a);
  if (!b) return nullptr;
  auto in = text_and_id(a, "edge_type", id_name);
  if (!in) return nullptr;
  WriterCell& cell = *b->state().session;
  const CacheSet& cache = b->state().cache;
  auto r = b->state().block_on([&] { return edges_op(cell, cache, in->text, in->id, direction); });
  if (!r) return raise_op_error(r.error());
  return edges_to_list(*r);
}

// Windows of a label scan passed from the statement thread, where the read
// runs, to the calling thread, which turns them into dicts meanwhile: one
// window waits at a time, so the read holds at most a few. A converted
// window goes back to be freed on the statement thread, off the caller's
// path.
class NodeWindowHandoff {
 public:
  enum class Got : uint8_t { Window, Restart, Finished, Waiting };

  // Statement thread: waits for the slot; false once the caller stopped.
  bool put(std::vector<StoredNode>&& window) {
    std::vector<std::vector<StoredNode>> spent;
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return stopped_ || (!full_ && !restart_); });
      if (stopped_) return false;
      slot_ = std::move(window);
      full_ = true;
      spent.swap(spent_);
    }
    ready_.notify_one();
    return true;
  }
  void restart() {
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return stopped_ || (!full_ && !restart_); });
      restart_ = true;
    }
    ready_.notify_one();
  }
  void finish() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    ready_.notify_one();
  }

  // Calling thread: what came within `d`, in the order it was put.
  Got take(std::vector<StoredNode>& window, std::chrono::milliseconds d) {
    Got got;
    {
      std::unique_lock lock(mu_);
      ready_.wait_for(lock, d, [&] { return full_ || restart_ || finished_; });
      if (full_) {
        window = std::move(slot_);
        slot_ = {};
        full_ = false;
        got = Got::Window;
      } else if (restart_) {
        restart_ = false;
        got = Got::Restart;
      } else {
        got = finished_ ? Got::Finished : Got::Waiting;
      }
    }
    if (got == Got::Window || got == Got::Restart) room_.notify_one();
    return got;
  }
  // A converted window, freed by the next put (or returned by leftover()).
  void give_back(std::vector<StoredNode>&& spent) {
    std::lock_guard lock(mu_);
    spent_.push_back(std::move(spent));
  }
  std::vector<std::vector<StoredNode>> leftover() {
    std::lock_guard lock(mu_);
    return std::exchange(spent_, {});
  }
  // No more windows are taken: the read is told to stop.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    room_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::vector<StoredNode> slot_;
  std::vector<std::vector<StoredNode>> spent_;
  bool full_ = false, restart_ = false, finished_ = false, stopped_ = false;
};

}  // namespace

PyObject* client_lookup_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  auto b = enter("Client.lookup_node", kLookupNode, self, args, kwargs, a);
  if (!b) return nullptr;
  auto in = text_and_id(a, "label", "id");
  if (!in) return nullptr;
  WriterCell& cell = *b->state().session;
  const CacheSet& cache = b->state().cache;
  auto r = b->state().block_on([&] { return lookup_node_op(cell, cache, in->text, in->id); });
  if (!r) return raise_op_error(r.error());
  if (!*r) Py_RETURN_NONE;
  return node_to_dict(**r);
}

PyObject* client_out_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
  return edges_method("Client.out_edges", kOutEdges, "src", EdgeDirection::Outgoing, self, args, kwargs);
}

PyObject* client_in_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
  return edges_method("Client.in_edges", kInEdges, "dst", EdgeDirection::Incoming, self, args, kwargs);
}

PyObject* client_scan_label(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  auto b = enter("Client.scan_label", kScanLabel, self, args, kwargs, a);
  if (!b) return nullptr;
  auto label = arg_str(a[0], "label");
  if (!label) return nullptr;
  std::string label_text(*label);
  ClientState& state = b->state();
  WriterCell& cell = *state.session;
  const CacheSet& cache = state.cache;
  const GcPause paused;
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  // The read runs on the statement thread (as read_interruptible runs it)
  // while this thread converts each window it hands over: the nodes of a
  // scan over tables are never all held beside their dicts.
  runtime::QueryContext ctx;
  NodeWindowHandoff handoff;
  std::optional<OpResult<void>> read;
  if (!state.statement_thread) state.statement_thread = std::make_unique<StatementThread>(state.runtime.get());
  state.statement_thread->start([&] {
    try {
      read.emplace(scan_label_windows_op(
          cell, cache, label_text, &ctx, [&](std::vector<StoredNode>&& w) { return handoff.put(std::move(w)); },
          [&] { handoff.restart(); }));
    } catch (const std::bad_alloc&) {
      // Left empty: raised as MemoryError below.
    }
    handoff.finish();
  });
  // A Python error (a signal handler's, or a failed conversion) stops the
  // read; the windows still in flight are dropped until it returns.
  bool failed = false;
  auto fail = [&] {
    failed = true;
    ctx.cancel.cancel();
    handoff.stop();
  };
  StrCache names;
  size_t row = 0;
  std::vector<StoredNode> window;
  for (;;) {
    const auto got = handoff.take(window, ClientState::kSignalPoll);
    if (got == NodeWindowHandoff::Got::Finished) break;
    if (got == NodeWindowHandoff::Got::Waiting) {
      if (!failed && PyErr_CheckSignals() != 0) fail();
      continue;
    }
    if (got == NodeWindowHandoff::Got::Restart) {
      if (!failed && PyList_SetSlice(list.get(), 0, PyList_Size(list.get()), nullptr) < 0) fail();
      continue;
    }
    for (size_t i = 0; i < window.size() && !failed; ++i) {
      if (!convert_on(++row)) {
        fail();
        break;
      }
      PyRef d = PyRef::steal(node_to_dict(window[i], names));
      if (!d || PyList_Append(list.get(), d.get()) < 0) fail();
    }
    handoff.give_back(std::move(window));
    window = {};
  }
  while (!state.statement_thread->wait_for(ClientState::kSignalPoll)) {
  }
  for (auto& spent : handoff.leftover()) free_on_pool(*state.runtime, std::move(spent));
  if (failed) return nullptr;
  if (!read) return raise_out_of_memory();
  if (!*read) return raise_op_error(read->error());
  return list.release();
}

PyObject* client_scan_edge_type(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  auto b = enter("Client.scan_edge_type", kScanEdgeType, self, args, kwargs, a);
  if (!b) return nullptr;
  auto edge_type = arg_str(a[0], "edge_type");
  if (!edge_type) return nullptr;
  std::string type_text(*edge_type);
  WriterCell& cell = *b->state().session;
  const CacheSet& cache = b->state().cache;
  auto r = b->state().read_interruptible(
      [&](const runtime::QueryContext* ctx) { return scan_edge_type_op(cell, cache, type_text, ctx); });
  if (!r) return nullptr;
  if (!*r) return raise_op_error(r->error());
  return edges_to_list(**r);
}

}  // namespace velk::py
