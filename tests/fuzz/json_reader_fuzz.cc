// The JSON pull reader over arbitrary bytes, driven two ways: skipping the
// document whole, and walking it value by value with the typed readers.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json_reader.h"
#include "fuzz_check.h"

namespace {

using velk::json::Kind;
using velk::json::Reader;

// Returns false at the first error, as a caller would stop there.
bool walk(Reader& r) {
  switch (r.peek()) {
    case Kind::Null:
      return r.read_null().has_value();
    case Kind::Bool:
      return r.read_bool().has_value();
    case Kind::Number: {
      auto n = r.read_number();
      if (n) (void)n->describe();
      return n.has_value();
    }
    case Kind::String:
      return r.read_str().has_value();
    case Kind::Array: {
      if (!r.begin_array()) return false;
      for (;;) {
        auto more = r.next_element();
        if (!more) return false;
        if (!*more) return true;
        if (!walk(r)) return false;
      }
    }
    case Kind::Object: {
      if (!r.begin_object()) return false;
      for (;;) {
        auto key = r.next_key();
        if (!key) return false;
        if (!*key) return true;
        if (!walk(r)) return false;
      }
    }
    case Kind::End:
    case Kind::Other:
      (void)r.invalid_type_here("a value");
      return false;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  Reader skipper(doc);
  const bool skipped = skipper.skip_value().has_value() && skipper.finish().has_value();
  Reader walker(doc);
  const bool walked = walk(walker) && walker.finish().has_value();
  // Skipping checks the syntax only (a number out of range is skipped), so
  // only a typed walk that succeeds obliges skipping to succeed.
  VELK_FUZZ_CHECK(!walked || skipped, "what a typed walk reads, skip_value skips");
  VELK_FUZZ_CHECK(walker.depth() <= velk::json::kMaxDepth, "nesting stays within the limit");
  Reader typed(doc);
  (void)typed.read_u8();
  Reader typed2(doc);
  (void)typed2.read_f32();
  Reader variant(doc);
  (void)variant.read_unit_variant({"a", "b", "node"});
  return 0;
}
