#include "storage/wal/wal_entry.h"

#include <fmt/format.h>

#include <optional>

#include "core/result.h"

namespace velk {

using byte_codec::ByteReader;
using byte_codec::CodecError;
using byte_codec::CodecResult;

std::string record_codec_failure(std::string_view step, std::string_view message) {
  return fmt::format("{} {}: {}", kRecordCodecName, step, message);
}

namespace wal {

std::string uninitialized_string(std::size_t n) {
  // resize_and_overwrite would skip the zero fill, but libstdc++ 12 gets the
  // final size wrong with it; the fill is cheap next to the checksums.
  std::string s;
  s.resize(n);
  return s;
}

namespace {

void put_id(SpanWriter& w, const NodeId& id) {
  w.u64(16);
  w.raw(id.bytes().data(), 16);
}

CodecResult<NodeId> read_id(ByteReader& r) {
  const auto v = VELK_TRY(r.bytes_view());
  if (v.size() != 16) {
    return std::unexpected(CodecError::custom(
        fmt::format("UUID parsing failed: invalid length: expected 16 bytes, found {}", v.size())));
  }
  return NodeId::from_bytes(std::span<const std::uint8_t, 16>(v.data(), 16));
}

}  // namespace

void put_mem_key(SpanWriter& w, const MemKey& key) {
  if (const auto* n = key.if_node()) {
    w.u32(0);
    put_id(w, n->id);
    return;
  }
  const auto& e = key.as_edge();
  w.u32(1);
  w.u64(e.edge_type.size());
  w.raw(e.edge_type);
  put_id(w, e.src);
  put_id(w, e.dst);
}

namespace {

void put_wal_op(SpanWriter& w, std::optional<std::string_view> payload) {
  if (payload) {
    w.u32(0);
    w.u64(payload->size());
    w.raw(*payload);
    return;
  }
  w.u32(1);
}

}  // namespace

void put_wal_op(SpanWriter& w, const WalOp& op) {
  const auto* u = op.if_upsert();
  put_wal_op(w, u ? std::optional(u->view()) : std::nullopt);
}

void encode_entry_to(char* out, const MemKey& key, std::optional<std::string_view> payload, std::uint64_t lsn) {
  SpanWriter w(out);
  put_mem_key(w, key);
  put_wal_op(w, payload);
  w.u64(lsn);
  VELK_ASSERT(w.position() == out + entry_encoded_size(key, payload),
              "WalEntry size formula out of step with its encoder");
}

CodecResult<MemKeyView> read_mem_key_view(ByteReader& r) {
  MemKeyView k;
  const std::uint32_t tag = VELK_TRY(r.variant_tag(2));
  if (tag == 0) {
    k.id = VELK_TRY(read_id(r));
    return k;
  }
  k.is_edge = true;
  k.edge_type = VELK_TRY(r.str_view());
  k.id = VELK_TRY(read_id(r));
  k.dst = VELK_TRY(read_id(r));
  return k;
}

MemKey owned_key(const MemKeyView& k) {
  return k.is_edge ? MemKey::edge(std::string(k.edge_type), k.id, k.dst) : MemKey::node(k.id);
}

CodecResult<MemKey> read_mem_key(ByteReader& r) { return owned_key(VELK_TRY(read_mem_key_view(r))); }

namespace {

// The upsert's payload as it lies in the input; none for a tombstone.
CodecResult<std::optional<std::string_view>> read_op_view(ByteReader& r) {
  const std::uint32_t tag = VELK_TRY(r.variant_tag(2));
  if (tag == 1) return std::nullopt;
  // The length is checked against the bytes present.
  const auto v = VELK_TRY(r.bytes_view());
  return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}

}  // namespace

CodecResult<WalOp> read_wal_op(ByteReader& r) {
  const auto payload = VELK_TRY(read_op_view(r));
  return payload ? WalOp::upsert(*payload) : WalOp::tombstone();
}

}  // namespace wal

Bytes WalEntry::encode() const {
  std::string out = wal::uninitialized_string(encoded_size());
  encode_to(out.data());
  return Bytes(std::move(out));
}

void WalEntry::encode_to(char* out) const {
  const auto* u = op.if_upsert();
  wal::encode_entry_to(out, key, u ? std::optional(u->view()) : std::nullopt, lsn);
}

CodecResult<WalEntry> WalEntry::decode(std::span<const std::uint8_t> bytes) {
  const WalEntryView v = VELK_TRY(decode_view(bytes));
  WalEntry e;
  e.key = wal::owned_key(v.key);
  e.op = v.is_upsert ? WalOp::upsert(v.payload) : WalOp::tombstone();
  e.lsn = v.lsn;
  return e;
}

CodecResult<WalEntryView> WalEntry::decode_view(std::span<const std::uint8_t> bytes) {
  ByteReader r(bytes);
  WalEntryView v;
  v.key = VELK_TRY(wal::read_mem_key_view(r));
  const auto payload = VELK_TRY(wal::read_op_view(r));
  v.is_upsert = payload.has_value();
  if (payload) v.payload = *payload;
  v.lsn = VELK_TRY(r.u64());
  return v;
}

}  // namespace velk
