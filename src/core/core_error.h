#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace velk {

// The error of the core types: checks made without touching storage.
class CoreError {
 public:
  enum class Kind { Schema, Type, InvalidId, Invariant };

  CoreError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static CoreError schema(std::string_view m) { return {Kind::Schema, std::string(m)}; }
  static CoreError type(std::string_view m) { return {Kind::Type, std::string(m)}; }
  static CoreError invalid_id(std::string_view m) { return {Kind::InvalidId, std::string(m)}; }
  static CoreError invariant(std::string_view m) { return {Kind::Invariant, std::string(m)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // The message users see.
  std::string to_string() const;
  // Variant name and quoted payload, e.g. InvalidId("x").
  std::string debug() const;

  bool operator==(const CoreError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using CoreResult = Result<T, CoreError>;

}  // namespace velk
