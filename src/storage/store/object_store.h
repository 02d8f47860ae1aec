#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/runtime/cancellation.h"
#include "storage/object_store_error.h"
#include "storage/store/object_store_path.h"

namespace velk {

template <class T>
using ObjectStoreResult = Result<T, ObjectStoreError>;

// A shared, immutable byte buffer. Copies share the bytes. They are a
// string's, or bytes some other owner keeps alive (a mapped file).
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::string s) : owner_(std::make_shared<const std::string>(std::move(s))) {}
  Bytes(const char* s) : Bytes(std::string(s)) {}
  explicit Bytes(std::shared_ptr<const std::string> s) : owner_(std::move(s)) {}
  // `size` bytes at `data`, kept alive by `owner`; none when `size` is 0.
  static Bytes lent(std::shared_ptr<const void> owner, const char* data, size_t size) {
    Bytes b;
    if (size == 0) return b;
    b.owner_ = std::move(owner);
    b.data_ = data;
    b.size_ = size;
    return b;
  }

  const char* data() const { return data_ ? data_ : owner_ ? string()->data() : nullptr; }
  size_t size() const { return data_ ? size_ : owner_ ? string()->size() : 0; }
  bool empty() const { return size() == 0; }
  std::string_view view() const { return {data(), size()}; }
  std::string to_string() const { return std::string(view()); }
  bool operator==(const Bytes& o) const { return view() == o.view(); }
  // The string holding the bytes; null when empty-constructed or lent.
  std::shared_ptr<const std::string> shared() const {
    return data_ ? nullptr : std::static_pointer_cast<const std::string>(owner_);
  }
  // What keeps the bytes alive (null when empty-constructed).
  const std::shared_ptr<const void>& owner() const { return owner_; }
  bool is_lent() const { return data_ != nullptr; }

 private:
  const std::string* string() const { return static_cast<const std::string*>(owner_.get()); }

  // A string while `data_` is null.
  std::shared_ptr<const void> owner_;
  const char* data_ = nullptr;
  size_t size_ = 0;
};

struct ObjectMeta {
  ObjectPath location;
  uint64_t size = 0;
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
  bool operator==(const ObjectMeta&) const = default;
};

enum class PutMode { Overwrite, Create, Update };

// The expected state of the object for an update-mode put; an absent field
// is not checked.
struct UpdateVersion {
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
};

struct PutOptions {
  PutMode mode = PutMode::Overwrite;
  UpdateVersion expected;
  // Checked at the store's I/O boundaries; null means never cancelled.
  const runtime::CancellationToken* cancel = nullptr;

  static PutOptions overwrite() { return {}; }
  static PutOptions create() { return {PutMode::Create, {}, nullptr}; }
  static PutOptions update(UpdateVersion v) { return {PutMode::Update, std::move(v), nullptr}; }
};

struct PutResult {
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
  bool operator==(const PutResult&) const = default;
};

// A byte range of a get.
struct GetRange {
  enum class Kind { Bounded, Offset, Suffix };
  Kind kind = Kind::Bounded;
  uint64_t a = 0;  // start (Bounded, Offset) or suffix length (Suffix)
  uint64_t b = 0;  // end, exclusive (Bounded)

  static GetRange bounded(uint64_t start, uint64_t end) { return {Kind::Bounded, start, end}; }
  static GetRange offset(uint64_t start) { return {Kind::Offset, start, 0}; }
  static GetRange suffix(uint64_t n) { return {Kind::Suffix, n, 0}; }

  // The absolute [start, end) within an object of `size` bytes, or an error
  // text when the range cannot be served.
  Result<std::pair<uint64_t, uint64_t>, std::string> resolve(uint64_t size) const;
  bool operator==(const GetRange&) const = default;
};

struct GetOptions {
  std::optional<GetRange> range;
  bool head = false;
  std::optional<std::string> if_match;       // e_tag must equal
  std::optional<std::string> if_none_match;  // e_tag must differ
  std::optional<std::string> version;        // serve only this version
  // The store may lend bytes it maps read-only instead of copying them: for
  // readers of immutable objects only, as a file changed in place under a
  // mapping is not an error but a fault.
  bool may_map = false;
  // With `may_map`: a mapping or nothing (a precondition error), its pages
  // faulted in as they are read. For a reader that keeps a whole object
  // mapped and touches a few of its pages.
  bool map_lazily = false;
};

