// Text DeltaRun compactions over deltas made by real flushes: the merged
// segment installs and answers as its sources did, and every fault of the
// sources, the captured tables or the builder fails the run.
#include "storage/search_lsm/text_delta_run.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

#include "index/index_test_util.h"
#include "search_lsm/delta_run_kit.h"
#include "storage/lsm/prepared_compaction_checks.h"
#include "storage/search/spool_io.h"
#include "storage/manifest_store/resolved_manifest.h"
#include "storage/memtable/memtable.h"
#include "storage/search_lsm/search_index_objects.h"
#include "storage/search_lsm/state_validation.h"
#include "storage/search_lsm/text_delta_source.h"
#include "storage/search_lsm/text_search_entry.h"
#include "storage/session/writer_session.h"
#include "storage/snapshot/snapshot.h"
#include "storage/store/memory_store.h"
#include "storage/store/paths.h"
#include "storage/text/query_terms.h"
#include "core/runtime/runtime.h"

namespace velk {
namespace {

std::string err(const auto& r) { return r ? std::string("ok") : r.error().to_string(); }

NodeId node(uint64_t n) { return NodeId(Uuid::from_u64_pair(0x0123456789abcdefull, n)); }

const char* kWords[] = {"alpha", "beta", "gamma", "delta", "omega", "sigma", "kappa", "lambda"};

// A body of `len` words picked by `seed`.
std::string body(uint64_t seed, int len) {
  std::string out;
  for (int i = 0; i < len; ++i) {
    if (i) out += ' ';
    out += kWords[(seed * 7 + static_cast<uint64_t>(i) * (seed % 5 + 1)) % 8];
  }
  return out;
}

// A namespace with the full-text index "docs" over :Doc(body); every flush
// adds one text delta.
struct Namespace {
  std::shared_ptr<InMemoryStore> memory = InMemoryStore::create();
  StoreHandle handle{memory, "", "ns"};
  std::unique_ptr<WriterSession> s;

  Namespace() {
    auto opened = WriterSession::open(handle);
    EXPECT_TRUE(opened) << err(opened);
    s = std::move(*opened);
    Manifest next = s->manifest().next_version(s->writer_id());
    next.text_indexes.push_back(TextIndexDescriptor{"docs", "Doc", {"body"}});
    auto r = s->apply_schema_change(std::move(next), SchemaInstall::Create);
    EXPECT_TRUE(r) << err(r);
  }

  void upsert(uint64_t n, const std::string& label, std::optional<std::string> text) {
    PropertyMap p;
    if (text) p.insert("body", Value::str(*text));
    auto r = s->upsert_node(label, node(n), NodeWriteRecord{p, 0, {}});
    ASSERT_TRUE(r) << err(r);
  }
  void remove(uint64_t n) { ASSERT_TRUE(s->tombstone_node(node(n))); }
  void flush() {
    ASSERT_TRUE(s->commit_batch());
    auto r = s->flush(s->manifest().schema);
    ASSERT_TRUE(r) << err(r);
  }

  const SearchLsmState& state() const { return s->manifest().search_lsm.at(0); }

  // The plan merging the newest `n` deltas.
  PhysicalSearchLsmPlan plan(uint64_t n) const { return delta_run_test::newest_delta_run(s->manifest(), n); }

  StorageResult<PreparedSearchLsmOutput> compact(uint64_t n, TextDeltaRunBuilder builder = {},
                                                 DeltaRunCounters* counters = nullptr) const {
    return compact_text_delta_runs(plan(n), CompactionContext{handle}, s->compaction_basis(), counters,
                                   std::move(builder));
  }

