#include "search_lsm/search_lsm_kit.h"
#include "storage/search_lsm/segment_objects.h"

namespace velk::search_lsm {
namespace {

using namespace velk::search_lsm::testing;

struct Sealed {
  StoreKit kit;
  SearchLsmState state = new_state(SearchLsmKind::Text, "docs");
  TextCorpus corpus;

  Sealed() {
    declare_text_index(kit, "docs");
    add_text_base(kit, state, corpus, {{nid(1), 1, {"apple"}, {}}});
    add_text_segment(kit, state, corpus, false, {{nid(2), TextDoc{nid(2), 2, {"pear"}, {}}}}, 2);
    seal(kit, state);
  }
  SstDescriptor& barrier() { return *kit.sst(*state.compat_barrier_sst_id); }
  std::string verify() {
    auto r = verify_barrier_object(kit.snapshot(), state, *state.compat_barrier_sst_id);
    if (!r) return r.error().to_string();
    return *r ? "proven" : "unproven";
  }
};

TEST(SegmentObjects, BarrierProofTable) {
  struct Case {
    const char* name;
    std::function<void(Sealed&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"sound", [](Sealed&) {}, "proven"},
      {"two descriptors carry the id", [](Sealed& s) { s.kit.manifest.ssts.push_back(s.barrier()); }, "unproven"},
      {"descriptor of the other kind", [](Sealed& s) { s.barrier().kind = SstKind::VectorGraph; }, "unproven"},
      {"descriptor of another index", [](Sealed& s) { s.barrier().scope = "other"; }, "unproven"},
      {"object deleted", [](Sealed& s) { s.kit.remove(s.barrier()); }, "unproven"},
      {"object one byte short",
       [](Sealed& s) {
         std::string b = s.kit.object(s.barrier());
         b.pop_back();
         s.kit.replace(s.barrier(), b);
       },
       "unproven"},
      {"state changed since the barrier", [](Sealed& s) { s.state.next_event_seq += 1; }, "unproven"},
      {"transport failure", [](Sealed& s) {
         s.kit.store->fail_always(StoreOp::Head, ObjectStoreError::generic("FaultStore", "connection reset"));
       },
       "object store error: Generic FaultStore error: connection reset"},
  };
  for (const auto& c : cases) {
    Sealed s;
    c.change(s);
    EXPECT_EQ(s.verify(), c.want) << c.name;
  }
}

TEST(SegmentObjects, OpenedOnlyWhenTheStoreShowsTheDescribedObject) {
  Sealed s;
  const SstDescriptor segment = *s.kit.sst(s.state.segments[0].sst_id);
  auto opened = [&](const runtime::QueryContext* ctx = nullptr) -> std::string {
    auto r = open_ranged_object_reader(s.kit.snapshot(), segment, ctx);
    if (!r) return r.error().to_string();
    return *r ? "reader" : "none";
  };
  EXPECT_EQ(opened(), "reader");
  s.kit.store->lie_head_size(segment.size_bytes + 1);
  EXPECT_EQ(opened(), "none");
  s.kit.store->lie_head_size(std::nullopt);
  s.kit.store->lie_head_location(ObjectPath::from_text("ns/elsewhere"));
  EXPECT_EQ(opened(), "none");
  s.kit.store->lie_head_location(std::nullopt);
  // A passed deadline fails before any request.
  const uint64_t heads = s.kit.store->calls(StoreOp::Head);
  auto late = runtime::QueryContext::with_timeout(std::chrono::nanoseconds(0));
  EXPECT_EQ(opened(&late), StorageError::timeout().to_string());
  EXPECT_EQ(s.kit.store->calls(StoreOp::Head), heads);
}

}  // namespace
}  // namespace velk::search_lsm
