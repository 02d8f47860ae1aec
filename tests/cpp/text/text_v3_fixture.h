#pragma once

// A small text v3 object encoder written from the byte layout, corpora and a
// plain in-memory reference index, shared by the text v3 tests and bench.

#include <zstd.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "core/checksum.h"
#include "storage/search/text_v3_reader.h"
#include "storage/store/testing/range_sources.h"

namespace velk::text_v3::testing {

using byte_codec::ByteWriter;

// The message of an invariant error, "<ok>" for a value, else the error text.
template <class T>
std::string invariant_of(const StorageResult<T>& r) {
  if (r.has_value()) return "<ok>";
  const auto* inv = r.error().template get_if<StorageError::Invariant>();
  return inv ? inv->message : r.error().to_string();
}

inline NodeId id(uint64_t n) {
  Uuid::Bytes b{};
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  b[0] = 0x31;
  return NodeId(b);
}

struct Doc {
  NodeId id;
  std::vector<std::string> tokens;
};

// Per-term postings of a corpus, keyed by ordinal order.
struct Reference {
  std::vector<NodeId> node_ids;
  std::vector<uint32_t> lengths;
  std::map<std::string, std::vector<DecodedPosting>> terms;
  uint64_t total_tokens = 0;
};

inline Reference reference_of(const std::vector<Doc>& docs) {
  Reference ref;
  for (uint32_t ord = 0; ord < docs.size(); ++ord) {
    ref.node_ids.push_back(docs[ord].id);
    ref.lengths.push_back(static_cast<uint32_t>(docs[ord].tokens.size()));
    ref.total_tokens += docs[ord].tokens.size();
    for (uint32_t pos = 0; pos < docs[ord].tokens.size(); ++pos) {
      auto& list = ref.terms[docs[ord].tokens[pos]];
      if (list.empty() || list.back().ordinal != ord) list.push_back({ord, 0, {}});
      list.back().term_frequency++;
      list.back().positions.push_back(pos);
    }
  }
  return ref;
}

inline void append_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

inline std::string zstd(std::string_view raw) {
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3));
  return out;
}

inline void put_block_ref(ByteWriter& w, const BlockRef& b) {
  w.u64(b.offset);
  w.u32(b.stored_len);
  w.u32(b.raw_len);
  w.u32(b.crc32);
}

inline std::string to_string(const ByteWriter& w) { return std::string(w.data().begin(), w.data().end()); }

inline std::string footer_bytes(const Footer& f) {
  ByteWriter w;
  w.u16(f.format_version);
  w.u32(f.document_count);
  w.u64(f.total_tokens);
  w.u64(f.document_table_offset);
  w.u64(f.document_table_len);
  w.u64(f.term_count);
  w.raw(std::span<const uint8_t>(f.min_node_id.bytes()));
  w.raw(std::span<const uint8_t>(f.max_node_id.bytes()));
  w.seq_len(f.dictionary_blocks.size());
  for (const auto& d : f.dictionary_blocks) {
    w.str(d.first_term);
    w.str(d.last_term);
    put_block_ref(w, d.block);
  }
  return to_string(w);
}

inline std::string dictionary_raw(const std::vector<TermEntry>& entries) {
  ByteWriter w;
  w.seq_len(entries.size());
  for (const auto& e : entries) {
    w.str(e.term);
    w.u32(e.document_frequency);
    w.seq_len(e.posting_blocks.size());
    for (const auto& p : e.posting_blocks) {
      put_block_ref(w, p.block);
      w.u32(p.first_ordinal);
      w.u32(p.last_ordinal);
      w.u32(p.max_term_frequency);
      w.u32(p.min_document_length);
    }
  }
  return to_string(w);
}

inline std::string posting_raw(const std::vector<PostingRecord>& records) {
  std::string out;
  append_varint(out, records.size());
  uint32_t prev = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    append_varint(out, i == 0 ? r.ordinal : r.ordinal - prev);
    prev = r.ordinal;
    append_varint(out, r.term_frequency);
    append_varint(out, r.document_length);
    append_varint(out, r.positions.size());
    for (size_t k = 0; k < r.positions.size(); ++k) {
      append_varint(out, k == 0 ? r.positions[k] : r.positions[k] - r.positions[k - 1]);
    }
  }
  return out;
}

// The trailer of a footer.
inline std::string trailer(uint64_t footer_len, uint32_t crc) {
  ByteWriter w;
  w.u64(footer_len);
  w.raw(std::string_view("VFT3END!"));
  w.u32(crc);
  return to_string(w);
}

struct EncodeOptions {
  size_t posting_block = 256;
  size_t dictionary_terms = 128;
  // Hooks to break an object on purpose.
  std::function<void(TermEntry&)> on_entry;
  std::function<void(Footer&)> on_footer;
};

struct Encoded {
  std::string bytes;
  Footer footer;
  uint64_t footer_offset = 0;
};

