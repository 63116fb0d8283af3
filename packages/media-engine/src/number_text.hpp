// Texts of finite doubles, built from their shortest round-trip digits.
#pragma once

#include <string>

namespace media_engine::detail {

// Plain decimal notation, never an exponent, no fraction for whole numbers:
// 12.5 → "12.5", 20.0 → "20", 1e21 → "1000000000000000000000", -0.0 → "-0".
std::string plain_decimal(double value);

// Whole numbers keep ".0"; exponent notation outside 1e-5 ≤ |v| < 1e16:
// 1.0 → "1.0", 1000.0 → "1000.0", 1.5e-7 → "1.5e-7", 1e300 → "1e300".
std::string short_float(double value);

}  // namespace media_engine::detail
