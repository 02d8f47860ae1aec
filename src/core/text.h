#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velk::text {

// Appends `s` between double quotes in the debug quoting used by error
// messages and value debug text: \" \\ \t \r \n \0, other non-printable
// characters as \u{hex}.
void append_debug_quoted(std::string& out, std::string_view s);
std::string debug_quoted(std::string_view s);

// Decodes one UTF-8 code point at `i` (advancing it); invalid bytes decode as
// U+FFFD one byte at a time.
char32_t next_code_point(std::string_view s, size_t& i);
void append_utf8(std::string& out, char32_t cp);
bool is_valid_utf8(std::string_view s);

// A bad input as an error message quotes it: the first `max_chars` code
// points followed by "..." when it is longer, else unchanged. Invalid UTF-8
// is counted a byte at a time and never split inside a sequence.
inline constexpr size_t kQuotedInputChars = 200;
std::string clip_input(std::string_view s, size_t max_chars = kQuotedInputChars);

}  // namespace velk::text

namespace velk {

// Why `bytes` is not UTF-8, in the standard wording ("invalid utf-8 sequence
// of {} bytes from index {}", "incomplete utf-8 byte sequence from index {}");
// nothing when it is.
std::optional<std::string> utf8_error_text(std::string_view bytes);

}  // namespace velk
