// The standard process_ metrics, read from /proc/self at each scrape.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::metrics {

// AppendProcessMetrics appends process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds, process_start_time_seconds
// and process_threads to out in the text format. A value that cannot be read is left out of
// that scrape.
void AppendProcessMetrics(std::string& out);

// ProcessStat is what a scrape reads from /proc/self/stat's line and /proc/stat; a value that
// does not read as a number is absent.
struct ProcessStat {
  std::optional<double> cpu, threads, start, vsize, rss;
};

// ReadProcessStat reads selfStat (the line of /proc/self/stat) and procStat (the text of
// /proc/stat, for the boot time) with the clock's ticks per second and the page size. It never
// fails: whatever it cannot read is left out.
ProcessStat ReadProcessStat(std::string_view selfStat, std::string_view procStat, double ticks,
                            double page);

// ProcessStartTime is when this process started, in Unix seconds, when /proc tells it.
std::optional<double> ProcessStartTime();

}  // namespace corvane::metrics
