#include "storage/search/text_v4_spools.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>

#include "core/runtime/runtime.h"
#include "storage/search/spool_io.h"

namespace velk::text_v4 {

namespace {

StorageError inv(std::string_view m) { return StorageError::invariant(m); }

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

constexpr size_t kReadPiece = size_t{64} << 10;

// Text and byte-string values carry their payload on the heap.
uint64_t value_heap_bytes(const NativeFilterValue& v) {
  if (const auto* s = std::get_if<std::string>(&v.payload())) return s->size();
  if (const auto* b = std::get_if<std::vector<uint8_t>>(&v.payload())) return b->size();
  return 0;
}

}  // namespace

StorageResult<TermSpool> TermSpool::create(const std::optional<std::filesystem::path>& dir, uint64_t record_limit) {
  TermSpool spool(VELK_TRY(search::create_spool_file(dir)), record_limit);
  spool.sink_ = std::make_unique<FileSink>(spool.file_.fd(), 0);
  return spool;
}

StorageResult<void> TermSpool::append(const TextV4TermEntry& entry) {
  if (last_term_ && entry.term <= *last_term_) return std::unexpected(inv("text v4 term spool is not strictly sorted"));
  byte_codec::ByteWriter payload;
  entry.encode(payload);
  if (payload.size() > limit_) {
    return std::unexpected(StorageError::precondition(
        fmt::format("one text v4 term entry requires {} bytes, above the per-record budget", payload.size())));
  }
  byte_codec::ByteWriter frame(8);
  frame.u32(static_cast<uint32_t>(payload.size()));
  frame.u32(checksum::crc32(payload.view()));
  VELK_TRY(sink_->write(std::string_view(reinterpret_cast<const char*>(frame.data().data()), 8)));
  VELK_TRY(sink_->write(std::string_view(reinterpret_cast<const char*>(payload.data().data()), payload.size())));
  last_term_ = entry.term;
  ++count_;
  return {};
}

StorageResult<void> TermSpool::rewind() {
  VELK_TRY(sink_->flush());
  VELK_TRY(search::seek_to(file_.fd(), 0));
  read_ = 0;
  last_term_.reset();
  in_.clear();
  in_at_ = 0;
  consumed_ = 0;
  return {};
}

StorageResult<void> TermSpool::fill(size_t n) {
  if (in_.size() - in_at_ >= n) return {};
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_at_));
  in_at_ = 0;
  const size_t have = in_.size();
  const size_t want = std::max(n, kReadPiece);
  in_.resize(want);
  size_t got = have;
  while (got < n) {
    const ssize_t r = ::read(file_.fd(), in_.data() + got, want - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      in_.resize(got);
      return std::unexpected(StorageError(IoError::from_errno(errno)));
    }
    if (r == 0) {
      in_.resize(got);
      return std::unexpected(StorageError(IoError::other("failed to fill whole buffer")));
    }
    got += static_cast<size_t>(r);
  }
  in_.resize(got);
  return {};
}

StorageResult<std::optional<TextV4TermEntry>> TermSpool::next() {
  using R = std::optional<TextV4TermEntry>;
  if (read_ == count_) {
    if (consumed_ != sink_->position()) return std::unexpected(inv("text v4 term spool has trailing bytes"));
    return R();
  }
  VELK_TRY(fill(8));
  const uint32_t len = byte_codec::load_u32_le(in_.data() + in_at_);
  const uint32_t crc = byte_codec::load_u32_le(in_.data() + in_at_ + 4);
  if (len == 0 || len > limit_) return std::unexpected(inv("text v4 term spool record length is invalid"));
  VELK_TRY(fill(size_t{8} + len));
  const std::span<const uint8_t> payload(in_.data() + in_at_ + 8, len);
  in_at_ += size_t{8} + len;
  consumed_ += uint64_t{8} + len;
  if (checksum::crc32(payload) != crc) return std::unexpected(inv("text v4 term spool checksum mismatch"));
  byte_codec::ByteReader r(payload);
  auto entry = TextV4TermEntry::decode(r);
  if (entry && !r.at_end()) {
    entry = std::unexpected(byte_codec::CodecError::custom("Slice had bytes remaining after deserialization"));
  }
  if (!entry) return std::unexpected(inv(fmt::format("term spool entry decode failed: {}", entry.error().message())));
  if (last_term_ && entry->term <= *last_term_) return std::unexpected(inv("text v4 term spool is not strictly sorted"));
  last_term_ = entry->term;
  last_entry_bytes_ = len;
  ++read_;
  return R(std::move(*entry));
}

