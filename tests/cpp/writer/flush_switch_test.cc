// The fixture's switch: under VELK_TEST_FLUSH=1 each committed statement goes
// on into tables, so later statements write over what flush wrote.

#include "writer_fixture.h"

namespace velk::writer_test {
namespace {

TEST_F(WriterFixture, CommitsReachTablesOnlyUnderTheSwitch) {
  open();
  commit("CREATE (:N {a: 1})");
  EXPECT_EQ(session_->manifest().ssts.empty(), !test::flush_after_writes());
}

}  // namespace
}  // namespace velk::writer_test
