#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json_error.h"
#include "core/result.h"
#include "storage/manifest/sst_kind.h"

namespace velk::json {
class Reader;
}

namespace velk {

// The numbers are the metric codes of everything that scores vectors.
enum class VectorMetric : std::uint8_t { Cosine = 0, Dot = 1, Euclidean = 2 };
enum class VectorQuantization : std::uint8_t { None = 0, Int8 = 1 };

const char* vector_metric_name(VectorMetric m);
const char* vector_quantization_name(VectorQuantization q);

struct VectorIndexDescriptor {
  std::string name;
  std::string label;
  std::string property;
  std::uint32_t dim = 0;
  VectorMetric metric = VectorMetric::Cosine;
  std::uint64_t r = 0;
  std::uint64_t l_build = 0;
  float alpha = 0.0f;
  VectorQuantization quantization = VectorQuantization::None;

  // Fails for a non-finite alpha, which would make the document unreadable.
  Result<void, json::JsonError> to_json(std::string& out) const;
  static Result<VectorIndexDescriptor, json::JsonError> from_json(json::Reader& r);
  bool operator==(const VectorIndexDescriptor&) const = default;
};

struct TextIndexDescriptor {
  std::string name;
  std::string label;
  std::vector<std::string> properties;

  void to_json(std::string& out) const;
  static Result<TextIndexDescriptor, json::JsonError> from_json(json::Reader& r);
  bool operator==(const TextIndexDescriptor&) const = default;
};

struct SearchIndexBuildState {
  SstKind kind = SstKind::VectorGraph;
  std::string name;
  std::string catalog_signature;
  std::uint64_t max_node_lsn = 0;

  void to_json(std::string& out) const;
  static Result<SearchIndexBuildState, json::JsonError> from_json(json::Reader& r);
  bool operator==(const SearchIndexBuildState&) const = default;
};

}  // namespace velk
