// encoding is the content coding of a scrape: whether a client's Accept-Encoding takes gzip, and
// the gzip stream (zlib) through which the endpoint (endpoint.h) sends the text when it does. The
// text is rendered and compressed a piece at a time as the client takes it, so a compressed
// scrape holds neither the whole text nor the whole compressed text. A GzipText belongs to one
// scrape and is not safe to share.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "metrics/metrics.h"
#include "metrics/text.h"

struct z_stream_s;

namespace corvane::metrics {

// AcceptsGzip tells whether an Accept-Encoding field value (several fields joined by commas)
// accepts gzip: gzip or x-gzip named with a weight above 0, or, when neither is named, "*" with
// one. Codings and the weight's name are matched without regard to case; an element whose
// weight is not a qvalue (0 to 1, at most three decimals) is ignored. Weights among acceptable
// codings are not compared: gzip is taken whenever it is acceptable.
bool AcceptsGzip(std::string_view acceptEncoding);

// GzipLevel is the scrape's compression level. On a scrape's text the fast levels cost the
// same CPU, 3 making the smallest stream: at 100,000 targets 96 bytes a target against 115 at
// level 1, for about 60 % of level 6's CPU (bench/metrics, BM_DeflateLevel).
inline constexpr int GzipLevel = 3;

// GzipText is one scrape's text as a gzip stream; the registry must outlive it.
class GzipText {
 public:
  GzipText(const GzipText&) = delete;
  GzipText& operator=(const GzipText&) = delete;

  // Read writes the next compressed bytes to buf, at most max (more than 0), and returns how
  // many; 0 once the stream has ended. It fails only when zlib reports a broken stream.
  Result<std::size_t> Read(char* buf, std::size_t max);

 private:
  friend Result<std::unique_ptr<GzipText>> NewGzipText(const Registry&, int);
  explicit GzipText(const Registry& reg) : writer(reg) {}
  TextWriter writer;
  std::string piece;  // the text being compressed; zlib reads it in place
  struct endDeflate {
    void operator()(z_stream_s* z) const;
  };
  std::unique_ptr<z_stream_s, endDeflate> z;
  bool rendered = false;  // the writer has handed over its last piece
  bool ended = false;     // the stream's trailer has been written
};

// NewGzipText starts reg's text as a gzip stream at level (1 to 9). It fails when zlib cannot
// set up its state (out of memory).
Result<std::unique_ptr<GzipText>> NewGzipText(const Registry& reg, int level = GzipLevel);

}  // namespace corvane::metrics
