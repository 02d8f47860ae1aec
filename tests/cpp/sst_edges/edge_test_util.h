#pragma once

// Helpers of the edge table tests: keys, writing tables into bytes, a
// store that records every ranged GET, and re-laying a table's sections.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/checksum.h"
#include "range_cache/gate_store.h"
#include "storage/range_cache/range_cache.h"
#include "storage/range_cache/range_key.h"
#include "storage/sst/edges/edge_sst_format.h"
#include "storage/sst/edges/edge_sst_reader.h"
#include "storage/sst/edges/edge_sst_writer.h"
#include "storage/sst/edges/paged_edge_reader.h"
#include "storage/store/memory_store.h"

namespace velk::edgetest {

// A key whose first and last eight bytes are `hi` and `lo`, big-endian, so
// that keys order as (hi, lo).
inline EdgeKey key_of(uint64_t hi, uint64_t lo = 0) {
  EdgeKey k{};
  for (int i = 0; i < 8; ++i) {
    k[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    k[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  return k;
}

inline std::string error_text(const StorageError& e) { return e.to_string(); }
// The detail of a Corrupted error, or the message of an Invariant one.
inline std::string message_of(const StorageError& e) {
  if (auto* c = e.get_if<StorageError::Corrupted>()) return c->detail;
  if (auto* i = e.get_if<StorageError::Invariant>()) return i->message;
  return e.to_string();
}

inline std::string read_spool(const SpoolFile& f) {
  std::string out(f.len(), '\0');
  auto r = const_cast<SpoolFile&>(f).read_at(0, std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  EXPECT_TRUE(r);
  return out;
}

inline std::string object_bytes(const EdgeSstOutput& out) {
  std::string all = out.header;
  for (const SpoolFile& f : out.files) all += read_spool(f);
  EXPECT_EQ(all.size(), out.size);
  return all;
}

struct Written {
  std::string bytes;
  EdgeSstOutput out;
};

inline EdgeSstWriterOptions options(std::string type = "KNOWS", std::vector<std::string> props = {}) {
  EdgeSstWriterOptions o;
  o.edge_type = std::move(type);
  o.property_names = std::move(props);
  return o;
}

inline Written write_table(EdgeSstWriterOptions o, const std::vector<EdgeSstRecord>& records) {
  auto w = EdgeSstWriter::create(std::move(o));
  for (const auto& r : records) {
    auto p = w.push_edge(r);
    EXPECT_TRUE(p) << p.error().to_string();
  }
  auto out = std::move(w).finish();
  EXPECT_TRUE(out) << out.error().to_string();
  Written wr;
  wr.bytes = object_bytes(*out);
  wr.out = std::move(*out);
  return wr;
}

inline EdgeSstRecord edge(EdgeKey k, EdgeKey p, uint64_t lsn, bool tomb = false, std::optional<std::string> overflow = {},
                          std::vector<std::optional<std::string>> values = {}) {
  EdgeSstRecord r;
  r.key = k;
  r.partner = p;
  r.lsn = lsn;
  r.tombstone = tomb;
  r.overflow_json = std::move(overflow);
  r.property_values = std::move(values);
  return r;
}

// Decoded pieces of a table, to be changed and laid out again.
struct Layout {
  EdgeSstHeader header;
  EdgeSstFooter footer;
  std::vector<std::string> payloads;  // by section, in table order

  static Layout of(const std::string& bytes) {
    Layout l;
    l.header = *EdgeSstHeader::decode(bytes);
    const uint32_t flen = *EdgeSstFooter::decode_trailer(bytes);
    l.footer = *EdgeSstFooter::decode(bytes.size(), std::string_view(bytes).substr(bytes.size() - flen));
    for (const EdgeSection& s : l.footer.sections) l.payloads.push_back(bytes.substr(s.offset, s.length));
    return l;
  }
  void drop(uint16_t kind) {
    for (size_t i = 0; i < footer.sections.size();) {
      if (footer.sections[i].kind == kind) {
        footer.sections.erase(footer.sections.begin() + i);
        payloads.erase(payloads.begin() + i);
      } else {
        ++i;
      }
    }
  }
  // Places the payloads back to back from 64 with fresh checksums, the
  // binding and the directory rebuilt when present.
  std::string build(bool refresh = true) {
    std::string header_bytes;
    header.encode(header_bytes);
    std::string body;
    uint64_t at = 64;
    for (size_t i = 0; i < footer.sections.size(); ++i) {
      EdgeSection& s = footer.sections[i];
      if (refresh) {
        s.offset = at;
        s.length = payloads[i].size();
        if (s.kind == EdgeSectionKind::kIdentityBinding) {
          EdgeSstBinding b = *EdgeSstBinding::decode(payloads[i]);
          payloads[i].clear();
          (*EdgeSstBinding::compute(b.sst_uuid, header_bytes, footer.sections)).encode(payloads[i]);
        }
        if (s.kind == EdgeSectionKind::kPageChecksumDirectory) {
          PageChecksumDirectory d;
          d.page_size = 65536;
          for (size_t j = 0; j < footer.sections.size(); ++j) {
            if (footer.sections[j].kind == EdgeSectionKind::kPageChecksumDirectory) continue;
            PageChecksumDirectory::Record r{footer.sections[j].offset, footer.sections[j].length, {}};
            for (uint64_t p = 0; p < payloads[j].size(); p += 65536)
              r.checksums.push_back(checksum::xxh3_64(std::string_view(payloads[j]).substr(p, 65536)));
            d.records.push_back(std::move(r));
          }
          payloads[i].clear();
          d.encode(payloads[i]);
          s.length = payloads[i].size();
        }
        s.xxh3 = checksum::xxh3_64(payloads[i]);
      }
      body += payloads[i];
      at += payloads[i].size();
    }
    std::string out = header_bytes + body;
    EXPECT_TRUE(footer.encode(out));
    return out;
  }
};

// An object in a store that records every GET, read uncached (unless
// `cached`) so that every read is one GET.
struct StoredTable {
  std::shared_ptr<testing::GateStore> store = std::make_shared<testing::GateStore>();
  std::string path;
  PagedEdgeReader::Source source;

  explicit StoredTable(const std::string& bytes, std::string p = "ns/sst/level0/table-edges-fwd.sst", bool cached = false)
      : path(std::move(p)) {
    auto op = *ObjectPath::parse(path);
    EXPECT_TRUE(store->put(op, Bytes(bytes)));
    auto meta = *store->head(op);
    auto v = object_validator_from_meta(meta);
    std::optional<RangeCache> cache;
    if (cached) {
      RangeCacheSettings s;
      s.namespace_ = "edge-tests";
      s.ram_budget_bytes = 256 << 20;
      s.max_entry_bytes = 4 << 20;
      s.page_bytes = 262144;
      cache = *RangeCache::build(s);
    }
    source = *PinnedObjectRangeSource::create(store, meta, v ? *v : ObjectValidator::immutable_path(), std::move(cache));
    store->clear_ranges();
  }
  StorageResult<std::shared_ptr<const PagedEdgeReader>> open() { return PagedEdgeReader::open(source); }
};

// Sets an environment variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace velk::edgetest
