#pragma once

#include <string>

namespace velk::float_text {

// Shortest digits that read back as the same float of the given width, in
// the layout of value debug text: exponent form ("1e16", "1.5e-5") at or
// above 1e16 and below 1e-4, plain decimal with at least one fraction digit
// otherwise; "NaN", "inf", "-inf".
void append_debug_f64(std::string& out, double v);
void append_debug_f32(std::string& out, float v);

// The same digits in the layout of every JSON document: plain decimal while
// the leading digit's exponent stays inside -5..15 (64-bit) or -6..12
// (32-bit), otherwise exponent form with an explicit sign ("1e+16", "1e-7").
// A non-finite value has no JSON number and is written as null.
void append_json_f64(std::string& out, double v);
void append_json_f32(std::string& out, float v);

std::string debug_f64(double v);
std::string debug_f32(float v);
std::string json_f64(double v);
std::string json_f32(float v);

}  // namespace velk::float_text
