// Configuration text (a target's broker CN and name, account and kind) as the status page and
// /metrics show it: HTML text on the page, label values in the text format.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metrics.h"
#include "metrics/status.h"
#include "metrics/text.h"

namespace {

// htmlSafe: no markup or attribute end can start in it, every & starts a reference, no control
// but the tab and the newline, no bidirectional control.
bool htmlSafe(std::string_view s) {
  if (s.find_first_of("<>\"'") != std::string_view::npos) return false;
  for (std::size_t i = s.find('&'); i != std::string_view::npos; i = s.find('&', i + 1)) {
    auto rest = s.substr(i);
    if (!rest.starts_with("&amp;") && !rest.starts_with("&lt;") && !rest.starts_with("&gt;") &&
        !rest.starts_with("&quot;") && !rest.starts_with("&#39;"))
      return false;
  }
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return false;
  for (std::string_view bidi : {"\u061C", "\u200E", "\u200F", "\u202A", "\u202B", "\u202C",
                                "\u202D", "\u202E", "\u2066", "\u2067", "\u2068", "\u2069"})
    if (s.find(bidi) != std::string_view::npos) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace corvane::metrics;
  // Four texts, split at NUL bytes.
  std::vector<std::string> parts(4);
  std::size_t p = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && p < 3) {
      ++p;
      continue;
    }
    parts[p].push_back(static_cast<char>(data[i]));
  }
  for (const auto& t : parts) {
    std::string html;
    AppendHTML(html, t);
    if (!htmlSafe(html)) __builtin_trap();
  }

  auto reg = NewRegistry({parts[3], "commit", "branch"});
  reg->ForTarget({parts[0], parts[1], parts[2], parts[3]})->InjectFailed();
  StatusOptions opts{parts[3], 60, 90, 10};
  auto page = StatusPage(*reg, opts, 1e9, 1e9 - 60);
  // Every text shows on the page as its escaped form, which the page takes back whole from the
  // registry's label text.
  for (const auto& t : parts) {
    std::string html;
    AppendHTML(html, t);
    if (page.find(html) == std::string::npos) __builtin_trap();
  }
  // The text format: every line a comment or a sample, whatever the label values hold.
  auto text = Text(*reg);
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) __builtin_trap();  // the text ends with a line end
    char c = text[at];
    if (c != '#' && !(c >= 'a' && c <= 'z') && c != '_') __builtin_trap();
    at = end + 1;
  }
  return 0;
}
