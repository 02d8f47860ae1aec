// Decode throughput of the JSON pull reader over a ~10 MB document of
// records holding strings, integers, floats and nested arrays.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "core/float_text.h"
#include "core/json_reader.h"
#include "core/json_writer.h"

namespace {

using velk::json::Kind;
using velk::json::Reader;

const std::string& document() {
  static const std::string doc = [] {
    std::mt19937_64 rng(42);
    std::string out = "[";
    const char* words[] = {"alpha", "beta", "gamma \"quoted\"", "d\xc3\xa9lta", "line\nbreak",
                           "sst/level0/0193a0b1-7c2e-7d3f-8e4a-5b6c7d8e9f00.parquet"};
    size_t k = 0;
    while (out.size() < 10u * 1024 * 1024) {
      if (k++) out.push_back(',');
      out.push_back('{');
      velk::json::write_member_key("id", out);
      velk::json::write_u64(rng(), out);
      velk::json::write_member_key("name", out);
      velk::json::write_str(words[rng() % 6], out);
      velk::json::write_member_key("delta", out);
      velk::json::write_i64(static_cast<int64_t>(rng() % 100000) - 50000, out);
      velk::json::write_member_key("score", out);
      velk::float_text::append_json_f64(out, static_cast<double>(rng() % 1000000) / 997.0);
      velk::json::write_member_key("vec", out);
      out.push_back('[');
      for (int j = 0; j < 8; ++j) {
        velk::json::write_separator(out);
        velk::float_text::append_json_f32(out, static_cast<float>(rng() % 2000) / 1000.0f - 1.0f);
      }
      out.push_back(']');
      velk::json::write_member_key("tags", out);
      out.push_back('[');
      for (int j = 0; j < 3; ++j) {
        velk::json::write_separator(out);
        velk::json::write_str(words[(k + j) % 6], out);
      }
      out.push_back(']');
      velk::json::write_member_key("nested", out);
      out += "{\"ok\":true,\"none\":null,\"counts\":[1,2,3,4]}";
      out.push_back('}');
    }
    out.push_back(']');
    return out;
  }();
  return doc;
}

// Visits every value through the typed operations; returns a checksum.
uint64_t walk(Reader& r) {
  switch (r.peek()) {
    case Kind::Null:
      (void)r.read_null();
      return 1;
    case Kind::Bool:
      return *r.read_bool() ? 2 : 3;
    case Kind::Number: {
      auto n = *r.read_number();
      return n.is_integer() ? n.u ^ static_cast<uint64_t>(n.i) : static_cast<uint64_t>(n.f);
    }
    case Kind::String:
      return r.read_str()->size();
    case Kind::Array: {
      uint64_t sum = 0;
      (void)r.begin_array();
      while (*r.next_element()) sum += walk(r);
      return sum;
    }
    case Kind::Object: {
      uint64_t sum = 0;
      (void)r.begin_object();
      while (auto key = *r.next_key()) sum += key->size() + walk(r);
      return sum;
    }
    default:
      return 0;
  }
}

void BM_ReaderWalk(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    Reader r(doc);
    uint64_t sum = walk(r);
    if (!r.finish()) state.SkipWithError("document did not parse");
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReaderWalk)->Unit(benchmark::kMillisecond);

void BM_ReaderSkip(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    Reader r(doc);
    if (!r.skip_value() || !r.finish()) state.SkipWithError("document did not parse");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReaderSkip)->Unit(benchmark::kMillisecond);

// Baseline: one pass over the same bytes doing almost nothing per byte.
void BM_BaselineCountQuotes(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::count(doc.begin(), doc.end(), '"'));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_BaselineCountQuotes)->Unit(benchmark::kMillisecond);

}  // namespace
