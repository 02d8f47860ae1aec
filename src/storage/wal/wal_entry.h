#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/byte_codec.h"
#include "storage/memtable/mem_key.h"
#include "storage/store/object_store.h"
#include "storage/record/write_record.h"

namespace velk {

// What a logged mutation does to its key. Upsert payloads are the record JSON
// of a node or edge, carried as opaque bytes shared with the staged overlay
// and the memtable; a null payload counts as empty.
class WalOp {
 public:
  struct Upsert {
    SharedBytes payload;
    std::string_view view() const { return payload.view(); }
    bool operator==(const Upsert& o) const { return view() == o.view(); }
  };
  struct Tombstone {
    bool operator==(const Tombstone&) const = default;
  };

  WalOp() : v_(Tombstone{}) {}
  WalOp(Upsert u) : v_(std::move(u)) {}     // NOLINT(google-explicit-constructor)
  WalOp(Tombstone t) : v_(t) {}             // NOLINT(google-explicit-constructor)
  static WalOp upsert(SharedBytes payload) { return WalOp(Upsert{std::move(payload)}); }
  static WalOp upsert(std::string_view payload) { return upsert(SharedBytes(payload)); }
  static WalOp tombstone() { return WalOp(Tombstone{}); }

  bool is_upsert() const { return v_.index() == 0; }
  bool is_tombstone() const { return v_.index() == 1; }
  // The upsert, null for a tombstone.
  const Upsert* if_upsert() const { return std::get_if<Upsert>(&v_); }
  // The upsert's payload (null for a tombstone).
  SharedBytes payload() const {
    const auto* u = if_upsert();
    return u ? u->payload : nullptr;
  }
  // Moves the upsert's payload out (null for a tombstone), leaving it null.
  SharedBytes take_payload() && {
    auto* u = std::get_if<Upsert>(&v_);
    return u ? std::move(u->payload) : nullptr;
  }
  // 12 + payload length, or 4.
  std::size_t encoded_size() const {
    const auto* u = if_upsert();
    return u ? 12 + u->view().size() : 4;
  }

  bool operator==(const WalOp&) const = default;

 private:
  std::variant<Upsert, Tombstone> v_;
};

namespace wal {

// A key as it lies in the encoded input: the edge type is a view into it.
struct MemKeyView {
  bool is_edge = false;
  std::string_view edge_type;
  NodeId id;  // the node, or the source of an edge
  NodeId dst;
};

}  // namespace wal

// An encoded WalEntry read without copying anything out of the input.
struct WalEntryView {
  wal::MemKeyView key;
  bool is_upsert = false;
  std::string_view payload;
  std::uint64_t lsn = 0;
};

namespace wal {

// An entry given by its parts (no payload for a tombstone): the same bytes
// as WalEntry's, without building one.
inline std::size_t entry_encoded_size(const MemKey& key, std::optional<std::string_view> payload) {
  return key.encoded_size() + (payload ? 12 + payload->size() : 4) + 8;
}
void encode_entry_to(char* out, const MemKey& key, std::optional<std::string_view> payload, std::uint64_t lsn);
// Where an upsert's payload starts within its encoded entry.
inline std::size_t entry_payload_offset(const MemKey& key) { return key.encoded_size() + 12; }

}  // namespace wal

// One staged mutation as the log stores it: key, op, lsn in that field order.
struct WalEntry {
  MemKey key;
  WalOp op;
  std::uint64_t lsn = 0;

  std::size_t encoded_size() const { return key.encoded_size() + op.encoded_size() + 8; }
  // Exactly encoded_size() bytes in one allocation. Cannot fail.
  Bytes encode() const;
  // Writes exactly encoded_size() bytes at `out`.
  void encode_to(char* out) const;
  // Reads from the start of `bytes`; bytes after the lsn are not examined.
  static byte_codec::CodecResult<WalEntry> decode(std::span<const std::uint8_t> bytes);
  static byte_codec::CodecResult<WalEntry> decode(std::string_view bytes) {
    return decode(byte_codec::ByteWriter::as_bytes(bytes));
  }
  // Decodes like `decode` but leaves the type and payload in `bytes`: replay
  // keeps neither a key nor a WalEntry per record.
  static byte_codec::CodecResult<WalEntryView> decode_view(std::span<const std::uint8_t> bytes);

  bool operator==(const WalEntry&) const = default;
};

// Failures of the binary record form are reported behind this name and the
// step, e.g. "record codec decode WalEntry: unexpected end of input: ...".
inline constexpr std::string_view kRecordCodecName = "record codec";
std::string record_codec_failure(std::string_view step, std::string_view message);

// Pieces of the binary record form shared by the log and the memtable snapshot.
namespace wal {

// Writes into a buffer already sized for everything it will receive.
class SpanWriter {
 public:
  explicit SpanWriter(char* at) : p_(at) {}
  void u8(std::uint8_t v) { *p_++ = static_cast<char>(v); }
  void u16(std::uint16_t v) { put(v); }
  void u32(std::uint32_t v) { put(v); }
  void u64(std::uint64_t v) { put(v); }
  void raw(const void* data, std::size_t n) {
    if (n != 0) std::memcpy(p_, data, n);
    p_ += n;
  }
  void raw(std::string_view s) { raw(s.data(), s.size()); }
  char* position() const { return p_; }

 private:
  template <class U>
  void put(U v) {
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    std::memcpy(p_, &v, sizeof(U));
    p_ += sizeof(U);
  }
  char* p_;
};

void put_mem_key(SpanWriter& w, const MemKey& key);
void put_wal_op(SpanWriter& w, const WalOp& op);
byte_codec::CodecResult<MemKey> read_mem_key(byte_codec::ByteReader& r);
byte_codec::CodecResult<MemKeyView> read_mem_key_view(byte_codec::ByteReader& r);
MemKey owned_key(const MemKeyView& k);
// Upsert payloads are copied out of the input into their own buffer.
byte_codec::CodecResult<WalOp> read_wal_op(byte_codec::ByteReader& r);

// A std::string of exactly `n` bytes for the caller to overwrite.
std::string uninitialized_string(std::size_t n);

}  // namespace wal
}  // namespace velk
