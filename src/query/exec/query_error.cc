#include "query/exec/query_error.h"

#include <fmt/format.h>

namespace velk::exec {

std::string EvalError::to_string() const { return fmt::format("EvalError: {} at {}", message, span.to_string()); }

ExecError::ExecError(StorageError e)
    : payload_(e.kind() == StorageError::Kind::Timeout ? Payload(Timeout{}) : Payload(std::move(e))) {}

std::string ExecError::to_string() const {
  switch (kind()) {
    case Kind::Eval: return std::get<EvalError>(payload_).to_string();
    case Kind::Storage: return fmt::format("storage: {}", std::get<StorageError>(payload_).to_string());
    case Kind::Runtime: return fmt::format("runtime: {}", std::get<Runtime>(payload_).message);
    case Kind::ConstraintViolation:
      return fmt::format("constraint violation: {}", std::get<ConstraintViolation>(payload_).message);
    case Kind::Timeout: return "query exceeded the configured timeout";
    case Kind::RowCap: return fmt::format("query exceeded the configured row cap of {}", std::get<RowCap>(payload_).limit);
    case Kind::MemoryBudget:
      return fmt::format("query would hold more than its memory budget of {} bytes (VELKDB_QUERY_MEMORY_BYTES)",
                         std::get<MemoryBudget>(payload_).limit);
    case Kind::Unbounded: return "the statement's work is not bounded on the calling thread";
  }
  return {};
}

std::string_view lower_error_kind_name(LowerErrorKind kind) {
  switch (kind) {
    case LowerErrorKind::BindingNotFound: return "BindingNotFound";
    case LowerErrorKind::DoubleBinding: return "DoubleBinding";
    case LowerErrorKind::UnsupportedFeature: return "UnsupportedFeature";
    case LowerErrorKind::InvalidPattern: return "InvalidPattern";
    case LowerErrorKind::InvalidUnion: return "InvalidUnion";
  }
  return "";
}

std::string LowerError::to_string() const {
  return fmt::format("{}: {} at {}", lower_error_kind_name(kind), message, span.to_string());
}

}  // namespace velk::exec
