#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"
#include "query/parser/tokens.h"
#include "storage/storage_error.h"

namespace velk::exec {

using Span = parser::Span;

// An expression that failed, with the source range it spans.
struct EvalError {
  std::string message;
  Span span;

  // "EvalError: {} at [s..e)"
  std::string to_string() const;
  bool operator==(const EvalError&) const = default;
};

template <class T>
using EvalResult = Result<T, EvalError>;

class ExecError {
 public:
  struct Runtime {
    std::string message;
    bool operator==(const Runtime&) const = default;
  };
  struct ConstraintViolation {
    std::string message;
    bool operator==(const ConstraintViolation&) const = default;
  };
  struct Timeout {
    bool operator==(const Timeout&) const = default;
  };
  struct RowCap {
    uint64_t limit = 0;
    bool operator==(const RowCap&) const = default;
  };
  struct MemoryBudget {
    uint64_t limit = 0;
    bool operator==(const MemoryBudget&) const = default;
  };
  // A procedure refused work it cannot bound (ExecContext::bounded_only).
  struct Unbounded {
    bool operator==(const Unbounded&) const = default;
  };

  // Alternatives in declaration order; `Kind` follows it.
  using Payload =
      std::variant<EvalError, StorageError, Runtime, ConstraintViolation, Timeout, RowCap, MemoryBudget, Unbounded>;
  enum class Kind : uint8_t { Eval, Storage, Runtime, ConstraintViolation, Timeout, RowCap, MemoryBudget, Unbounded };

  ExecError(EvalError e) : payload_(std::move(e)) {}
  // The storage deadline becomes the query's own timeout.
  ExecError(StorageError e);
  explicit ExecError(Payload p) : payload_(std::move(p)) {}

  static ExecError runtime(std::string message) { return ExecError(Payload(Runtime{std::move(message)})); }
  static ExecError constraint_violation(std::string message) {
    return ExecError(Payload(ConstraintViolation{std::move(message)}));
  }
  static ExecError timeout() { return ExecError(Payload(Timeout{})); }
  static ExecError row_cap(uint64_t limit) { return ExecError(Payload(RowCap{limit})); }
  static ExecError memory_budget(uint64_t limit) { return ExecError(Payload(MemoryBudget{limit})); }
  static ExecError unbounded() { return ExecError(Payload(Unbounded{})); }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&payload_); }

  std::string to_string() const;
  bool operator==(const ExecError&) const = default;

 private:
  Payload payload_;
};

template <class T>
using ExecResult = Result<T, ExecError>;

enum class LowerErrorKind : uint8_t { BindingNotFound, DoubleBinding, UnsupportedFeature, InvalidPattern, InvalidUnion };

std::string_view lower_error_kind_name(LowerErrorKind kind);

struct LowerError {
  std::string message;
  Span span;
  LowerErrorKind kind = LowerErrorKind::UnsupportedFeature;

  // "{kind}: {message} at [s..e)"
  std::string to_string() const;
  bool operator==(const LowerError&) const = default;
};

}  // namespace velk::exec
