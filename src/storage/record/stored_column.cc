#include "storage/record/stored_column.h"

#include <bit>

namespace velk {

double StoredColumn::f64(size_t row) const { return std::bit_cast<double>(words_[row]); }

bool StoredColumn::append(size_t row, Value value) {
  if (row < next_ || row >= rows_) return false;
  const Value::Kind kind = value.kind();
  if (kind == Value::Kind::Null) {
    // A null row's text is empty: the next text begins where the last ended.
    if (form_ == Form::Texts) {
      for (size_t r = next_; r <= row; ++r) ends_[r] = text_.size();
    }
    next_ = row + 1;
    return true;
  }
  const bool number = kind == Value::Kind::I64 || kind == Value::Kind::F64;
  const bool text = kind == Value::Kind::Str;
  if (form_ == Form::Empty) {
    if (number) {
      form_ = Form::Numbers;
      words_.assign(rows_, 0);
      floats_.assign(present_.size(), 0);
    } else if (text) {
      form_ = Form::Texts;
      ends_.assign(rows_, 0);
    } else {
      to_values();
    }
  } else if ((form_ == Form::Numbers && !number) || (form_ == Form::Texts && !text)) {
    to_values();
  }
  present_[row >> 6] |= uint64_t{1} << (row & 63);
  switch (form_) {
    case Form::Numbers:
      if (const int64_t* i = value.as_i64()) {
        words_[row] = static_cast<uint64_t>(*i);
      } else {
        words_[row] = std::bit_cast<uint64_t>(*value.as_f64());
        floats_[row >> 6] |= uint64_t{1} << (row & 63);
      }
      break;
    case Form::Texts: {
      // Rows skipped since the last text keep an empty range.
      const uint64_t end = text_.size();
      for (size_t r = next_; r < row; ++r) ends_[r] = end;
      text_ += *value.as_str();
      ends_[row] = text_.size();
      break;
    }
    case Form::Values:
      slots_[row] = static_cast<uint32_t>(values_.size());
      values_.push_back(std::move(value));
      break;
    case Form::Empty: break;
  }
  next_ = row + 1;
  return true;
}

Value StoredColumn::value_at(size_t row) const {
  if (!present(row)) return Value::null();
  switch (form_) {
    case Form::Numbers: return is_float(row) ? Value::f64(f64(row)) : Value::i64(i64(row));
    case Form::Texts: return Value::str(std::string(text(row)));
    case Form::Values: return value(row);
    case Form::Empty: break;
  }
  return Value::null();
}

void StoredColumn::to_values() {
  std::vector<uint32_t> slots(rows_, UINT32_MAX);
  std::vector<Value> values;
  for (size_t r = 0; r < next_; ++r) {
    if (!present(r)) continue;
    slots[r] = static_cast<uint32_t>(values.size());
    values.push_back(value_at(r));
  }
  form_ = Form::Values;
  slots_ = std::move(slots);
  values_ = std::move(values);
  words_ = {};
  floats_ = {};
  ends_ = {};
  text_ = {};
}

void StoredColumn::seal() {
  if (form_ == Form::Texts) {
    const uint64_t end = text_.size();
    for (size_t r = next_; r < rows_; ++r) ends_[r] = end;
    text_.shrink_to_fit();
  }
  next_ = rows_;
  values_.shrink_to_fit();
}

uint64_t StoredColumn::heap_bytes() const {
  uint64_t bytes = (present_.capacity() + floats_.capacity() + words_.capacity() + ends_.capacity()) * 8 +
                   text_.capacity() + slots_.capacity() * 4 + values_.capacity() * sizeof(Value);
  return bytes;
}

}  // namespace velk