  std::string object(const SstDescriptor& d) const {
    auto got = memory->get(paths::join(handle, {std::string_view(d.path)}));
    EXPECT_TRUE(got) << d.path;
    return got ? std::string(got->payload.view()) : std::string();
  }
  void put(const SstDescriptor& d, std::string bytes) const {
    ASSERT_TRUE(memory->put(paths::join(handle, {std::string_view(d.path)}), Bytes(std::move(bytes))));
  }
};

// The session's manifest with `out` installed as the executor would.
std::shared_ptr<ResolvedManifest> install(const Namespace& ns, const PreparedSearchLsmOutput& out) {
  return delta_run_test::install_delta_run(*ns.memory, ns.handle, ns.s->manifest(), out);
}

using Answers = std::map<std::string, std::vector<search_lsm::ScoredNode>>;

const char* kQueries[] = {"alpha", "beta gamma", "omega", "sigma kappa lambda", "\"alpha beta\"", "del*"};

Answers answers(const Snapshot& snap) {
  Answers out;
  for (const char* q : kQueries) {
    auto got = text_v3::search(10, snap, "docs", "Doc", text::text_query_terms(q));
    EXPECT_TRUE(got) << q << ": " << err(got);
    EXPECT_TRUE(got && *got) << q << ": the entry declined";
    if (got && *got) out[q] = **got;
  }
  return out;
}

void expect_same(const Answers& before, const Answers& after) {
  ASSERT_EQ(before.size(), after.size());
  for (const auto& [q, hits] : before) {
    const auto& got = after.at(q);
    ASSERT_EQ(got.size(), hits.size()) << q;
    for (size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(got[i].node_id, hits[i].node_id) << q << " #" << i;
      EXPECT_NEAR(got[i].score, hits[i].score, 1e-9) << q << " #" << i;
    }
  }
}

// Two flushes: documents 1..n, then document `again` once more with the
// text of `seed`.
void two_deltas(Namespace& ns, uint64_t n, uint64_t again, uint64_t seed, int len = 3) {
  for (uint64_t k = 1; k <= n; ++k) ns.upsert(k, "Doc", body(k, 3));
  ns.flush();
  ns.upsert(again, "Doc", body(seed, len));
  ns.flush();
}

// Three flushes: 40 documents, then updates, deletes, relabels and new
// documents, then more of the same.
void three_flushes(Namespace& ns) {
  for (uint64_t n = 1; n <= 40; ++n) ns.upsert(n, "Doc", body(n, 3 + static_cast<int>(n % 6)));
  ns.upsert(100, "Other", body(1, 4));
  ns.flush();
  for (uint64_t n = 1; n <= 10; ++n) ns.upsert(n, "Doc", body(n + 50, 5));
  ns.remove(11);
  ns.remove(12);
  ns.upsert(13, "Other", body(13, 3));
  ns.upsert(14, "Doc", std::nullopt);
  for (uint64_t n = 41; n <= 45; ++n) ns.upsert(n, "Doc", body(n, 4));
  ns.flush();
  ns.upsert(1, "Doc", body(99, 7));
  ns.remove(41);
  ns.upsert(11, "Doc", body(11, 2));
  ns.upsert(20, "Doc", body(20, 3 + 20 % 6));  // the same text at a new LSN
  ns.flush();
}

TEST(TextDeltaRun, MergedDeltasInstallAndAnswerAsBefore) {
  for (uint64_t merged : {2u, 3u}) {
    SCOPED_TRACE(merged);
    Namespace ns;
    three_flushes(ns);
    ASSERT_EQ(ns.state().segments.size(), 3u);
    const Answers before = answers(Snapshot::capture(*ns.s));

    DeltaRunCounters counters;
    auto out = ns.compact(merged, {}, &counters);
    ASSERT_TRUE(out) << err(out);
    ASSERT_TRUE(validate_prepared_search_output(*out)) << err(validate_prepared_search_output(*out));
    const SstDescriptor& d = out->descriptor;
    EXPECT_EQ(d.level, 1u);
    EXPECT_EQ(d.path, "sst/level1/" + paths::search_object_file_name(d.id, SearchLsmKind::Text, "docs", "ft4"));
    EXPECT_EQ(d.id.version(), 7u);
    EXPECT_EQ(out->segment->event_ranges, out->plan.selected_event_ranges);
    EXPECT_EQ(counters.source_version_records, [&] {
      uint64_t rows = 0;
      for (const auto& s : out->plan.selected_descriptors) rows += s.row_count;
      return rows;
    }());
    EXPECT_EQ(counters.reconciled_winners, d.row_count);
    EXPECT_LT(counters.reconciled_winners, counters.source_version_records);  // some nodes changed twice
    EXPECT_EQ(counters.output_bytes, d.size_bytes);

    auto resolved = install(ns, *out);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->manifest.search_lsm[0].segments.size(), 4u - merged);
    const MemtableMap empty;
    expect_same(before, answers(Snapshot::new_with_caches(resolved, empty, ns.handle)));
  }
}

// A recording builder in front of the real one.
struct Feed {
  std::vector<size_t> winner_batches;
  std::vector<TextTermDelta> terms;
};

TextDeltaRunBuilder recording(std::shared_ptr<Feed> feed) {
  return [feed](runtime::Receiver<TextDeltaRunMessage> rx, TextDeltaRunBuild build) {
    auto [tx, inner] = runtime::bounded_channel<TextDeltaRunMessage>(2);
    auto real = runtime::spawn_joinable(runtime::Runtime::global(), [inner = std::move(inner), build]() mutable {
      return build_text_delta_run_blocking(std::move(inner), std::move(build));
    });
    while (auto m = rx.receive()) {
      if (auto* w = std::get_if<TextWinnerBatch>(&*m)) feed->winner_batches.push_back(w->size());
      if (auto* t = std::get_if<TextTermBatch>(&*m)) feed->terms.insert(feed->terms.end(), t->begin(), t->end());
      tx.send(std::move(*m));
    }
    tx.close();
    return *real.join();
  };
}

TEST(TextDeltaRun, TermChangesThatCancelArriveAsZero) {
  Namespace ns;
  ns.upsert(1, "Doc", "zulu one");
  ns.upsert(2, "Doc", "zulu two");
  ns.flush();
  ns.upsert(1, "Doc", "one");
  ns.flush();
  ns.remove(2);
  ns.flush();
  auto feed = std::make_shared<Feed>();
  auto out = ns.compact(3, recording(feed));
  ASSERT_TRUE(out) << err(out);
  // zulu: +2, -1, -1; two: +1, -1.
  const std::vector<TextTermDelta> want{{"one", 1}, {"two", 0}, {"zulu", 0}};
  EXPECT_EQ(feed->terms, want);
}

TEST(TextDeltaRun, WinnerBatchesFollowTheMemoryShare) {
  struct Case {
    uint64_t share;
    uint64_t limit;
  } cases[] = {{102400, 1}, {1048576, 2}, {1572863, 2}, {268435456, 512}, {1ull << 34, 512}};
  for (const Case& c : cases) EXPECT_EQ(text_delta_run_batch_limit(c.share), c.limit) << c.share;

  test::ScopedEnv env("VELKDB_INDEX_BUILD_MEMORY_BYTES", "1048576");
  Namespace ns;
  two_deltas(ns, 5, 6, 6);
  auto feed = std::make_shared<Feed>();
  auto out = ns.compact(2, recording(feed));
  ASSERT_TRUE(out) << err(out);
  EXPECT_EQ(feed->winner_batches, (std::vector<size_t>{2, 2, 2}));
}

TEST(TextDeltaRun, BuilderFailuresInTheirOrder) {
  Namespace ns;
  for (uint64_t n = 1; n <= 12; ++n) ns.upsert(n, "Doc", body(n, 3));
  ns.flush();
  for (uint64_t n = 1; n <= 12; ++n) ns.upsert(n, "Doc", body(n + 3, 4));
  ns.flush();
  test::ScopedEnv env("VELKDB_INDEX_BUILD_MEMORY_BYTES", "1048576");  // batches of two winners

  // Thrown while the walk still has batches: the panic is reported.
  auto thrown = ns.compact(2, [](runtime::Receiver<TextDeltaRunMessage> rx, TextDeltaRunBuild)
                                  -> StorageResult<std::optional<text_v4::TextV4Artifact>> {
    (void)rx.receive();
    throw std::runtime_error("spool disk vanished");
  });
  EXPECT_EQ(err(thrown), "invariant violation: text DeltaRun builder panicked: spool disk vanished");

  // A builder that stops early shows as the walk's error.
  auto stopped = ns.compact(2, [](runtime::Receiver<TextDeltaRunMessage> rx, TextDeltaRunBuild)
                                   -> StorageResult<std::optional<text_v4::TextV4Artifact>> {
    (void)rx.receive();
    return std::unexpected(StorageError::invariant("builder gave up"));
  });
  EXPECT_EQ(err(stopped), "precondition failed: text DeltaRun builder stopped before consuming all winners");

  // Took everything, then failed: its own error.
  auto failed = ns.compact(2, [](runtime::Receiver<TextDeltaRunMessage> rx, TextDeltaRunBuild)
                                  -> StorageResult<std::optional<text_v4::TextV4Artifact>> {
    while (rx.receive()) {
    }
    return std::unexpected(StorageError::invariant("builder gave up"));
  });
  EXPECT_EQ(err(failed), "invariant violation: builder gave up");
}

TEST(TextDeltaRun, SelectionAndCatalogFaults) {
  Namespace ns;
  two_deltas(ns, 4, 2, 9);
  const CompactionBasis basis = ns.s->compaction_basis();
  struct Case {
    const char* name;
    std::function<void(PhysicalSearchLsmPlan&, CompactionBasis&)> change;
    std::string error;
  } cases[] = {
      {"one source",
       [](PhysicalSearchLsmPlan& p, CompactionBasis&) {
         p.start_segment = 1;
         p.selected_descriptors.erase(p.selected_descriptors.begin());
       },
       "invariant violation: DeltaRun physical merge requires at least two source runs"},
      {"descriptor missing",
       [](PhysicalSearchLsmPlan& p, CompactionBasis&) { p.selected_descriptors.pop_back(); },
       "invariant violation: text DeltaRun segment/descriptor cardinality differs"},
      {"index dropped",
       [](PhysicalSearchLsmPlan&, CompactionBasis& b) { b.resolved.manifest.text_indexes.clear(); },
       "precondition failed: text DeltaRun catalog entry is missing or ambiguous"},
      {"row counts above the tables'",
       [](PhysicalSearchLsmPlan& p, CompactionBasis&) { ++p.selected_descriptors[1].row_count; },
       "corrupted artefact at <search-delta-version-tables>: text source version counts disagree with descriptors"},
      {"a base among the sources",
       [](PhysicalSearchLsmPlan& p, CompactionBasis&) { p.state.segments[0].role = SearchSegmentRole::Base; },
       "invariant violation: text DeltaRun selected a non-FT4 delta source"},
  };
  for (const Case& c : cases) {
    PhysicalSearchLsmPlan plan = ns.plan(2);
    CompactionBasis b = basis;
    c.change(plan, b);
    auto got = compact_text_delta_runs(plan, CompactionContext{ns.handle}, b);
    EXPECT_EQ(err(got), c.error) << c.name;
  }
}

TEST(TextDeltaRun, CapturedTablesMustAgreeWithTheWinners) {
  Namespace ns;
  two_deltas(ns, 4, 2, 9);
  // The captured tables see node 3 with another text than the deltas hold.
  PhysicalSearchLsmPlan plan = ns.plan(2);
  ns.upsert(3, "Doc", "rewritten text");
  ns.flush();
  auto got = compact_text_delta_runs(plan, CompactionContext{ns.handle}, ns.s->compaction_basis());
  ASSERT_FALSE(got);
  const auto* c = got.error().get_if<StorageError::Corrupted>();
  ASSERT_TRUE(c) << err(got);
  EXPECT_EQ(c->path, "<captured-nodes-snapshot>");
  EXPECT_TRUE(c->detail.starts_with("text payload for NodeId [01, 23, 45, 67, 89, ab, cd, ef, 00, 00, 00, 00, 00, "
                                    "00, 00, 03] fingerprints to 0x"))
      << c->detail;
}

TEST(TextDeltaRun, EveryCorruptedSourceByteFailsAtItsPath) {
  Namespace ns;
  for (uint64_t n = 1; n <= 6; ++n) ns.upsert(n, "Doc", body(n, 3));
  ns.flush();
  ns.upsert(2, "Doc", body(9, 3));
  ns.remove(4);
  ns.flush();
  const PhysicalSearchLsmPlan plan = ns.plan(2);
  const CompactionBasis basis = ns.s->compaction_basis();
  const SstDescriptor& victim = plan.selected_descriptors[1];
  const std::string good = ns.object(victim);
  ASSERT_FALSE(good.empty());
  size_t undetected = 0;
  for (size_t at = 0; at < good.size(); ++at) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    ns.put(victim, bad);
    auto got = compact_text_delta_runs(plan, CompactionContext{ns.handle}, basis);
    const auto* c = got ? nullptr : got.error().get_if<StorageError::Corrupted>();
    if (!c || c->path != victim.path) {
      ++undetected;
      ADD_FAILURE() << "byte " << at << " of " << good.size() << ": " << err(got);
      if (undetected > 5) break;
    }
  }
  ns.put(victim, good);
  EXPECT_TRUE(compact_text_delta_runs(plan, CompactionContext{ns.handle}, basis));

