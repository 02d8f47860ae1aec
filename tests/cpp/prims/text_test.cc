#include "core/text.h"

#include <string>

#include <gtest/gtest.h>

namespace velk::text {
namespace {

TEST(ClipInput, KeepsShortInputsAndCutsLongOnesAtWholeCharacters) {
  EXPECT_EQ(clip_input(""), "");
  EXPECT_EQ(clip_input(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(clip_input(std::string(201, 'a')), std::string(200, 'a') + "...");
  // Counted in characters: 200 two-byte characters stay whole.
  std::string umlauts;
  for (int i = 0; i < 250; ++i) umlauts += "\xc3\xa4";
  std::string first200;
  for (int i = 0; i < 200; ++i) first200 += "\xc3\xa4";
  EXPECT_EQ(clip_input(umlauts), first200 + "...");
  // A cut after the first character of "a€b".
  EXPECT_EQ(clip_input("a\xe2\x82\xac" "b", 2), "a\xe2\x82\xac...");
}

}  // namespace
}  // namespace velk::text
