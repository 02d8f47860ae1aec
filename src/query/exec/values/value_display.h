#pragma once

#include <cstdint>
#include <string>

namespace velk::exec {

// Shortest digits that read back to `v`, never in exponent form, without a
// fraction when integral: 3.0 -> "3", 1.5e-7 -> "0.00000015", "-0", "NaN",
// "inf", "-inf".
void append_float_display(std::string& out, double v);
std::string float_display(double v);

// "%Y-%m-%d" of a day count; false (nothing appended) outside the years
// -262143..262142.
bool append_date_text(std::string& out, int64_t days);
// RFC 3339 UTC with 0, 3 or 6 fraction digits; false outside those years.
bool append_datetime_text(std::string& out, int64_t micros);

}  // namespace velk::exec