  // Framing limits: the descriptor agrees with the stored size.
  struct Short {
    size_t size;
    std::string detail;
  } shorts[] = {
      {27, "invariant violation: text v4 body is too short"},
      {28, "invariant violation: text v4 trailer magic/length mismatch"},  // past the size test
  };
  for (const Short& c : shorts) {
    PhysicalSearchLsmPlan cut = plan;
    cut.selected_descriptors[1].size_bytes = c.size;
    ns.put(victim, good.substr(0, c.size));
    auto got = compact_text_delta_runs(cut, CompactionContext{ns.handle}, basis);
    EXPECT_EQ(err(got), "corrupted artefact at " + victim.path + ": " + c.detail) << c.size;
  }

  // An object of another size is not the descriptor's: nothing is read.
  ns.put(victim, good + "x");
  auto got = compact_text_delta_runs(plan, CompactionContext{ns.handle}, basis);
  const std::string joined = paths::join(ns.handle, {std::string_view(victim.path)}).as_str();
  EXPECT_EQ(err(got), fmt::format("corrupted artefact at {}: Search-LSM compaction source HEAD disagrees with "
                                  "descriptor (location={}, size={}, expected_size={})",
                                  joined, joined, good.size() + 1, good.size()));
}

// An object in memory whose reads of ranges starting at the given offsets
// fail, each with a message naming its offset.
class FailingReads final : public RangeSource {
 public:
  FailingReads(std::string bytes, std::set<uint64_t> failing)
      : inner_(shared_buffer_of(Bytes(std::move(bytes)))), failing_(std::move(failing)) {}
  uint64_t object_size() const override { return inner_.object_size(); }
  StorageResult<Bytes> read_range(uint64_t start, uint64_t end) override {
    if (failing_.contains(start)) return std::unexpected(StorageError::invariant(fmt::format("read failed at {}", start)));
    return inner_.read_range(start, end);
  }
  uint64_t range_reads() const override { return inner_.range_reads(); }
  uint64_t range_read_bytes() const override { return inner_.range_read_bytes(); }

