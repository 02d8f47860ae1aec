#include <gtest/gtest.h>

#include "core/core_error.h"
#include "storage/storage_error.h"

namespace velk {
namespace {

TEST(Errors, StorageDisplayTexts) {
  struct Case {
    StorageError err;
    std::string display;
  };
  const Case cases[] = {
      {StorageError::invariant("m"), "invariant violation: m"},
      {StorageError::invariant(""), "invariant violation: "},
      {StorageError::precondition(""), "precondition failed: "},
      {StorageError(StorageError::ManifestCommitCas{7, 9}),
       "manifest commit lost CAS race; expected version 7, found 9"},
      {StorageError(StorageError::Fenced{2, 5}), "writer fenced: local epoch 2, current epoch 5"},
      {StorageError(StorageError::ManifestNotFound{255}), "manifest version 255 not found"},
      {StorageError(StorageError::PointerResolveStale{}), "manifest pointer resolution is temporarily stale; retry"},
      {StorageError::timeout(), "read query exceeded its deadline"},
      {StorageError(StorageError::OrphanManifestBody{3}),
       "orphan manifest body blocks claim: a body exists at version 3 but the pointer never advanced to it"},
      {StorageError::corrupted("wal/x", "bad"), "corrupted artefact at wal/x: bad"},
      {StorageError(StorageError::CacheCapacity{"vector", "sst/a", 10, 5}),
       "vector index at sst/a requires an estimated 10 decoded bytes, but the shared search-index cache pool has 5 "
       "bytes; raise VELKDB_SEARCH_INDEX_CACHE_MAX_BYTES and, if needed, VELKDB_CACHE_MAX_BYTES"},
      {StorageError(StorageError::QueryWorkspaceExceeded{"bm25", 10, 5}),
       "bm25 requires 10 bytes of query workspace, but VELKDB_SEARCH_WORKSPACE_MAX_BYTES provides 5 bytes"},
      {StorageError(StorageError::SearchResultLimitExceeded{"text", 10, 5}),
       "text search without a finite k requires an estimated 10 result bytes, exceeding "
       "VELKDB_SEARCH_MAX_RESULT_BYTES=5; provide k, raise the limit, or use a streaming result API"},
      {StorageError(StorageError::SearchDocumentLimitExceeded{"bm25", 10, 5}),
       "bm25 document contains 10 UTF-8 bytes across its configured string fields, exceeding "
       "VELKDB_BM25_MAX_DOCUMENT_BYTES=5; raise both this limit and VELKDB_SEARCH_WORKSPACE_MAX_BYTES with "
       "matching process headroom"},
      {StorageError(json::JsonError{"trailing characters", 1, 5}), "json error: trailing characters at line 1 column 5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.to_string(), c.display);
  }
}

TEST(Errors, SourcesAndDebug) {
  StorageError inv = StorageError::invariant("m");
  EXPECT_FALSE(inv.source().has_value());
  EXPECT_EQ(inv.debug(), "Invariant(\"m\")");
  EXPECT_EQ(StorageError::timeout().debug(), "Timeout");
  EXPECT_EQ(StorageError(StorageError::Fenced{2, 5}).debug(), "Fenced { mine: 2, current: 5 }");

  StorageError core = CoreError::invalid_id("m");  // implicit, as VELK_TRY relies on
  EXPECT_EQ(core.kind(), StorageError::Kind::Core);
  EXPECT_EQ(core.to_string(), "core error: invalid identifier: m");
  EXPECT_EQ(core.source(), "invalid identifier: m");
  EXPECT_EQ(core.debug(), "Core(InvalidId(\"m\"))");
}

TEST(Errors, CoreDisplayTexts) {
  EXPECT_EQ(CoreError::schema("a").to_string(), "schema error: a");
  EXPECT_EQ(CoreError::type("a").to_string(), "type error: a");
  EXPECT_EQ(CoreError::invalid_id("a").to_string(), "invalid identifier: a");
  EXPECT_EQ(CoreError::invariant("a\n").debug(), "Invariant(\"a\\n\")");
}

StorageResult<int> fails_with_core() { return std::unexpected(CoreError::schema("x")); }
StorageResult<int> propagates() {
  int v = VELK_TRY(fails_with_core());
  return v + 1;
}
StorageResult<void> propagates_void() {
  VELK_TRY(fails_with_core());
  return {};
}

TEST(Errors, TryPropagatesAndConverts) {
  auto r = propagates();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "core error: schema error: x");
  EXPECT_FALSE(propagates_void());
}

}  // namespace
}  // namespace velk
