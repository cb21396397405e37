// The integer and boolean syntax of the configuration and the command line, each checked
// against a plain reading of its documented rule.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/strconv.h"
#include "commandline/commandline.h"
#include "memfile.h"
#include "xmlwrap/xmlwrap.h"

namespace {

// An optional sign, then one or more decimal digits, within int64.
std::optional<std::int64_t> referenceInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > (__int128(1) << 64)) v = __int128(1) << 64;  // past the range either way
  }
  if (neg) v = -v;
  if (v < std::numeric_limits<std::int64_t>::min() || v > std::numeric_limits<std::int64_t>::max())
    return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// The configuration's booleans: "true" or "false" in any case, where the long s (U+017F)
// counts as an "s" as in Unicode's simple case folding.
std::optional<bool> referenceXMLBool(std::string_view s) {
  std::string up;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.substr(i, 2) == "\xC5\xBF") {
      up += 'S';
      ++i;
    } else if (s[i] >= 'a' && s[i] <= 'z') {
      up += static_cast<char>(s[i] - 'a' + 'A');
    } else {
      up += s[i];
    }
  }
  if (up == "TRUE") return true;
  if (up == "FALSE") return false;
  return std::nullopt;
}

// The command line's booleans.
std::optional<bool> referenceFlagBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

std::string xmlEscaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '<') {
      out += "&lt;";
    } else if (c == '&') {
      out += "&amp;";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto n = corvane::ParseInt64(text);
  auto want = referenceInt(text);
  if (bool(n) != bool(want) || (n && *n != *want)) __builtin_trap();

  auto flags = corvane::commandline::ParseArgs(
      {"corvane", "-config", "c.xml", "-configtest=" + std::string(text)});
  auto flag = referenceFlagBool(text);
  if (bool(flags.ExitStatus) == bool(flag)) __builtin_trap();
  if (flag && flags.Opts.ConfigTest != *flag) __builtin_trap();

  static corvane::fuzz::MemFile file;
  std::string doc = "<a><b>" + xmlEscaped(text) + "</b></a>";
  auto x = corvane::xmlwrap::NewXMLWrap(
      file.Set(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()));
  if (!x) return 0;  // not XML text (broken UTF-8, a control character)
  auto s = x->GetXpathString("/a/b");
  if (!s) return 0;  // markup the escape let through, e.g. "]]>"
  auto b = x->GetXpathBool("/a/b");
  auto wantBool = referenceXMLBool(*s);
  if (bool(b) != bool(wantBool) || (b && *b != *wantBool)) __builtin_trap();
  return 0;
}
