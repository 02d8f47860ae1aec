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

// Faults placed before, inside and after the eight-byte ASCII runs, and in
// a short tail.
TEST(IsValidUtf8, FindsAFaultWhereverItLies) {
  const std::string run(19, 'a');
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {run, true},
      {run + "\xc3\xa4" + run + "\xe2\x82\xac", true},
      {"\xef\xbf\xbd" + run, true},   // U+FFFD itself
      {"\xff" + run, false},
      {run.substr(0, 8) + "\x80" + run, false},
      {run + "\xc3", false},          // cut inside a character
      {run + "\xed\xa0\x80", false},  // a surrogate
      {run + "\xc0\xaf", false},      // overlong
      {"ab\xf5\x80\x80\x80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text.size();
}

}  // namespace
}  // namespace velk::text
