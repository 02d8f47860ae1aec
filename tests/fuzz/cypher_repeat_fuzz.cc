// Long statements made of one repeated piece, run through the whole
// statement path against an empty in-memory namespace: parse, lowering,
// optimisation and execution, with a small memory budget. The input picks a
// shape, a repeat count (up to past the parser's limit) and, for the free
// shape, the repeated text itself.
//
// Input: byte 0 the shape, bytes 1-2 the count (little-endian, modulo 5000),
// the rest the free shape's piece.
//
// Checked beyond "no crash": a fixed shape is refused with RecursionLimit
// exactly when its repetitions pass the limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "query/parser/parser.h"
#include "query/run_cypher.h"
#include "storage/session/writer_session.h"
#include "storage/store/memory_store.h"

namespace {

struct Shape {
  const char* prefix;
  const char* unit;
  const char* suffix;
  // Repetitions the parser counts: base + count * per_unit.
  uint32_t base;
  uint32_t per_unit;
};

// The first shape repeats the input's own text.
constexpr Shape kShapes[] = {
    {"", nullptr, "RETURN 1", 1, 0},
    {"", "WITH 1 AS x ", "RETURN x", 1, 1},
    {"", "UNWIND [1, 2] AS x ", "RETURN count(*) AS n", 1, 1},
    {"MATCH (a)", "-[:T]->()", " RETURN a", 2, 1},
    {"MATCH (a", ":L", ") RETURN a", 2, 1},
    {"", "RETURN 1 AS x UNION ", "RETURN 1 AS x", 1, 2},
    {"", "RETURN 1 AS x UNION ALL ", "RETURN 1 AS x", 1, 2},
    {"MATCH ", "(), ", "(b) RETURN count(*) AS n", 2, 1},
    {"", "MATCH (n) ", "RETURN count(*) AS n", 1, 1},
    {"", "CREATE (:X {k: 1}) ", "RETURN 1", 1, 2},
    {"CREATE (n:X) ", "SET n.k = 1 ", "RETURN n", 3, 1},
    {"", "OPTIONAL MATCH (a)-->(b) ", "RETURN count(*) AS n", 1, 2},
    {"FOREACH (i IN [1] | ", "CREATE (:Y) ", ")", 1, 2},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velk;
  if (size < 3) return 0;
  static const bool budget_set = [] { return setenv("VELKDB_QUERY_MEMORY_BYTES", "67108864", 1) == 0; }();
  (void)budget_set;

  const Shape& shape = kShapes[data[0] % std::size(kShapes)];
  const uint32_t count = (uint32_t{data[1]} | uint32_t{data[2]} << 8) % 5000;
  const std::string_view free_unit(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::string_view unit = shape.unit ? std::string_view(shape.unit) : free_unit.substr(0, 64);
  if (unit.empty()) return 0;

  std::string text = shape.prefix;
  text.reserve(text.size() + unit.size() * count + 64);
  for (uint32_t i = 0; i < count; ++i) text += unit;
  text += shape.suffix;

  auto session = WriterSession::open(StoreHandle{InMemoryStore::create(), "", "fuzz"});
  if (!session) return 0;
  const CacheSet cache{CacheSetBudgets{}};
  auto result = query::run_cypher(**session, cache, exec::Params{}, text);

  if (shape.unit) {
    const bool over = uint64_t{shape.base} + uint64_t{count} * shape.per_unit > parser::kMaxStatementRepetitions;
    const bool refused = !result && result.error().message.find("[RecursionLimit]") != std::string::npos;
    VELK_FUZZ_CHECK(over == refused, "a fixed shape is refused exactly past the repetition limit");
  }
  return 0;
}
