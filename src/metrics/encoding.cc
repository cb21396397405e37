/*
 * Decides from an Accept-Encoding value whether gzip may be sent, and produces a registry's text
 * as a gzip stream that the caller pulls. NewGzipText sets up the zlib state; each Read then
 * renders a piece whenever zlib has used up the last one and deflates it until buf is full or the
 * stream ends. The zlib state, the current piece and the rendered and ended flags carry the
 * position from one Read to the next.
 */
#include "metrics/encoding.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <optional>

namespace corvane::metrics {

namespace {

std::string_view trim(std::string_view s) {
  auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool sameFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) ==
                  (y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y);
         });
}

// qvalue reads a weight in thousandths: "0" or "1", each with up to three decimals, a 1's all
// zero.
std::optional<int> qvalue(std::string_view s) {
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return std::nullopt;
  int whole = s[0] - '0';
  if (s.size() == 1) return whole * 1000;
  // Five characters are a digit, the point and three decimals. "0.25" gives 2 * 100 + 5 * 10 =
  // 250; a bare "1." passes as 1000.
  if (s[1] != '.' || s.size() > 5) return std::nullopt;
  int thousandths = 0, scale = 100;
  for (char c : s.substr(2)) {
    if (c < '0' || c > '9' || (whole == 1 && c != '0')) return std::nullopt;
    thousandths += (c - '0') * scale;
    scale /= 10;
  }
  return whole * 1000 + thousandths;
}

// A piece of text handed to zlib at a time: what it holds besides its own state.
constexpr std::size_t textPiece = 64 * 1024;

}  // namespace

bool AcceptsGzip(std::string_view field) {
  std::optional<int> gzip, any;
  while (!field.empty()) {
    auto comma = field.find(',');
    auto element = field.substr(0, comma);
    field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
    auto semi = element.find(';');
    auto coding = trim(element.substr(0, semi));
    std::optional<int> weight = 1000;
    // Parameters other than q are skipped; a malformed q empties weight, which ends the loop and
    // drops the element.
    while (semi != std::string_view::npos && weight) {
      element = element.substr(semi + 1);
      semi = element.find(';');
      auto param = element.substr(0, semi);
      auto eq = param.find('=');
      if (eq != std::string_view::npos && sameFold(trim(param.substr(0, eq)), "q"))
        weight = qvalue(trim(param.substr(eq + 1)));
    }
    if (!weight || coding.empty()) continue;
    if (sameFold(coding, "gzip") || sameFold(coding, "x-gzip")) {
      gzip = std::max(gzip.value_or(0), *weight);
    } else if (coding == "*") {
      any = std::max(any.value_or(0), *weight);
    }
  }
  // A named gzip decides alone, even at weight 0: "gzip;q=0, *" is refused although "*" stands at
  // 1000.
  if (gzip) return *gzip > 0;
  return any.value_or(0) > 0;
}

void GzipText::endDeflate::operator()(z_stream_s* z) const {
  deflateEnd(z);
  delete z;
}

Result<std::size_t> GzipText::Read(char* buf, std::size_t max) {
  auto* s = z.get();
  s->next_out = reinterpret_cast<Bytef*>(buf);
  s->avail_out = static_cast<uInt>(std::min<std::size_t>(max, UINT_MAX));
  auto room = s->avail_out;
  while (s->avail_out > 0 && !ended) {
    // zlib reads piece in place, so it may be refilled only once avail_in is 0.
    if (s->avail_in == 0 && !rendered) {
      piece.clear();
      rendered = !writer.Next(piece, textPiece);
      s->next_in = reinterpret_cast<Bytef*>(piece.data());
      s->avail_in = static_cast<uInt>(piece.size());
    }
    // Once rendered is set, Z_FINISH is repeated, over several Reads if buf fills, until zlib
    // reports Z_STREAM_END.
    int rc = deflate(s, rendered ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      ended = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {  // Z_BUF_ERROR: it wants the next piece
      return Errorf("error compressing the text: {}", s->msg != nullptr ? s->msg : zError(rc));
    }
  }
  return room - s->avail_out;
}

Result<std::unique_ptr<GzipText>> NewGzipText(const Registry& reg, int level) {
  std::unique_ptr<GzipText> g(new GzipText(reg));
  auto z = std::make_unique<z_stream_s>();
  // 15 + 16: the largest window, and a gzip header and trailer instead of zlib's.
  int rc = deflateInit2(z.get(), level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // On failure z still has its plain deleter, so deflateEnd is called only on a state that was set
  // up.
  if (rc != Z_OK) return Errorf("cannot start the gzip stream: {}", zError(rc));
  g->z.reset(z.release());
  return g;
}

}  // namespace corvane::metrics
