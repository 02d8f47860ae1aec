#pragma once

// Which columns of a node table are written without a Parquet dictionary.
// A dictionary over values that do not repeat only costs: the writer hashes
// every value until the dictionary page is full, then falls back to plain
// pages anyway, and the file carries the dictionary besides. Includes
// Arrow: only files that write node tables with Parquet C++ include it.

#include <arrow/api.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velk::node_sst {

// The rule looks at the table's first rows only, so it is a function of
// the rows alone, whatever the batch sizes or the road that writes them.
inline constexpr int64_t kDictionarySampleRows = 4096;
// Fewer non-null values than this in the sample of a longer table say too
// little about the rest of it: the column keeps its dictionary.
inline constexpr size_t kDictionaryMinSampleValues = 64;

// Whether a column's sampled values call for plain pages: the non-null
// values (leaf values, for list columns) of the first kDictionarySampleRows
// rows of `chunks`, at most that many, hold no value twice, and there are
// at least kDictionaryMinSampleValues of them, or at least one when
// `whole_table` (the chunks hold every row of the table). Boolean columns,
// which Parquet never gives a dictionary, are never plain here.
bool sample_without_repeats(std::span<const std::shared_ptr<arrow::Array>> chunks, bool whole_table);

// The Parquet column paths of `schema` to write plain, judged from the
// table's first batches (`whole_table`: they are all of it). node_id is
// always among them: the writer admits each id once, in ascending order.
std::vector<std::string> plain_column_paths(const arrow::Schema& schema,
                                            std::span<const std::shared_ptr<arrow::RecordBatch>> first_batches,
                                            bool whole_table);

}  // namespace velk::node_sst
