#include "commandline/commandline.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace corvane::commandline {

namespace {

enum class kind { text, boolean };

struct option {
  const char* name;
  kind type;
  const char* usage;
};

// In name order, which is the order of the listing.
constexpr option options[] = {
    {"config", kind::text, "This is the path to the config file."},
    {"configtest", kind::boolean, "Test that config parses OK, and exit."},
    {"hostname", kind::text, "Spoof the hostname with this value."},
    {"version", kind::boolean, "Print the version information and exit."},
};

const option* findOption(std::string_view name) {
  for (const auto& o : options)
    if (name == o.name) return &o;
  return nullptr;
}

std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

// utf8Rune decodes one well-formed UTF-8 sequence of two to four bytes at s[i] (no overlong
// forms, no surrogates) and returns its code point and length, or nothing.
std::optional<std::pair<char32_t, size_t>> utf8Rune(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t r, min;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, r = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, r = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, r = b & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    r = (r << 6) | (c & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return std::nullopt;
  return std::make_pair(r, len);
}

#include "commandline/printable.inc"

// printableRune tells whether quote shows r as it is: letters, marks, numbers, punctuation,
// symbols and the ASCII space, by the generated table.
bool printableRune(char32_t r) {
  auto it = std::upper_bound(std::begin(printableRanges), std::end(printableRanges), r,
                             [](char32_t v, const auto& range) { return v < range.first; });
  return it != std::begin(printableRanges) && r <= std::prev(it)->second;
}

// quote prints v between double quotes with backslash escapes, so that a value with control
// characters or broken UTF-8 still shows on one readable line.
std::string quote(std::string_view v) {
  std::string out = "\"";
  for (size_t i = 0; i < v.size();) {
    auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x80) {
      if (auto rune = utf8Rune(v, i)) {
        auto [r, len] = *rune;
        // Controls, format characters, separators other than the space, private-use and
        // unassigned code points would not show, or would show as something else.
        if (printableRune(static_cast<char32_t>(r))) {
          out.append(v.substr(i, len));
        } else if (r <= 0xFFFF) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
        i += len;
      } else {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

}  // namespace

std::string Usage() {
  std::string out;
  for (const auto& o : options) {
    out +=
        fmt::format("  -{}{}\n    \t{}\n", o.name, o.type == kind::text ? " string" : "", o.usage);
  }
  return out;
}

ParseOutcome ParseArgs(const std::vector<std::string>& args) {
  const std::string program = args.empty() ? std::string() : args[0];
  auto stop = [&](const std::string& line, int status) {
    ParseOutcome out;
    out.Stderr = line + "Usage of " + program + ":\n" + Usage();
    out.ExitStatus = status;
    return out;
  };

  CmdOpts opts;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options and is itself consumed
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return stop(fmt::format("bad flag syntax: {}\n", arg), 2);
    }
    std::optional<std::string> value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }

    const option* o = findOption(name);
    if (o == nullptr) {
      if (name == "h" || name == "help") return stop("", 0);
      return stop(fmt::format("flag provided but not defined: -{}\n", name), 2);
    }
    if (o->type == kind::boolean) {
      bool set = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) {
          return stop(
              fmt::format("invalid boolean value {} for -{}: parse error\n", quote(*value), name),
              2);
        }
        set = *b;
      }
      (name == "configtest" ? opts.ConfigTest : opts.Version) = set;
      continue;
    }
    if (!value) {
      // A text option takes the next argument whatever it looks like, even "-x" or "--".
      if (i + 1 >= args.size()) return stop(fmt::format("flag needs an argument: -{}\n", name), 2);
      value = args[++i];
    }
    (name == "config" ? opts.Config : opts.SpoofHost) = *value;
  }

  ParseOutcome out;
  if (opts.Config.empty() && !opts.Version) {
    out.Stderr = Usage();
    out.Err = Error("-config is a required parameter");
    return out;
  }
  out.Opts = std::move(opts);
  return out;
}

Result<CmdOpts> GetOpts(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + (argc > 0 ? argc : 0));
  ParseOutcome out = ParseArgs(args);
  if (!out.Stderr.empty()) {
    std::fwrite(out.Stderr.data(), 1, out.Stderr.size(), stderr);
    std::fflush(stderr);
  }
  if (out.ExitStatus) std::exit(*out.ExitStatus);
  if (out.Err) return *out.Err;
  return out.Opts;
}

}  // namespace corvane::commandline
