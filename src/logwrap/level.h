// level is how much a log message matters, and the word the log writes for it. Constants only:
// safe to share.
#pragma once

#include <array>
#include <string_view>

namespace corvane::logwrap {

// Level: a log writes a message when the message's level is at least its own.
enum class Level : int { Debug = 0, Info = 1, Warning = 2 };

// LevelNames holds the word written for each level, indexed by the level.
inline constexpr std::array<std::string_view, 3> LevelNames = {"DEBUG", "INFO", "WARNING"};

}  // namespace corvane::logwrap