inline Encoded encode(const std::vector<Doc>& docs, const EncodeOptions& opts = {}) {
  const Reference ref = reference_of(docs);
  std::string out = "VELKFT03";
  for (size_t i = 0; i < docs.size(); ++i) {
    out.append(reinterpret_cast<const char*>(docs[i].id.bytes().data()), 16);
    ByteWriter w;
    w.u32(ref.lengths[i]);
    out += to_string(w);
  }
  const auto add_block = [&](std::string_view raw) {
    const std::string stored = zstd(raw);
    BlockRef b{out.size(), static_cast<uint32_t>(stored.size()), static_cast<uint32_t>(raw.size()),
               checksum::crc32(stored)};
    out += stored;
    return b;
  };
  std::vector<TermEntry> entries;
  for (const auto& [term, postings] : ref.terms) {
    TermEntry e{term, static_cast<uint32_t>(postings.size()), {}};
    for (size_t at = 0; at < postings.size(); at += opts.posting_block) {
      std::vector<PostingRecord> records;
      PostingBlockRef p;
      p.min_document_length = UINT32_MAX;
      for (size_t i = at; i < std::min(postings.size(), at + opts.posting_block); ++i) {
        const auto& d = postings[i];
        records.push_back({d.ordinal, d.term_frequency, ref.lengths[d.ordinal], d.positions});
        p.max_term_frequency = std::max(p.max_term_frequency, d.term_frequency);
        p.min_document_length = std::min(p.min_document_length, ref.lengths[d.ordinal]);
      }
      p.first_ordinal = records.front().ordinal;
      p.last_ordinal = records.back().ordinal;
      p.block = add_block(posting_raw(records));
      e.posting_blocks.push_back(p);
    }
    if (opts.on_entry) opts.on_entry(e);
    entries.push_back(std::move(e));
  }
  Footer f;
  f.document_count = static_cast<uint32_t>(docs.size());
  f.total_tokens = ref.total_tokens;
  f.document_table_len = 20 * docs.size();
  f.term_count = entries.size();
  f.min_node_id = docs.front().id;
  f.max_node_id = docs.back().id;
  for (size_t at = 0; at < entries.size(); at += opts.dictionary_terms) {
    std::vector<TermEntry> block(entries.begin() + at,
                                 entries.begin() + std::min(entries.size(), at + opts.dictionary_terms));
    f.dictionary_blocks.push_back({block.front().term, block.back().term, add_block(dictionary_raw(block))});
  }
  if (opts.on_footer) opts.on_footer(f);
  Encoded enc;
  enc.footer_offset = out.size();
  const std::string fb = footer_bytes(f);
  out += fb + trailer(fb.size(), checksum::crc32(fb));
  enc.bytes = std::move(out);
  enc.footer = std::move(f);
  return enc;
}

// The same data section under another footer.
inline std::string with_footer(const Encoded& enc, const Footer& f) {
  const std::string fb = footer_bytes(f);
  return enc.bytes.substr(0, enc.footer_offset) + fb + trailer(fb.size(), checksum::crc32(fb));
}

// A random corpus in NodeId order: empty documents, CJK and long tokens.
inline std::vector<Doc> random_corpus(uint32_t seed, size_t n_docs, size_t vocabulary) {
  std::mt19937 rng(seed);
  std::vector<std::string> words;
  for (size_t i = 0; i < vocabulary; ++i) {
    switch (i % 7) {
      case 0: words.push_back("日本" + std::to_string(i)); break;
      case 1: words.push_back(std::string(200 + i % 50, 'q') + std::to_string(i)); break;
      default: words.push_back("w" + std::to_string(i)); break;
    }
  }
  std::vector<Doc> docs;
  for (size_t d = 0; d < n_docs; ++d) {
    Doc doc{id(3 * d + 1), {}};
    const size_t len = d % 9 == 0 ? 0 : rng() % 24;
    // Skewed choice: low ids are frequent.
    for (size_t t = 0; t < len; ++t) doc.tokens.push_back(words[std::min(rng() % vocabulary, rng() % vocabulary)]);
    docs.push_back(std::move(doc));
  }
  return docs;
}

// A text index v2 body ("VELKFT02"), written from its layout.
struct V2Body {
  uint32_t document_count = 0;
  uint64_t total_tokens = 0;
  std::vector<NodeId> node_ids;
  std::vector<uint32_t> lengths;
  std::vector<std::pair<std::string, std::vector<DecodedPosting>>> postings;

  static V2Body of(const std::vector<Doc>& docs) {
    const Reference ref = reference_of(docs);
    V2Body b{static_cast<uint32_t>(docs.size()), ref.total_tokens, ref.node_ids, ref.lengths, {}};
    for (const auto& [t, list] : ref.terms) b.postings.emplace_back(t, list);
    return b;
  }

  std::string encode() const {
    ByteWriter w;
    w.raw(std::string_view("VELKFT02"));
    w.u32(document_count);
    w.u64(total_tokens);
    w.seq_len(node_ids.size());
    for (const auto& id : node_ids) w.raw(std::span<const uint8_t>(id.bytes()));
    w.seq_len(lengths.size());
    for (uint32_t l : lengths) w.u32(l);
    w.seq_len(postings.size());
    for (const auto& [term, list] : postings) {
      w.str(term);
      w.seq_len(list.size());
      for (const auto& p : list) {
        w.u32(p.ordinal);
        w.u32(p.term_frequency);
        w.seq_len(p.positions.size());
        for (uint32_t pos : p.positions) w.u32(pos);
      }
    }
    return to_string(w);
  }
};

// Scripted answers for the probe and the footer read.
class ScriptedSource : public velk::testing::MemoryRangeSource {
 public:
  ScriptedSource() : MemoryRangeSource(std::string()) {}
  std::vector<Bytes> probe;
  Bytes footer;
  int calls = 0;
  StorageResult<Bytes> read_range(uint64_t, uint64_t) override {
    ++calls;
    return footer;
  }
  StorageResult<std::vector<Bytes>> read_ranges(std::span<const ByteRange>) override {
    ++calls;
    return probe;
  }
};

}  // namespace velk::text_v3::testing