struct GetResult {
  ObjectMeta meta;
  uint64_t range_start = 0;
  uint64_t range_end = 0;
  Bytes payload;  // empty for HEAD
};

struct ListResult {
  std::vector<ObjectPath> common_prefixes;
  std::vector<ObjectMeta> objects;
};

// An open multipart upload. Parts are numbered from 0 and may be put from
// several threads at once; completion joins them in number order.
class MultipartUpload {
 public:
  virtual ~MultipartUpload() = default;
  virtual ObjectStoreResult<void> put_part(uint64_t part_number, Bytes data) = 0;
  virtual ObjectStoreResult<PutResult> complete() = 0;
  virtual ObjectStoreResult<void> abort() = 0;
  virtual std::string debug() const = 0;
};

// The object-store client interface. Every back end is safe for concurrent
// use. Listings return entries in ascending path order.
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  virtual ObjectStoreResult<PutResult> put_opts(const ObjectPath& path, Bytes payload, const PutOptions& opts) = 0;
  virtual ObjectStoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) = 0;
  virtual ObjectStoreResult<GetResult> get_opts(const ObjectPath& path, const GetOptions& opts) = 0;
  virtual ObjectStoreResult<void> delete_object(const ObjectPath& path) = 0;
  // Every object under `prefix` (whole parts), recursively. An item may be an
  // error; the listing goes on after it where the back end can.
  virtual std::vector<ObjectStoreResult<ObjectMeta>> list(const ObjectPath& prefix) = 0;
  // Objects and common prefixes directly under `prefix`.
  virtual ObjectStoreResult<ListResult> list_with_delimiter(const ObjectPath& prefix) = 0;
  virtual ObjectStoreResult<void> copy(const ObjectPath& from, const ObjectPath& to) = 0;
  virtual ObjectStoreResult<void> copy_if_not_exists(const ObjectPath& from, const ObjectPath& to) = 0;

  // Generic methods that back ends may serve better.
  virtual ObjectStoreResult<void> rename(const ObjectPath& from, const ObjectPath& to);
  virtual ObjectStoreResult<void> rename_if_not_exists(const ObjectPath& from, const ObjectPath& to);
  virtual ObjectStoreResult<std::vector<Bytes>> get_ranges(const ObjectPath& path, const std::vector<GetRange>& ranges);
  // Entries of list() whose path sorts strictly after `offset`, bytewise.
  virtual std::vector<ObjectStoreResult<ObjectMeta>> list_with_offset(const ObjectPath& prefix,
                                                                      const ObjectPath& offset);
  // Deletes each path; one result per path, in order.
  virtual std::vector<ObjectStoreResult<ObjectPath>> delete_many(const std::vector<ObjectPath>& paths);

  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;

  // True when every call completes inside this process, so a failed put has
  // not happened and never will. Wrappers forward their inner store's answer.
  virtual bool completes_in_process() const { return false; }

  // True when a whole-object get hands back the bytes the store itself
  // holds, without a copy. Range readers then read windows of the object
  // rather than keep copies of its pages. Wrappers answer false: what they
  // count or inject must be met by the page reads.
  virtual bool shares_whole_objects() const { return false; }

  // Conveniences over the operations above.
  ObjectStoreResult<PutResult> put(const ObjectPath& path, Bytes payload) {
    return put_opts(path, std::move(payload), PutOptions::overwrite());
  }
  ObjectStoreResult<GetResult> get(const ObjectPath& path) { return get_opts(path, {}); }
  ObjectStoreResult<Bytes> get_range(const ObjectPath& path, GetRange range);
  ObjectStoreResult<ObjectMeta> head(const ObjectPath& path);
  // list() gathered, failing with the first error item.
  ObjectStoreResult<std::vector<ObjectMeta>> list_all(const ObjectPath& prefix);
};

// Splits a sorted recursive listing under `prefix` into the objects directly
// under it and the common prefixes of deeper ones.
ListResult group_by_delimiter(const ObjectPath& prefix, const std::vector<ObjectMeta>& sorted_objects);

// The "CAS failed" source text of a failed update-mode put.
std::string cas_failed_message(const UpdateVersion& expected, const std::optional<std::string>& found_e_tag,
                               const std::optional<std::string>& found_version);

// Debug form of an optional text: None, or Some("...") with escapes.
std::string debug_optional(const std::optional<std::string>& v);

}  // namespace velk