StorageResult<DictionaryBlocksWritten> write_dictionary_blocks(ObjectSink& sink, TermSpool& spool,
                                                               uint32_t terms_per_block, int level,
                                                               uint64_t record_limit, uint64_t resident_budget,
                                                               runtime::Runtime* pool, uint64_t queue_bytes) {
  VELK_TRY(spool.rewind());
  DictionaryBlocksWritten out;
  std::vector<TextV4TermEntry> block;
  uint64_t estimate = 8;
  // With a pool, closed blocks wait raw (at most half the queue) and are
  // compressed side by side, then written in block order: each block is
  // compressed alone, so the bytes are the serial writer's.
  struct Queued {
    std::string raw;
    size_t index = 0;
  };
  std::vector<Queued> queue;
  uint64_t queued_raw = 0;
  auto drain = [&]() -> StorageResult<void> {
    if (queue.empty()) return {};
    std::vector<std::optional<StorageResult<std::pair<std::string, TextV4BlockRef>>>> done(queue.size());
    if (pool && queue.size() > 1) {
      const size_t lanes = std::max<size_t>(1, pool->worker_count());
      const size_t slice = std::max<size_t>(4, (queue.size() + lanes - 1) / lanes);
      runtime::TaskGroup group(*pool, lanes, true);
      for (size_t lo = 0; lo < queue.size(); lo += slice) {
        const size_t hi = std::min(queue.size(), lo + slice);
        group.spawn([&queue, &done, level, lo, hi] {
          for (size_t i = lo; i < hi; ++i) done[i].emplace(compress_block(queue[i].raw, level, 0));
        });
      }
    }
    // The first error in block order, as block by block; a block a
    // stopping pool dropped is compressed here.
    for (size_t i = 0; i < queue.size(); ++i) {
      if (!done[i]) done[i].emplace(compress_block(queue[i].raw, level, 0));
      auto& compressed = *done[i];
      if (!compressed) return std::unexpected(std::move(compressed.error()));
      auto& [stored, ref] = *compressed;
      ref.offset = sink.position();
      VELK_TRY(sink.write(stored));
      out.blocks[queue[i].index].block = ref;
    }
    queue.clear();
    queued_raw = 0;
    return {};
  };
  auto close = [&]() -> StorageResult<void> {
    if (block.empty()) return {};
    std::string raw = encode_dictionary_block(block);
    if (raw.size() > record_limit) {
      VELK_TRY(drain());
      return std::unexpected(StorageError::precondition("text v4 dictionary block exceeds configured workspace"));
    }
    out.largest_raw_block = std::max<uint64_t>(out.largest_raw_block, raw.size());
    TextV4DictionaryBlockRef d;
    d.first_term = block.front().term;
    d.last_term = block.back().term;
    d.term_count = static_cast<uint32_t>(block.size());
    out.resident_bytes = byte_codec::saturating_add(
        out.resident_bytes, byte_codec::saturating_add(88, d.first_term.size() + d.last_term.size()));
    const bool over = out.resident_bytes > resident_budget;
    if (pool) {
      if (!queue.empty() && queued_raw + raw.size() > queue_bytes / 2) VELK_TRY(drain());
      queued_raw += raw.size();
      out.queue_peak = std::max(out.queue_peak, queued_raw);
      queue.push_back(Queued{std::move(raw), out.blocks.size()});
      out.blocks.push_back(std::move(d));
      // The block is written before its budget fails, as block by block.
      if (over) VELK_TRY(drain());
    } else {
      d.block = VELK_TRY(write_block(sink, raw, level));
      out.blocks.push_back(std::move(d));
    }
    if (over) {
      return std::unexpected(
          StorageError::precondition("text v4 sparse dictionary metadata exceeds configured resident budget"));
    }
    block.clear();
    estimate = 8;
    return {};
  };
  while (auto entry = VELK_TRY(spool.next())) {
    // The spool holds each entry as it encodes.
    const uint64_t cost = spool.last_entry_bytes() + 64;
    if (!block.empty() && (block.size() >= terms_per_block || estimate + cost > record_limit)) VELK_TRY(close());
    estimate += cost;
    block.push_back(std::move(*entry));
  }
  VELK_TRY(close());
  VELK_TRY(drain());
  return out;
}

StorageResult<FilterSpool> FilterSpool::create(const std::optional<std::filesystem::path>& dir, uint64_t n,
                                               uint64_t record_limit, uint64_t resident_budget) {
  return FilterSpool(VELK_TRY(search::create_spool_file(dir)), n, record_limit, resident_budget);
}

