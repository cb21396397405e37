// The standard process_ metrics, read from /proc/self at each scrape.
#pragma once

#include <optional>
#include <string>

namespace corvane::metrics {

// AppendProcessMetrics appends process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds, process_start_time_seconds
// and process_threads to out in the text format. A value that cannot be read is left out of
// that scrape.
void AppendProcessMetrics(std::string& out);

// ProcessStartTime is when this process started, in Unix seconds, when /proc tells it.
std::optional<double> ProcessStartTime();

}  // namespace corvane::metrics
