#include "storage/storage_error.h"

#include <fmt/format.h>

#include "core/text.h"

namespace velk {

namespace {
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
// Clang before 17 does not deduce aggregate template arguments.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;
}  // namespace

std::string StorageError::to_string() const {
  return std::visit(
      overloaded{
          [](const ObjectStoreError& e) { return "object store error: " + e.to_string(); },
          [](const PathError& e) { return "invalid object store path: " + e.to_string(); },
          [](const json::JsonError& e) { return "json error: " + e.to_string(); },
          [](const IoError& e) { return "io error: " + e.to_string(); },
          [](const ManifestCommitCas& e) {
            return fmt::format("manifest commit lost CAS race; expected version {}, found {}", e.expected, e.found);
          },
          [](const PointerResolveStale&) {
            return std::string("manifest pointer resolution is temporarily stale; retry");
          },
          [](const Precondition& e) { return "precondition failed: " + e.message; },
          [](const Timeout&) { return std::string("read query exceeded its deadline"); },
          [](const CacheCapacity& e) {
            return fmt::format(
                "{} index at {} requires an estimated {} decoded bytes, but the shared search-index cache pool has "
                "{} bytes; raise VELKDB_SEARCH_INDEX_CACHE_MAX_BYTES and, if needed, VELKDB_CACHE_MAX_BYTES",
                e.index_kind, e.path, e.required_bytes, e.capacity_bytes);
          },
          [](const QueryWorkspaceExceeded& e) {
            return fmt::format(
                "{} requires {} bytes of query workspace, but VELKDB_SEARCH_WORKSPACE_MAX_BYTES provides {} bytes",
                e.operation, e.required_bytes, e.capacity_bytes);
          },
          [](const SearchResultLimitExceeded& e) {
            return fmt::format(
                "{} search without a finite k requires an estimated {} result bytes, exceeding "
                "VELKDB_SEARCH_MAX_RESULT_BYTES={}; provide k, raise the limit, or use a streaming result API",
                e.index_kind, e.estimated_bytes, e.limit_bytes);
          },
          [](const SearchDocumentLimitExceeded& e) {
            return fmt::format(
                "{} document contains {} UTF-8 bytes across its configured string fields, exceeding "
                "VELKDB_BM25_MAX_DOCUMENT_BYTES={}; raise both this limit and VELKDB_SEARCH_WORKSPACE_MAX_BYTES "
                "with matching process headroom",
                e.operation, e.document_bytes, e.limit_bytes);
          },
          [](const ManifestNotFound& e) { return fmt::format("manifest version {} not found", e.version); },
          [](const Fenced& e) {
            return fmt::format("writer fenced: local epoch {}, current epoch {}", e.mine, e.current);
          },
          [](const OrphanManifestBody& e) {
            return fmt::format(
                "orphan manifest body blocks claim: a body exists at version {} but the pointer never advanced to it",
                e.version);
          },
          [](const Corrupted& e) { return fmt::format("corrupted artefact at {}: {}", e.path, e.detail); },
          [](const Invariant& e) { return "invariant violation: " + e.message; },
          [](const CoreError& e) { return "core error: " + e.to_string(); },
      },
      payload_);
}

std::string StorageError::debug() const {
  auto q = [](std::string_view s) { return text::debug_quoted(s); };
  return std::visit(
      overloaded{
          [&](const ObjectStoreError& e) { return "ObjectStore(" + q(e.to_string()) + ")"; },
          [&](const PathError& e) { return "Path(" + q(e.to_string()) + ")"; },
          [&](const json::JsonError& e) { return "Json(" + q(e.to_string()) + ")"; },
          [&](const IoError& e) { return "Io(" + q(e.to_string()) + ")"; },
          [](const ManifestCommitCas& e) {
            return fmt::format("ManifestCommitCas {{ expected: {}, found: {} }}", e.expected, e.found);
          },
          [](const PointerResolveStale&) { return std::string("PointerResolveStale"); },
          [&](const Precondition& e) { return "Precondition(" + q(e.message) + ")"; },
          [](const Timeout&) { return std::string("Timeout"); },
          [&](const CacheCapacity& e) {
            return fmt::format("CacheCapacity {{ index_kind: {}, path: {}, required_bytes: {}, capacity_bytes: {} }}",
                               q(e.index_kind), q(e.path), e.required_bytes, e.capacity_bytes);
          },
          [&](const QueryWorkspaceExceeded& e) {
            return fmt::format("QueryWorkspaceExceeded {{ operation: {}, required_bytes: {}, capacity_bytes: {} }}",
                               q(e.operation), e.required_bytes, e.capacity_bytes);
          },
          [&](const SearchResultLimitExceeded& e) {
            return fmt::format("SearchResultLimitExceeded {{ index_kind: {}, estimated_bytes: {}, limit_bytes: {} }}",
                               q(e.index_kind), e.estimated_bytes, e.limit_bytes);
          },
          [&](const SearchDocumentLimitExceeded& e) {
            return fmt::format("SearchDocumentLimitExceeded {{ operation: {}, document_bytes: {}, limit_bytes: {} }}",
                               q(e.operation), e.document_bytes, e.limit_bytes);
          },
          [](const ManifestNotFound& e) { return fmt::format("ManifestNotFound({})", e.version); },
          [](const Fenced& e) { return fmt::format("Fenced {{ mine: {}, current: {} }}", e.mine, e.current); },
          [](const OrphanManifestBody& e) { return fmt::format("OrphanManifestBody {{ version: {} }}", e.version); },
          [&](const Corrupted& e) { return fmt::format("Corrupted {{ path: {}, detail: {} }}", q(e.path), q(e.detail)); },
          [&](const Invariant& e) { return "Invariant(" + q(e.message) + ")"; },
          [](const CoreError& e) { return "Core(" + e.debug() + ")"; },
      },
      payload_);
}

std::optional<std::string> StorageError::source() const {
  switch (kind()) {
    case Kind::ObjectStore: return std::get<ObjectStoreError>(payload_).to_string();
    case Kind::Path: return std::get<PathError>(payload_).to_string();
    case Kind::Json: return std::get<json::JsonError>(payload_).to_string();
    case Kind::Io: return std::get<IoError>(payload_).to_string();
    case Kind::Core: return std::get<CoreError>(payload_).to_string();
    default: return std::nullopt;
  }
}

}  // namespace velk
