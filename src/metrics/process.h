// The standard process_ metrics, read from /proc/self at each scrape: prometheus-cpp exports
// only what is registered with it.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <memory>

namespace corvane::metrics {

// NewProcessCollector returns a collectable with process_cpu_seconds_total,
// process_resident_memory_bytes, process_virtual_memory_bytes, process_open_fds,
// process_max_fds, process_start_time_seconds and process_threads. A value that cannot be read
// is left out of that scrape.
std::shared_ptr<prometheus::Collectable> NewProcessCollector();

}  // namespace corvane::metrics
