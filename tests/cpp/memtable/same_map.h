#pragma once

// Compares a memtable map built in bulk against one built a record at a
// time: entries, LSNs, payloads, counts, charges and the inverse edge set.

#include <gtest/gtest.h>

#include "storage/memtable/memtable.h"

namespace velk::testing {

enum class SamePayload {
  Identity,  // the very payload objects: the build moved or shared them
  Bytes,     // equal bytes: the payloads went through the log
};

inline void expect_same_map(const MemtableMap& got, const MemtableMap& want, SamePayload payloads) {
  ASSERT_TRUE(got.tree().check_invariants());
  ASSERT_TRUE(got.inverse().check_invariants());
  ASSERT_EQ(got.entry_count(), want.entry_count());
  EXPECT_EQ(got.approx_bytes(), want.approx_bytes());
  auto g = got.tree().begin();
  for (auto w = want.tree().begin(); w != want.tree().end(); ++w, ++g) {
    ASSERT_NE(g, got.tree().end());
    ASSERT_EQ(g.key(), w.key());
    ASSERT_EQ(g.value().lsn, w.value().lsn) << w.key();
    if (payloads == SamePayload::Identity) {
      ASSERT_EQ(g.value().payload, w.value().payload) << w.key();
    } else {
      ASSERT_EQ(g.value().is_tombstone(), w.value().is_tombstone()) << w.key();
      if (!w.value().is_tombstone()) ASSERT_EQ(*g.value().payload, *w.value().payload) << w.key();
    }
  }
  EXPECT_TRUE(got.inverse() == want.inverse());
}

}  // namespace velk::testing