 private:
  BufferRangeSource inner_;
  std::set<uint64_t> failing_;
};

TEST(TextDeltaRun, FramesCheckedOnThePoolFailAtTheFirstFaultInWalkOrder) {
  Namespace ns;
  // Thousands of terms: posting frames for many tasks, dictionary blocks
  // for faults on both sides of a bad frame.
  for (uint64_t n = 1; n <= 3000; ++n) {
    ns.upsert(n, "Doc", fmt::format("u{} v{} {}", n, n % 40, body(n, 4)));
  }
  ns.flush();
  // A second delta only makes the plan; the first is verified.
  ns.upsert(1, "Doc", body(1, 2));
  ns.flush();
  const PhysicalSearchLsmPlan plan = ns.plan(2);
  const SstDescriptor& descriptor = plan.selected_descriptors[0];
  const SearchSegmentRef& segment = plan.state.segments[plan.start_segment];
  const std::string good = ns.object(descriptor);
  auto opened = text_v4::open_segment(std::make_shared<FailingReads>(good, std::set<uint64_t>{}), good.size(),
                                      plan.state, segment);
  ASSERT_TRUE(opened) << err(opened);
  const auto& object = **opened;
  std::vector<text_v4::TextV4BlockRef> frames;
  std::vector<size_t> first_frame_of_block;
  for (size_t i = 0; i < object.footer.dictionary_blocks.size(); ++i) {
    first_frame_of_block.push_back(frames.size());
    auto entries = text_v4::decode_dictionary_block(object, i);
    ASSERT_TRUE(entries) << err(entries);
    for (const auto& e : **entries) {
      for (const auto& ref : e.posting_blocks) frames.push_back(ref.block);
    }
  }
  ASSERT_GT(frames.size(), 2000u);
  ASSERT_GE(first_frame_of_block.size(), 6u);
  const auto& dictionary = object.footer.dictionary_blocks;
  const auto frame = [&](size_t i) { return frames[i].offset; };
  const std::string p = "invariant violation: ";
  const auto read_failed = [&](size_t i) { return fmt::format("{}read failed at {}", p, frames[i].offset); };
  const std::string bad_frame = p + "text v4 posting block compressed checksum mismatch";
  const std::string bad_dictionary = p + "text v4 dictionary block compressed checksum mismatch";
  const size_t last = frames.size() - 1;
  struct Case {
    const char* name;
    std::vector<uint64_t> flipped;  // a byte of each of these is flipped
    std::set<uint64_t> failing;     // reads starting here fail
    std::string error;              // the detail, or "ok"
  } cases[] = {
      {"sound", {}, {}, "ok"},
      {"the last frame bad", {frame(last)}, {}, bad_frame},
      {"a failed read before a bad frame", {frame(900)}, {frame(700)}, read_failed(700)},
      {"a bad frame before a failed read", {frame(300)}, {frame(700)}, bad_frame},
      {"two failed reads of one batch", {}, {frame(11), frame(10)}, read_failed(10)},
      {"failed reads in many tasks", {}, {frame(last), frame(1700), frame(1200)}, read_failed(1200)},
      {"a failed read before a bad dictionary block", {dictionary[4].block.offset},
       {frame(first_frame_of_block[2] + 1)}, read_failed(first_frame_of_block[2] + 1)},
      {"a bad dictionary block before a failed read", {dictionary[2].block.offset},
       {frame(first_frame_of_block[4] + 1)}, bad_dictionary},
  };
  runtime::Runtime pool(runtime::Runtime::Options{.workers = 4});
  for (const Case& c : cases) {
    std::string bytes = good;
    for (uint64_t at : c.flipped) bytes[at + 1] = static_cast<char>(bytes[at + 1] ^ 0x20);
    const auto verify = [&](runtime::Runtime* on) {
      return err(verify_text_delta_object(plan.state, segment, descriptor,
                                          std::make_shared<FailingReads>(bytes, c.failing), false, on));
    };
    const std::string want = c.error == "ok" ? c.error : "corrupted artefact at " + descriptor.path + ": " + c.error;
    EXPECT_EQ(verify(nullptr), want) << c.name;
    EXPECT_EQ(verify(&pool), want) << c.name;
    // The frames left to a check in the background, four tasks at once:
    // after a sound walk, the same first bad frame.
    std::vector<text_v4::TextV4BlockRef> walked;
    auto source = verify_text_delta_object_but_frames(plan.state, segment, descriptor,
                                                      std::make_shared<FailingReads>(bytes, c.failing), walked);
    if (!source) {
      EXPECT_NE(c.error, "ok") << c.name;
      continue;
    }
    const std::size_t n = walked.size();
    PostingFrameCheck check(source->object, std::move(walked), n, pool, true, 4);
    const auto& bad = check.first_bad();
    EXPECT_EQ(bad ? bad->second.to_string() : "ok", c.error) << c.name;
  }
}