StorageResult<void> FilterSpool::add(std::string_view property, const NativeFilterValue& value, uint64_t ordinal) {
  if (open_ && (open_->property != property || NativeFilterValue::compare(open_->value, value) != 0)) {
    VELK_TRY(close_open());
  }
  if (!open_) {
    open_.emplace(Open{std::string(property), value, false, std::string(), 0, 0});
  }
  Open& o = *open_;
  if (ordinal >= n_) return std::unexpected(inv("text v4 filter ordinal leaves document table"));
  if (o.cardinality > 0 && ordinal <= o.last) return std::unexpected(inv("text v4 sparse filter ordinals are duplicated"));
  const uint64_t dense_len = bitmap_bytes(n_);
  if (!o.dense) {
    std::string v;
    append_varint(v, o.cardinality == 0 ? ordinal : ordinal - o.last);
    if (o.bytes.size() + v.size() < dense_len && o.bytes.size() + v.size() <= limit_) {
      o.bytes += v;
    } else if (dense_len <= limit_) {
      // Replay the sparse ordinals into a bitmap; it stays dense from here.
      std::string bitmap(dense_len, '\0');
      auto decoded = VELK_TRY(decode_filter_posting(o.bytes, o.cardinality, search::FilterPostingEncoding::Sparse, n_));
      for (uint64_t x : decoded.ordinals) bitmap[x / 8] = static_cast<char>(bitmap[x / 8] | (1 << (x % 8)));
      // Both forms are held while the bitmap is filled.
      largest_ = std::max<uint64_t>(largest_, byte_codec::saturating_add(o.bytes.size(), dense_len));
      o.bytes = std::move(bitmap);
      o.dense = true;
    } else {
      return std::unexpected(StorageError::precondition(
          fmt::format("one text v4 filter posting exceeds the {}-byte block workspace", limit_)));
    }
  }
  if (o.dense) o.bytes[ordinal / 8] = static_cast<char>(o.bytes[ordinal / 8] | (1 << (ordinal % 8)));
  if (o.cardinality == UINT64_MAX) return std::unexpected(inv("text v4 filter cardinality overflows"));
  ++o.cardinality;
  o.last = ordinal;
  largest_ = std::max<uint64_t>(largest_, o.bytes.size());
  return {};
}

StorageResult<void> FilterSpool::close_open() {
  if (!open_) return {};
  Open o = std::move(*open_);
  open_.reset();
  const uint64_t offset = length_;
  VELK_TRY(search::write_all(file_.fd(), bytes_of(o.bytes)));
  length_ += o.bytes.size();
  const uint64_t charge = 88 + o.property.size() + value_heap_bytes(o.value);
  directory_resident_ = byte_codec::saturating_add(directory_resident_, charge);
  if (directory_resident_ > resident_budget_) {
    return std::unexpected(StorageError::precondition("text v4 filter directory exceeds configured resident budget"));
  }
  records_.push_back({std::move(o.property), std::move(o.value), o.cardinality, offset,
                      static_cast<uint32_t>(o.bytes.size()), checksum::crc32(o.bytes), o.dense});
  return {};
}

StorageResult<void> FilterSpool::finish() { return close_open(); }

StorageResult<std::vector<TextV4FilterProperty>> FilterSpool::write(ObjectSink& sink,
                                                                    std::span<const std::string> advertised,
                                                                    uint64_t distinct_value_cap, int level) {
  VELK_TRY(close_open());
  std::sort(records_.begin(), records_.end(), [](const Record& a, const Record& b) {
    if (a.property != b.property) return a.property < b.property;
    return NativeFilterValue::less(a.value, b.value);
  });
  std::vector<TextV4FilterProperty> out;
  auto charge_output = [&](uint64_t bytes) -> StorageResult<void> {
    output_resident_ = byte_codec::saturating_add(output_resident_, bytes);
    if (output_resident_ > resident_budget_) {
      return std::unexpected(
          StorageError::precondition("text v4 filter output directory exceeds configured resident budget"));
    }
    return {};
  };
  for (const auto& name : advertised) {
    auto first = std::lower_bound(records_.begin(), records_.end(), name,
                                  [](const Record& r, const std::string& n) { return r.property < n; });
    auto last = first;
    while (last != records_.end() && last->property == name) ++last;
    if (static_cast<uint64_t>(last - first) > distinct_value_cap) continue;
    TextV4FilterProperty prop;
    prop.name = name;
    prop.document_count = n_;
    for (auto it = first; it != last; ++it) {
      std::string bytes(it->length, '\0');
      VELK_TRY(search::pread_exact(file_.fd(), it->offset, {reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()}));
      if (checksum::crc32(bytes) != it->crc) return std::unexpected(inv("text v4 filter spool checksum mismatch"));
      search::FilterValueRef v{it->value, it->cardinality,
                               it->dense ? search::FilterPostingEncoding::Dense : search::FilterPostingEncoding::Sparse,
                               VELK_TRY(write_block(sink, bytes, level))};
      largest_block_ = std::max<uint64_t>(largest_block_, bytes.size());
      VELK_TRY(charge_output(80 + value_heap_bytes(it->value)));
      prop.values.push_back(std::move(v));
    }
    VELK_TRY(charge_output(56 + name.size()));
    out.push_back(std::move(prop));
  }
  return out;
}

}  // namespace velk::text_v4
