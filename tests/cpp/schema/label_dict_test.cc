#include "core/label_dict.h"

#include <gtest/gtest.h>

namespace velk {
namespace {

TEST(LabelDict, InternAssignsPositionsAndReusesIds) {
  LabelDict d;
  EXPECT_EQ(d.intern("Person").value(), 0u);
  EXPECT_EQ(d.intern("Movie").value(), 1u);
  EXPECT_EQ(d.intern("Person").value(), 0u);
  EXPECT_EQ(d.size(), 2u);

  EXPECT_EQ(d.get("Actor"), std::nullopt);
  EXPECT_EQ(d.size(), 2u);
  EXPECT_EQ(d.get("Movie"), 1u);
  // Case-sensitive, and the empty name is a label like any other.
  EXPECT_EQ(d.get("person"), std::nullopt);
  EXPECT_EQ(d.intern("").value(), 2u);
  EXPECT_EQ(d.name(2), "");
  EXPECT_EQ(d.name(1), "Movie");
  EXPECT_EQ(d.name(3), std::nullopt);
  EXPECT_EQ(d.names(), (std::vector<std::string>{"Person", "Movie", ""}));
}

TEST(LabelDict, FromNamesKeepsEveryPositionAndMapsRepeatsToTheFirst) {
  LabelDict d = LabelDict::from_names({"Person", "Movie", "Person"});
  EXPECT_EQ(d.get("Person"), 0u);
  EXPECT_EQ(d.get("Movie"), 1u);
  EXPECT_EQ(d.name(2), "Person");
  EXPECT_EQ(d.name(3), std::nullopt);
  EXPECT_EQ(d.intern("Actor").value(), 3u);
  EXPECT_EQ(d.intern("Person").value(), 0u);
  EXPECT_EQ(d.names().size(), 4u);
  EXPECT_EQ(d.ids().size(), 3u);

  // A stored dictionary rebuilds equal to the one that wrote it.
  LabelDict built;
  (void)built.intern("b");
  (void)built.intern("a");
  EXPECT_EQ(LabelDict::from_names(built.names()), built);
  EXPECT_NE(LabelDict::from_names({"a", "b"}), built);
}

TEST(LabelDict, InternRefusesNewNamesWhenFull) {
  LabelDict d;
  d.set_max_names_for_testing(2);
  ASSERT_EQ(d.intern("A").value(), 0u);
  ASSERT_EQ(d.intern("B").value(), 1u);
  auto full = d.intern("C");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind(), CoreError::Kind::Invariant);
  EXPECT_EQ(full.error().message(), "label dictionary is full: cannot add label \"C\" beyond 2 labels");
  EXPECT_EQ(d.size(), 2u);
  EXPECT_EQ(d.get("C"), std::nullopt);
  // Known names still resolve at the limit.
  EXPECT_EQ(d.intern("B").value(), 1u);
}

}  // namespace
}  // namespace velk