// The document check over lent records fails as the check over copies does:
// the same first error, after the same reads.
TEST(TextDeltaRun, LentDocumentRecordsAreCheckedAsCopiedOnes) {
  Namespace ns;
  // Three chunks of records.
  two_deltas(ns, 1100, 1, 1, 2);
  const PhysicalSearchLsmPlan plan = ns.plan(2);
  const SstDescriptor& descriptor = plan.selected_descriptors[0];
  const SearchSegmentRef& segment = plan.state.segments[plan.start_segment];
  const std::string good = ns.object(descriptor);
  auto opened = text_v4::open_segment(std::make_shared<BufferRangeSource>(shared_buffer_of(Bytes(std::string(good)))),
                                      good.size(), plan.state, segment);
  ASSERT_TRUE(opened) << err(opened);
  const auto& table = (*opened)->footer.document_table;
  ASSERT_EQ(table.count, 1100u);
  const auto record = [&](uint64_t i) { return table.offset + i * text_v4::kDocumentRecordLen; };
  const std::string p = "corrupted artefact at " + descriptor.path + ": invariant violation: text v4 ";
  struct Case {
    const char* name;
    std::vector<uint64_t> flipped;  // bytes flipped
    std::set<uint64_t> failing;     // reads starting here fail
    std::string error;              // "ok", or the start of the error
  } cases[] = {
      {"sound", {}, {}, "ok"},
      {"a node id in the first chunk", {record(3) + 15}, {}, p + "document table is not NodeId-sorted"},
      {"a node id opening the second chunk", {record(512) + 15}, {}, p + "document table is not NodeId-sorted"},
      {"the last record's node id", {record(1099) + 14}, {}, p + "live document has no version-table record"},
      {"the last record's token count", {record(1099) + 32}, {}, p + "document table checksum mismatch"},
      {"a reserved byte in the second chunk", {record(700) + 39}, {}, p},
      {"a failed read in the second chunk", {}, {record(700)}, p.substr(0, p.size() - 8) + "read failed at"},
      {"a failed read after a bad record", {record(5) + 15}, {record(900)}, p + "document table is not NodeId-sorted"},
  };
  runtime::Runtime pool(runtime::Runtime::Options{.workers = 2});
  for (const Case& c : cases) {
    std::string bytes = good;
    for (uint64_t at : c.flipped) bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
    for (const bool lends : {true, false}) {
      const auto verify = [&](const char* copies, uint64_t& reads, uint64_t& read_bytes) {
        test::ScopedEnv env(kDocumentCheckCopiesVar, copies);
        std::shared_ptr<RangeSource> source;
        if (lends && c.failing.empty()) {
          source = std::make_shared<BufferRangeSource>(shared_buffer_of(Bytes(std::string(bytes))));
        } else {
          source = std::make_shared<FailingReads>(bytes, c.failing);
        }
        auto got = err(verify_text_delta_object(plan.state, segment, descriptor, source, false, &pool));
        reads = source->range_reads();
        read_bytes = source->range_read_bytes();
        return got;
      };
      uint64_t new_reads = 0, new_bytes = 0, old_reads = 0, old_bytes = 0;
      const std::string lent = verify("0", new_reads, new_bytes);
      const std::string copied = verify("1", old_reads, old_bytes);
      EXPECT_EQ(lent, copied) << c.name << (lends ? ", lending source" : ", copying source");
      EXPECT_EQ(new_reads, old_reads) << c.name;
      EXPECT_EQ(new_bytes, old_bytes) << c.name;
      EXPECT_TRUE(lent.starts_with(c.error)) << c.name << ": " << lent;
    }
  }
}

}  // namespace
}  // namespace velk
