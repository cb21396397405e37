// Duration text: the configuration's syntax ("1h30m", ".5s", "-5s", "0") and the text form used
// in log lines ("1m30.5s", "450.25ms", "0s"). Pure functions, safe from any task.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane {

// ParseDuration reads an optional sign, then the lone digit 0 or one or more terms of a decimal
// number and a unit (ns, us, µs, μs, ms, s, m, h). The total must fit in int64 nanoseconds.
// The error quotes the text.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// FormatDuration writes hours, minutes and seconds with the largest unit first and the
// fraction without trailing zeros; under a second it uses ms, µs or ns; zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace corvane
