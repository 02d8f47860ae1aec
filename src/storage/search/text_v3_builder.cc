#include "storage/search/text_v3_builder.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

#include <fmt/format.h>

#include "core/byte_codec.h"
#include "core/checksum.h"
#include "core/runtime/runtime.h"
#include "core/text.h"
#include "storage/record/value.h"
#include "storage/search/index_build_config.h"
#include "storage/search/spool_io.h"
#include "storage/search/text_v3_assembler.h"
#include "storage/search/text_v3_format.h"
#include "storage/text/tokenize.h"

namespace velk::text_v3 {

namespace {

constexpr uint64_t kOccurrenceCharge = 40;

StorageError inv(std::string_view m) { return StorageError::invariant(m); }
StorageError pre(std::string_view m) { return StorageError::precondition(m); }

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

bool mul_add(uint64_t a, uint64_t b, uint64_t c, uint64_t& out) {
  uint64_t m;
  return !__builtin_mul_overflow(a, b, &m) && !__builtin_add_overflow(m, c, &out);
}

// Tokens of `text` without building them: a non-CJK segment is one token,
// a CJK segment of n >= 2 characters n - 1.
uint64_t count_tokens(std::string_view text) {
  std::u32string run;
  uint64_t n = 0;
  text::for_each_segment(text, run, [&](std::u32string_view seg, bool cjk) {
    n += (cjk && seg.size() >= 2) ? seg.size() - 1 : 1;
  });
  return n;
}

}  // namespace

StorageResult<void> OccurrenceBuffer::add_spool_bytes(uint64_t n) {
  if (spool_bytes_ > UINT64_MAX - n) return std::unexpected(inv("text spool byte counter overflows u64"));
  spool_bytes_ += n;
  return {};
}

StorageResult<void> OccurrenceBuffer::push(std::string_view term, uint32_t ordinal, uint32_t document_length,
                                           uint64_t& position) {
  if (position > UINT32_MAX) return std::unexpected(inv("text v3 token position exceeds u32"));
  const uint64_t need = term.size() + kOccurrenceCharge;
  if (budget_ < need) {
    return std::unexpected(pre(fmt::format(
        "one text occurrence requires {} logical bytes, exceeding VELKDB_INDEX_BUILD_MEMORY_BYTES={}", need, budget_)));
  }
  const auto overflow = [] { return std::unexpected(inv("text occurrence buffer accounting overflows")); };
  const bool full = entries_.size() == capacity_;
  uint64_t projected = 0;
  if (!mul_add(capacity_ + (full ? 1 : 0), kOccurrenceCharge, string_bytes_, projected) ||
      __builtin_add_overflow(projected, term.size(), &projected)) {
    return overflow();
  }
  if (budget_ < projected) VELK_TRY(spill());
  if (entries_.size() == capacity_) ++capacity_;
  if (entries_.capacity() == entries_.size()) {
    // Geometric storage growth, never past what the budget can account.
    entries_.reserve(std::min<uint64_t>(std::max<size_t>(16, entries_.size() * 2), budget_ / kOccurrenceCharge + 1));
  }
  string_bytes_ += term.size();
  entries_.push_back(Entry{arena_.size(), static_cast<uint32_t>(term.size()), ordinal, static_cast<uint32_t>(position),
                           document_length});
  arena_ += term;
  uint64_t accounted = 0;
  if (!mul_add(capacity_, kOccurrenceCharge, string_bytes_, accounted)) return overflow();
  if (accounted > budget_) {
    return std::unexpected(inv("text occurrence Vec capacity exceeded its configured logical memory budget"));
  }
  accounted_ = accounted;
  peak_ = std::max(peak_, accounted);
  ++position;
  return {};
}

StorageResult<void> OccurrenceBuffer::spill() {
  if (entries_.empty()) return {};
  const auto less = [&](const Entry& a, const Entry& b) {
    if (int c = term_of(a).compare(term_of(b)); c != 0) return c < 0;
    if (a.ordinal != b.ordinal) return a.ordinal < b.ordinal;
    if (a.position != b.position) return a.position < b.position;
    return a.document_length < b.document_length;
  };
  std::sort(entries_.begin(), entries_.end(), less);
  for (size_t i = 1; i < entries_.size(); ++i) {
    const Entry& a = entries_[i - 1];
    const Entry& b = entries_[i];
    if (a.ordinal == b.ordinal && a.position == b.position && term_of(a) == term_of(b)) {
      return std::unexpected(inv("text tokenizer emitted a duplicate term/doc/position occurrence"));
    }
  }
  auto writer = VELK_TRY(create_occurrence_run(spool_dir_));
  Occurrence o;
  for (const Entry& e : entries_) {
    o.term.assign(term_of(e));
    o.ordinal = e.ordinal;
    o.position = e.position;
    o.document_length = e.document_length;
    VELK_TRY(write_occurrence_record(writer, o));
  }
  // The storage is kept for the next fill; the accounting starts over.
  entries_.clear();
  arena_.clear();
  capacity_ = 0;
  string_bytes_ = 0;
  accounted_ = 0;
  auto run = VELK_TRY(finish_occurrence_run(writer));
  ++runs_;
  VELK_TRY(add_spool_bytes(run.length));
  for (size_t j = 0;; ++j) {
    if (j == slots_.size()) slots_.emplace_back();
    if (!slots_[j]) {
      slots_[j] = std::move(run);
      return {};
    }
    OccurrenceRun carried = std::move(*slots_[j]);
    slots_[j].reset();
    run = VELK_TRY(merge_occurrence_runs(std::move(carried), std::move(run), spool_dir_, budget_));
    ++merges_;
    VELK_TRY(add_spool_bytes(run.length));
  }
}

StorageResult<std::optional<OccurrenceRun>> OccurrenceBuffer::fold() {
  std::optional<OccurrenceRun> acc;
  for (auto& slot : slots_) {
    if (!slot) continue;
    OccurrenceRun run = std::move(*slot);
    slot.reset();
    if (!acc) {
      acc = std::move(run);
      continue;
    }
    acc = VELK_TRY(merge_occurrence_runs(std::move(*acc), std::move(run), spool_dir_, budget_));
    ++merges_;
    VELK_TRY(add_spool_bytes(acc->length));
  }
  return acc;
}

std::vector<bool> OccurrenceBuffer::slots() const {
  std::vector<bool> out;
  for (const auto& s : slots_) out.push_back(s.has_value());
  return out;
}

struct TextV3ExternalBuilder::State {
  std::string label;
  std::vector<std::string> properties;
  std::optional<uint32_t> label_id;
  uint64_t budget = 0;
  std::optional<std::filesystem::path> spool_dir;
  std::unique_ptr<ObjectFile> output;
  OccurrenceBuffer buffer;
  uint32_t documents = 0;
  uint64_t total_tokens = 0;
  std::optional<NodeId> min_id;
  std::optional<NodeId> max_id;
  bool poisoned = false;

