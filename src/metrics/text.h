// text writes a Registry's series and the process metrics in the Prometheus text format. The
// endpoint (endpoint.h) pulls a scrape's text through a TextWriter in pieces the size of its
// send buffer, so a scrape never holds the whole text (17 MB at ten thousand targets) in memory;
// tests and benchmarks take it whole with Text. A TextWriter belongs to one scrape and is not
// safe to share; many may read one registry at once, also while recorders record.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metrics.h"

namespace corvane::metrics {

// TextWriter is one scrape's place in the text. The targets and accounts it writes are those
// the registry held when it was made; the registry must outlive it.
class TextWriter {
 public:
  explicit TextWriter(const Registry& reg);

  // Next appends the next lines of the text to out until out has grown by at least want bytes
  // or the text has ended. It returns false, appending nothing, once the text has ended.
  bool Next(std::string& out, std::size_t want);

 private:
  const Registry& reg;
  std::vector<const Registry::target*> targets;
  std::vector<const Registry::account*> accounts;
  std::size_t section = 0;
  std::size_t row = 0;
  bool headDone = false;
};

// Sink receives the text piece by piece; it returns false to stop (the client has gone).
using Sink = std::function<bool(std::string_view)>;

// WriteText hands reg's text to out in pieces of about chunk bytes; it returns false when out
// stopped it.
bool WriteText(const Registry& reg, const Sink& out, std::size_t chunk = 64 * 1024);

// Text is what a scrape of the endpoint answers, whole.
std::string Text(const Registry& reg);

}  // namespace corvane::metrics
