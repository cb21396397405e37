// The option parser. The input is an argument vector: arguments separated by NUL bytes, after
// the program path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commandline/commandline.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::vector<std::string> args{"corvane"};
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  if (size > 0) args.push_back(cur);

  auto out = corvane::commandline::ParseArgs(args);
  // Whatever does not end the process and is no error must be runnable: a -config to load,
  // or -version.
  if (!out.ExitStatus && !out.Err && out.Opts.Config.empty() && !out.Opts.Version) __builtin_trap();
  if (out.ExitStatus && *out.ExitStatus != 0 && *out.ExitStatus != 2) __builtin_trap();
  // A bad boolean value is shown quoted: whatever it holds, the message stays one line.
  if (out.Stderr.rfind("invalid boolean value ", 0) == 0) {
    std::string_view first(out.Stderr);
    first = first.substr(0, first.find('\n'));
    for (unsigned char c : first)
      if (c < 0x20 || c == 0x7f) __builtin_trap();
  }
  return 0;
}
