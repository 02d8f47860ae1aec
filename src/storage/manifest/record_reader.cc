#include "storage/manifest/record_reader.h"

namespace velk::manifest_json {

json::JsonError place_error(json::Reader& r, json::JsonError err, bool in_array) {
  r.peek();
  const std::string_view doc = r.document();
  const size_t at = r.offset();
  if (at < doc.size()) {
    const char c = doc[at];
    if (!in_array && c == '}') {
      (void)r.next_key();
    } else if (in_array && c == ']') {
      (void)r.next_element();
    } else if (in_array && c == ',') {
      (void)r.next_element();
      r.peek();
    }
  }
  const json::Position p = r.position();
  err.line = p.line;
  err.column = p.column;
  return err;
}

std::string with_elements(std::string_view expecting, size_t n) {
  return fmt::format("{} with {} element{}", expecting, n, n == 1 ? "" : "s");
}

json::JsonResult<std::vector<std::string>> read_string_list(json::Reader& r) {
  return read_list<std::string>(r, [&] { return r.read_string(); });
}

json::JsonResult<std::vector<std::uint8_t>> read_byte_list(json::Reader& r) {
  return read_list<std::uint8_t>(r, [&] { return r.read_u8(); });
}

}  // namespace velk::manifest_json
