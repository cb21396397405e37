// Integer text as the configuration writes it (base 10, an optional sign, digits only), and
// the ASCII case-insensitive compare.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace corvane {

// ParseInt64 accepts an optional "+" or "-" and one or more decimal digits, nothing else
// (leading zeros allowed), within the int64 range. The error quotes the text and says whether
// the syntax was invalid or the value out of range.
Result<std::int64_t> ParseInt64(std::string_view text);

// EqualFold reports whether a and b are equal under ASCII case folding, as header names and
// JSON member names are compared.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace corvane