  State(uint64_t b, std::optional<std::filesystem::path> dir) : budget(b), spool_dir(dir), buffer(b, std::move(dir)) {}
  StorageResult<void> index(const NodeId& id, std::string_view text);
};

TextV3ExternalBuilder::TextV3ExternalBuilder(std::unique_ptr<State> s) : s_(std::move(s)) {}
TextV3ExternalBuilder::TextV3ExternalBuilder(TextV3ExternalBuilder&&) noexcept = default;
TextV3ExternalBuilder& TextV3ExternalBuilder::operator=(TextV3ExternalBuilder&&) noexcept = default;
TextV3ExternalBuilder::~TextV3ExternalBuilder() = default;

uint32_t TextV3ExternalBuilder::document_count() const { return s_->documents; }
bool TextV3ExternalBuilder::poisoned() const { return s_->poisoned; }
const OccurrenceBuffer& TextV3ExternalBuilder::occurrences() const { return s_->buffer; }

StorageResult<TextV3ExternalBuilder> TextV3ExternalBuilder::create(const TextIndexDescriptor& index,
                                                                   const LabelDict& labels, uint64_t memory_budget,
                                                                   const EnvLookup& lookup_in) {
  const EnvLookup lookup = lookup_in ? lookup_in : EnvLookup([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  });
  // Validated so that a bad setting fails every build alike; the budget
  // itself is the caller's share.
  VELK_TRY(search::trimmed_build_memory_bytes(lookup));
  std::optional<std::filesystem::path> dir;
  for (const char* name : {"VELKDB_INDEX_BUILD_SPOOL_DIR", "VELKDB_COMPACTION_SPOOL_DIR", "VELKDB_SPOOL_DIR"}) {
    if (auto v = lookup(name); v && !v->empty()) {
      dir = std::filesystem::path(*v);
      if (auto e = search::text_compaction_spool_dir_error(*dir)) return std::unexpected(std::move(*e));
      break;
    }
  }
  if (memory_budget == 0) return std::unexpected(pre("text external build memory budget must be greater than zero"));
  auto s = std::make_unique<State>(memory_budget, dir);
  s->label = index.label;
  s->properties = index.properties;
  if (auto it = labels.ids().find(index.label); it != labels.ids().end()) s->label_id = it->second;
  auto file = VELK_TRY(search::create_spool_file(dir));
  s->output = std::make_unique<ObjectFile>(std::move(file), 0);
  VELK_TRY(s->output->write(kMagic));
  return TextV3ExternalBuilder(std::move(s));
}

StorageResult<void> TextV3ExternalBuilder::push(const NodeId& node_id, std::span<const uint32_t> label_ids,
                                                const PropertyMap& properties, std::string_view label_text) {
  State& s = *s_;
  const bool member = label_ids.empty()
                          ? label_text == s.label
                          : s.label_id && std::find(label_ids.begin(), label_ids.end(), *s.label_id) != label_ids.end();
  if (!member) return {};
  std::string text;
  bool any = false;
  for (const auto& name : s.properties) {
    const Value* v = properties.get(name);
    const std::string* str = v ? v->as_str() : nullptr;
    if (!str) continue;
    if (any) text.push_back(' ');
    text += *str;
    any = true;
  }
  if (!any) return {};
  if (s.poisoned) return std::unexpected(pre("text external builder is poisoned by an earlier push failure"));
  auto r = s.index(node_id, text);
  if (!r) s.poisoned = true;
  return r;
}

StorageResult<void> TextV3ExternalBuilder::State::index(const NodeId& id, std::string_view text) {
  if (max_id && !(*max_id < id)) return std::unexpected(pre("text external builder requires strictly ascending NodeIds"));
  if (documents == UINT32_MAX) return std::unexpected(inv("text v3 document count exceeds u32"));
  const uint32_t ordinal = documents;
  const uint64_t count = count_tokens(text);
  if (count > UINT32_MAX) return std::unexpected(inv("text v3 document token count exceeds u32"));
  if (total_tokens > UINT64_MAX - count) return std::unexpected(inv("text v3 total token count overflows u64"));
  byte_codec::ByteWriter rec(kDocumentEntryLen);
  rec.raw(std::span<const uint8_t>(id.bytes()));
  rec.u32(static_cast<uint32_t>(count));
  VELK_TRY(output->write(std::string_view(reinterpret_cast<const char*>(rec.data().data()), rec.size())));

  uint64_t position = 0;
  std::optional<StorageError> failed;
  std::u32string run;
  std::string scratch;
  text::for_each_segment(text, run, [&](std::u32string_view seg, bool cjk) {
    if (failed) return;
    text::scan_segment_tokens(seg, cjk, scratch, [&](std::string_view token) {
      if (failed) return;
      if (auto r = buffer.push(token, ordinal, static_cast<uint32_t>(count), position); !r) failed = r.error();
    });
  });
  if (failed) return std::unexpected(std::move(*failed));
  if (position != count) return std::unexpected(inv("streaming text tokenizer produced inconsistent token counts"));
  ++documents;
  total_tokens += count;
  if (!min_id) min_id = id;
  max_id = id;
  return {};
}

namespace {

// Writes straight to the object, keeping the CRC-32 and count of its bytes.
struct FooterWriter {
  ObjectFile* out;
  uint32_t crc = 0;
  uint64_t count = 0;
  StorageResult<void> write(std::string_view bytes) {
    VELK_TRY(out->write(bytes));
    crc = checksum::crc32_update(crc, bytes_of(bytes));
    count += bytes.size();
    return {};
  }
};

// The footer's last field, copied from the sparse directory spool; a
// failure is the text the footer message carries.
Result<void, std::string> copy_directory(SparseDirectory& dir, byte_codec::ByteWriter& w) {
  const auto io = [](const StorageError& e) { return std::unexpected(e.to_string()); };
  w.u64(dir.record_count);
  const int fd = dir.spool.fd();
  if (auto r = search::seek_to(fd, 0); !r) return io(r.error());
  uint64_t at = 0;
  for (uint64_t i = 0; i < dir.record_count; ++i) {
    std::array<uint8_t, 8> frame;
    if (auto r = search::read_exact(fd, frame); !r) return io(r.error());
    const uint32_t len = byte_codec::load_u32_le(frame.data());
    if (len > kMaxRawLen || len > dir.byte_length) {
      return std::unexpected(std::string("text sparse directory record length is invalid"));
    }
    std::string rec(len, '\0');
    if (auto r = search::read_exact(fd, {reinterpret_cast<uint8_t*>(rec.data()), len}); !r) return io(r.error());
    if (checksum::crc32(rec) != byte_codec::load_u32_le(frame.data() + 4)) {
      return std::unexpected(std::string("text sparse directory checksum mismatch"));
    }
    byte_codec::ByteReader r(rec);
    auto first = r.str();
    if (!first) return std::unexpected(first.error().message());
    auto last = r.str();
    if (!last) return std::unexpected(last.error().message());
    auto ref = decode_block_ref(r);
    if (!ref) return std::unexpected(ref.error().message());
    w.str(*first);
    w.str(*last);
    w.u64(ref->offset);
    w.u32(ref->stored_len);
    w.u32(ref->raw_len);
    w.u32(ref->crc32);
    at += 8 + len;
  }
  if (at != dir.byte_length) return std::unexpected(std::string("text sparse directory has trailing bytes"));
  return {};
}

}  // namespace

StorageResult<std::optional<TextV3BuildOutput>> finish_text_v3(TextV3ExternalBuilder builder) {
  using R = std::optional<TextV3BuildOutput>;
  auto& s = *builder.s_;
  if (s.poisoned) return std::unexpected(pre("cannot finish a poisoned text external builder"));
  if (s.documents == 0) return R();
  VELK_TRY(s.buffer.spill());
  auto run = VELK_TRY(s.buffer.fold());
  ObjectFile& out = *s.output;
  if (out.position() != 8 + kDocumentEntryLen * s.documents) {
    return std::unexpected(inv("text external builder document table position drifted"));
  }
  auto assembler = VELK_TRY(TextOutputAssembler::create(out, s.spool_dir));
  if (run) VELK_TRY(drain_occurrence_run(std::move(*run), s.budget, assembler));
  auto summary = VELK_TRY(std::move(assembler).finish());
  VELK_TRY(s.buffer.add_spool_bytes(summary.term_spool_length));
  VELK_TRY(s.buffer.add_spool_bytes(summary.directory.byte_length));
  const uint64_t footer_offset = out.position();
  VELK_TRY(summary.directory.spool.flush());
  if (VELK_TRY(search::file_length(summary.directory.spool.fd())) != summary.directory.byte_length) {
    return std::unexpected(inv("text sparse directory spool length is inconsistent"));
  }
  // The footer is encoded in memory (its directory is bounded by the
  // number of dictionary blocks) and written in one piece.
  byte_codec::ByteWriter w;
  w.u16(kFormatVersion);
  w.u32(s.documents);
  w.u64(s.total_tokens);
  w.u64(8);
  w.u64(kDocumentEntryLen * s.documents);
  w.u64(summary.term_count);
  w.raw(std::span<const uint8_t>(s.min_id->bytes()));
  w.raw(std::span<const uint8_t>(s.max_id->bytes()));
  if (auto r = copy_directory(summary.directory, w); !r) {
    return std::unexpected(inv(fmt::format("text v3 footer encode failed: {}", r.error())));
  }
  FooterWriter fw{&out};
  VELK_TRY(fw.write(std::string_view(reinterpret_cast<const char*>(w.data().data()), w.size())));
  if (fw.count == 0 || fw.count > kMaxFooterLen) {
    return std::unexpected(inv(fmt::format("text v3 footer length {} exceeds the format limit", fw.count)));
  }
  if (out.position() != footer_offset + fw.count) {
    return std::unexpected(inv("text external builder footer position drifted"));
  }
  byte_codec::ByteWriter trailer(kTrailerLen);
  trailer.u64(fw.count);
  trailer.raw(kTrailerMagic);
  trailer.u32(fw.crc);
  VELK_TRY(out.write(std::string_view(reinterpret_cast<const char*>(trailer.data().data()), trailer.size())));
  if (auto r = out.file().sync(); !r) return std::unexpected(StorageError(std::move(r).error()));
  if (VELK_TRY(search::file_length(out.file().fd())) != out.position() ||
      VELK_TRY(search::file_position(out.file().fd())) != out.position()) {
    return std::unexpected(inv("text external artifact length changed before handoff"));
  }
  VELK_TRY(search::seek_to(out.file().fd(), 0));
  TextV3BuildOutput o{std::move(out.file()),
                      out.position(),
                      s.documents,
                      summary.term_count,
                      s.total_tokens,
                      s.budget,
                      *s.min_id,
                      *s.max_id,
                      s.buffer.peak_accounted_bytes(),
                      s.buffer.runs_written(),
                      s.buffer.merges(),
                      s.buffer.spool_bytes()};
  return R(std::move(o));
}

StorageResult<std::optional<TextV3BuildOutput>> finish_text_v3_blocking(runtime::Runtime& rt,
                                                                        TextV3ExternalBuilder builder) {
  auto owned = std::make_shared<TextV3ExternalBuilder>(std::move(builder));
  return rt.block_on(rt.spawn_blocking([owned] { return finish_text_v3(std::move(*owned)); }));
}

}  // namespace velk::text_v3
