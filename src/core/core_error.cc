#include "core/core_error.h"

#include "core/text.h"

namespace velk {

namespace {
const char* kind_name(CoreError::Kind k) {
  switch (k) {
    case CoreError::Kind::Schema: return "Schema";
    case CoreError::Kind::Type: return "Type";
    case CoreError::Kind::InvalidId: return "InvalidId";
    case CoreError::Kind::Invariant: return "Invariant";
  }
  return "";
}
}  // namespace

std::string CoreError::to_string() const {
  switch (kind_) {
    case Kind::Schema: return "schema error: " + message_;
    case Kind::Type: return "type error: " + message_;
    case Kind::InvalidId: return "invalid identifier: " + message_;
    case Kind::Invariant: return "invariant violation: " + message_;
  }
  return message_;
}

std::string CoreError::debug() const {
  std::string out = kind_name(kind_);
  out += '(';
  text::append_debug_quoted(out, message_);
  out += ')';
  return out;
}

}  // namespace velk
