// The periods, in seconds, that the platform's TRIX query accepts. The configuration refuses a
// history search period outside them and the API client refuses to send one.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace corvane {

inline constexpr std::array<std::uint64_t, 6> TRIXPeriods = {10, 60, 300, 1800, 10800, 86400};

constexpr bool ValidTRIXPeriod(std::uint64_t period) {
  return std::find(TRIXPeriods.begin(), TRIXPeriods.end(), period) != TRIXPeriods.end();
}

}  // namespace corvane
