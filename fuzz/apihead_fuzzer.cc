// The web API's answer head as libcurl hands it over line by line, and the judgement of the
// attempt it ends: status, interim answers, 408 on a kept connection, a head cut short.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/easy.h"
#include "http/transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace corvane::http;
  if (size < 2) return 0;
  // The first byte chooses the attempt's end and whether it ran on a kept connection and wanted
  // the body; the rest is the head, split after each line end.
  static constexpr CURLcode ends[] = {CURLE_OK,
                                      CURLE_GOT_NOTHING,
                                      CURLE_RECV_ERROR,
                                      CURLE_SEND_ERROR,
                                      CURLE_COULDNT_CONNECT,
                                      CURLE_OPERATION_TIMEDOUT,
                                      CURLE_FILESIZE_EXCEEDED,
                                      CURLE_WRITE_ERROR};
  CURLcode result = ends[data[0] % std::size(ends)];
  bool reused = (data[0] & 0x10) != 0;
  TransferRequest req;
  req.readBody = (data[0] & 0x40) != 0;
  req.maxBody = data[1] * 16u;
  detail::exchange x;
  x.req = &req;
  std::string_view head(reinterpret_cast<const char*>(data + 2), size - 2);
  bool stopped = false;
  std::string atHeadEnd;  // the status once the head was over: what follows (trailers) keeps it
  while (!head.empty() && !stopped) {
    auto end = head.find('\n');
    auto line = head.substr(0, end == std::string_view::npos ? head.size() : end + 1);
    head.remove_prefix(line.size());
    bool wasDone = x.headDone;
    stopped = !detail::HeaderLine(x, line);
    if (x.headDone && !wasDone) atHeadEnd = x.resp.status;
  }
  if (x.headDone && x.resp.status != atHeadEnd) __builtin_trap();
  if (stopped != x.stoppedAtHead || (x.stoppedAtHead && req.readBody)) __builtin_trap();
  if (x.resp.code < 0 || x.resp.code > 999) __builtin_trap();
  char errbuf[CURL_ERROR_SIZE] = "peer said \x1b[2J\r\nforged";
  auto got = detail::Judge(x, result, reused, errbuf);
  if (const auto* r = std::get_if<TransferResponse>(&got.got)) {
    // An answer is a whole head with a final status; a 408 on a kept connection is sent again.
    if (!x.headDone || r->code < 200) __builtin_trap();
    if (got.again != (reused && r->code == 408)) __builtin_trap();
  } else {
    const auto& e = std::get<TransferError>(got.got);
    if (e.err.Text().empty() || got.keep) __builtin_trap();
    // What curl's text quotes of the server reaches the log escaped.
    if (e.err.Text().find_first_of("\r\n\x1b") != std::string::npos) __builtin_trap();
    if (got.again && !reused) __builtin_trap();
  }
  return 0;
}
