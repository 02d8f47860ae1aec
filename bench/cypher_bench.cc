// Lexer throughput and parse time of a long statement, against a plain byte
// scan of the same text as the baseline.
#include <algorithm>
#include <string>

#include <benchmark/benchmark.h>

#include "query/parser/lexer.h"
#include "query/parser/parser.h"

namespace {

std::string lexing_text() {
  const std::string chunk =
      "MATCH (a:Person {name: 'Ann', age: 42})-[r:KNOWS*1..3]->(b:Person) "
      "WHERE a.score >= 1.5e3 AND b.name STARTS WITH \"B\" // note\n"
      "RETURN a.name AS name, count(DISTINCT b) AS friends, $param ORDER BY friends DESC LIMIT 10 "
      "/* block comment */ ";
  std::string text;
  while (text.size() < (1u << 20)) text += chunk;
  return text;
}

std::string twenty_clauses() {
  return "MATCH (a:Person {name: $name})-[:KNOWS]->(b) "
         "OPTIONAL MATCH (b)-[r:LIKES*1..2]->(c:Thing) "
         "WHERE c.weight > 0.5 AND NOT c.hidden "
         "WITH a, b, collect(c) AS things "
         "UNWIND things AS t "
         "MATCH (t)<-[:OWNS]-(o) "
         "WITH a, b, t, o WHERE o.rank IN [1, 2, 3] "
         "MERGE (a)-[s:SEEN]->(t) ON CREATE SET s.first = timestamp() ON MATCH SET s.count = s.count + 1 "
         "SET t.touched = true, t:Touched "
         "REMOVE t.stale "
         "WITH a, b, t, o "
         "CREATE (e:Event {at: timestamp(), kind: 'visit'}) "
         "MERGE (e)-[:OF]->(t) "
         "WITH a, b, t, o, e "
         "FOREACH (x IN [1, 2, 3] | SET e.n = x) "
         "WITH a, b, t, o, e "
         "MATCH (o)-[:MEMBER_OF]->(g:Group) "
         "WITH a, count(g) AS groups, sum(CASE WHEN g.big THEN 1 ELSE 0 END) AS big "
         "UNWIND range(1, groups) AS i "
         "RETURN a.name AS name, groups, big, i ORDER BY groups DESC, name SKIP 1 LIMIT 20";
}

void BM_TokenizeMixed(benchmark::State& state) {
  std::string text = lexing_text();
  for (auto _ : state) {
    auto tokens = velk::lexer::tokenize(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TokenizeMixed);

// Baseline: one classifying pass over the same bytes.
void BM_ByteScanBaseline(benchmark::State& state) {
  std::string text = lexing_text();
  for (auto _ : state) {
    size_t words = std::count_if(text.begin(), text.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    });
    benchmark::DoNotOptimize(words);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ByteScanBaseline);

void BM_ParseTwentyClauses(benchmark::State& state) {
  std::string text = twenty_clauses();
  if (!velk::parser::parse_text(text)) {
    state.SkipWithError("statement does not parse");
    return;
  }
  for (auto _ : state) {
    auto st = velk::parser::parse_text(text);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseTwentyClauses)->Unit(benchmark::kMicrosecond);

void BM_ParseTwentyClausesPreTokenized(benchmark::State& state) {
  std::string text = twenty_clauses();
  auto tokens = velk::lexer::tokenize(text);
  if (!tokens) {
    state.SkipWithError("statement does not lex");
    return;
  }
  for (auto _ : state) {
    auto st = velk::parser::parse_statement(*tokens, text.size());
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_ParseTwentyClausesPreTokenized)->Unit(benchmark::kMicrosecond);

}  // namespace
