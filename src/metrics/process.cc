#include "metrics/process.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::metrics {
namespace {

// statFields returns the fields of /proc/self/stat's line after the command name, which may
// itself hold spaces and parentheses: the fields start after the last ')'. Field 3 of proc(5)
// (state) is element 0.
std::optional<std::vector<std::string>> statFields(std::string_view line) {
  auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream in{std::string(line.substr(close + 1))};
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(std::move(w));
  if (out.size() < 22) return std::nullopt;
  return out;
}

std::optional<double> bootTime(std::string_view procStat) {
  std::istringstream f{std::string(procStat)};
  for (std::string key; f >> key;) {
    if (key == "btime") {
      double v;
      if (f >> v) return v;
      return std::nullopt;
    }
    f.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

// firstLine is the first line of a file, or nothing when it cannot be read.
std::string firstLine(const char* path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

std::string wholeFile(const char* path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::optional<double> openFDs() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return std::nullopt;
  double n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory handle read just now
}

void add(std::string& out, const char* name, const char* help, const char* type,
         std::optional<double> v) {
  // An empty value writes no HELP or TYPE line either.
  if (!v) return;
  fmt::format_to(std::back_inserter(out), "# HELP {0} {1}\n# TYPE {0} {2}\n{0} {3}\n", name, help,
                 type, *v);
}

}  // namespace

ProcessStat ReadProcessStat(std::string_view selfStat, std::string_view procStat, double ticks,
                            double page) {
  ProcessStat got;
  auto s = statFields(selfStat);
  if (!s) return got;
  // proc(5) fields 14, 15, 20, 22, 23 and 24, less the two before the list.
  auto num = [&](std::size_t field) { return std::stod((*s)[field - 3]); };
  try {
    got.cpu = (num(14) + num(15)) / ticks;
    got.threads = num(20);
    if (auto boot = bootTime(procStat)) got.start = *boot + num(22) / ticks;
    got.vsize = num(23);
    got.rss = num(24) * page;
  } catch (const std::exception&) {
    // A field that does not read as a number is left out, and those after it.
  }
  return got;
}

void AppendProcessMetrics(std::string& out) {
  double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  auto [cpu, threads, start, vsize, rss] =
      ReadProcessStat(firstLine("/proc/self/stat"), wholeFile("/proc/stat"), ticks, page);
  std::optional<double> maxFDs;
  if (rlimit r{}; ::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
    maxFDs = static_cast<double>(r.rlim_cur);

  add(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
      "counter", cpu);
  add(out, "process_open_fds", "Number of open file descriptors.", "gauge", openFDs());
  add(out, "process_max_fds", "Maximum number of open file descriptors.", "gauge", maxFDs);
  add(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge", vsize);
  add(out, "process_resident_memory_bytes", "Resident memory size in bytes.", "gauge", rss);
  add(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
      "gauge", start);
  add(out, "process_threads", "Number of OS threads in the process.", "gauge", threads);
}

std::optional<double> ProcessStartTime() {
  return ReadProcessStat(firstLine("/proc/self/stat"), wholeFile("/proc/stat"),
                         static_cast<double>(::sysconf(_SC_CLK_TCK)), 1)
      .start;
}

}  // namespace corvane::metrics
