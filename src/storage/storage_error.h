#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/core_error.h"
#include "core/json_error.h"
#include "core/result.h"
#include "storage/object_store_error.h"

namespace velk {

// The error of every storage operation. Its display text is what users see,
// so every template below is part of the external interface.
class StorageError {
 public:
  struct ManifestCommitCas { uint64_t expected; uint64_t found; bool operator==(const ManifestCommitCas&) const = default; };
  struct PointerResolveStale { bool operator==(const PointerResolveStale&) const = default; };
  struct Precondition {
    std::string message;
    // Callers that must recognise a lost WAL-segment race test this, never the text.
    bool wal_segment_taken = false;
    bool operator==(const Precondition&) const = default;
  };
  struct Timeout { bool operator==(const Timeout&) const = default; };
  struct CacheCapacity {
    const char* index_kind;
    std::string path;
    uint64_t required_bytes;
    uint64_t capacity_bytes;
    bool operator==(const CacheCapacity&) const = default;
  };
  struct QueryWorkspaceExceeded {
    const char* operation;
    uint64_t required_bytes;
    uint64_t capacity_bytes;
    bool operator==(const QueryWorkspaceExceeded&) const = default;
  };
  struct SearchResultLimitExceeded {
    const char* index_kind;
    uint64_t estimated_bytes;
    uint64_t limit_bytes;
    bool operator==(const SearchResultLimitExceeded&) const = default;
  };
  struct SearchDocumentLimitExceeded {
    const char* operation;
    uint64_t document_bytes;
    uint64_t limit_bytes;
    bool operator==(const SearchDocumentLimitExceeded&) const = default;
  };
  struct ManifestNotFound { uint64_t version; bool operator==(const ManifestNotFound&) const = default; };
  struct Fenced { uint64_t mine; uint64_t current; bool operator==(const Fenced&) const = default; };
  struct OrphanManifestBody { uint64_t version; bool operator==(const OrphanManifestBody&) const = default; };
  struct Corrupted { std::string path; std::string detail; bool operator==(const Corrupted&) const = default; };
  struct Invariant { std::string message; bool operator==(const Invariant&) const = default; };

  // Alternatives in declaration order; `Kind` follows the same order.
  using Payload = std::variant<ObjectStoreError, PathError, json::JsonError, IoError, ManifestCommitCas,
                               PointerResolveStale, Precondition, Timeout, CacheCapacity, QueryWorkspaceExceeded,
                               SearchResultLimitExceeded, SearchDocumentLimitExceeded, ManifestNotFound, Fenced,
                               OrphanManifestBody, Corrupted, Invariant, CoreError>;
  enum class Kind {
    ObjectStore, Path, Json, Io, ManifestCommitCas, PointerResolveStale, Precondition, Timeout, CacheCapacity,
    QueryWorkspaceExceeded, SearchResultLimitExceeded, SearchDocumentLimitExceeded, ManifestNotFound, Fenced,
    OrphanManifestBody, Corrupted, Invariant, Core,
  };

  // Wrapped errors convert implicitly so VELK_TRY propagates them.
  StorageError(ObjectStoreError e) : payload_(std::move(e)) {}
  StorageError(PathError e) : payload_(std::move(e)) {}
  StorageError(json::JsonError e) : payload_(std::move(e)) {}
  StorageError(IoError e) : payload_(std::move(e)) {}
  StorageError(CoreError e) : payload_(std::move(e)) {}
  template <class P>
    requires(!std::is_same_v<std::decay_t<P>, StorageError> && std::is_constructible_v<Payload, P>)
  explicit StorageError(P&& p) : payload_(std::forward<P>(p)) {}

  static StorageError invariant(std::string_view message) { return StorageError(Invariant{std::string(message)}); }
  static StorageError precondition(std::string_view message) { return StorageError(Precondition{std::string(message)}); }
  static StorageError corrupted(std::string_view path, std::string_view detail) {
    return StorageError(Corrupted{std::string(path), std::string(detail)});
  }
  static StorageError timeout() { return StorageError(Timeout{}); }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&payload_); }

  // The object-store error kind when this wraps one.
  bool is_object_store(ObjectStoreError::Kind k) const {
    auto* e = get_if<ObjectStoreError>();
    return e && e->kind == k;
  }
  bool is_not_found() const { return is_object_store(ObjectStoreError::Kind::NotFound); }
  bool is_already_exists() const { return is_object_store(ObjectStoreError::Kind::AlreadyExists); }

  std::string to_string() const;
  // Derived rendering: variant name, then the payload in parentheses or its
  // named fields in braces.
  std::string debug() const;
  // Display text of the wrapped error for the wrapping variants.
  std::optional<std::string> source() const;

  bool operator==(const StorageError&) const = default;

 private:
  Payload payload_;
};

template <class T>
using StorageResult = Result<T, StorageError>;

}  // namespace velk
