// JSON text helpers for the documents the service builds by template.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// JSONEscape returns s ready to sit between double quotes in a JSON document: the quote, the
// backslash and control characters are escaped, every other byte is kept, so an ordinary name
// comes back byte for byte.
std::string JSONEscape(std::string_view s);

}  // namespace corvane
