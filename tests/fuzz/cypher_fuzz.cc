// Cypher text: the statement parser and the lowering of what it accepts to
// a logical plan, and the expression parser with its renderer. Rendered
// text is not required to parse again: the grammar reads `(x) - ...` as the
// start of a pattern, which is how `-x - 1` renders.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "query/parser/parser.h"
#include "query/plan/lower.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto stmt = velk::parser::parse_text(text)) {
    if (auto plan = velk::plan::lower::lower_union(*stmt, true)) (void)plan->debug();
  }
  if (auto e = velk::parser::parse_expression_text(text)) (void)e->to_string();
  return 0;
}
