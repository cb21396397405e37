// easy holds the libcurl steps of the loop's AsyncTransfer: checking a request, the name's
// addresses for curl, the easy handle's options and callbacks, and how an attempt's outcome is
// worded. Internal to http.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/deleter.h"
#include "http/sessions.h"
#include "http/transfer.h"

namespace corvane::http::detail {

using EasyPtr = std::unique_ptr<CURL, Deleter<curl_easy_cleanup>>;
using MultiPtr = std::unique_ptr<CURLM, Deleter<curl_multi_cleanup>>;
using URLPtr = std::unique_ptr<CURLU, Deleter<curl_url_cleanup>>;
using ListPtr = std::unique_ptr<curl_slist, Deleter<curl_slist_free_all>>;

// exchange is the state the callbacks of one transfer share.
struct exchange {
  const TransferRequest* req = nullptr;
  size_t sent = 0;
  TransferResponse resp;
  bool headDone = false;       // the final status line and its headers arrived
  bool stoppedAtHead = false;  // ended on purpose after the head (readBody false)
  bool tooLarge = false;       // the body passed req->maxBody
  int socketErrno = 0;         // why curl could not make a socket, when it could not
};

// HeaderLine takes one line of the answer's head as curl hands it over, its line end included:
// a status line starts the head afresh (an interim answer's headers go with it). False ends the
// transfer: the head is over and the body is not wanted. Lines after the head (a chunked body's
// trailers) change nothing.
bool HeaderLine(exchange& x, std::string_view line);

// checked is a request that passed the checks made before anything is sent.
struct checked {
  URLPtr url;
  std::optional<std::string> host, port;
  std::shared_ptr<TLSSessions> sessions;
};

// Check parses the URL and the method, and finds the trust setting's session cache: the
// request's own, or trust's for its roots.
std::variant<checked, TransferError> Check(const TransferRequest& req, TrustSettings& trust);

// ResolveEntry is curl's CURLOPT_RESOLVE entry for the host's addresses; null for a literal.
ListPtr ResolveEntry(const checked& c, const std::vector<std::string>& addrs);

// Place is what a kept connection is handed by: scheme, host, port and trust setting.
std::string Place(const checked& c);

// NeedsLookUp says whether the host is a name to look up (not a bracketed literal).
bool NeedsLookUp(const checked& c);

// attemptOptions is what one attempt's options are made from; the lists stay the caller's
// until the handle lets go of them.
struct attemptOptions {
  const TransferRequest& req;
  CURLU* url;
  curl_slist* resolved;
  curl_slist* headers;
  TLSSessions& sessions;
  void* share;  // the sessions' share handle, or null
  long timeoutMs;
  exchange* x;
  char* errbuf;  // CURL_ERROR_SIZE bytes
};

// Headers is the request's header list: the caller's, and none of curl's own.
ListPtr Headers(const TransferRequest& req);

// SetOptions readies a reset easy handle for one attempt.
void SetOptions(CURL* e, const attemptOptions& o);

// Release makes a handle let go of the lists and share of its last attempt.
void Release(CURL* e);

// TimeoutMs is curl's timeout for the time left from now until deadline, at least 1 ms.
long TimeoutMs(std::chrono::steady_clock::time_point deadline,
               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// attempted is one attempt's outcome. again says that a kept connection turned out dead before
// any of the request was answered: the server had closed it, or answered 408 to say it gave up
// on it.
struct attempted {
  std::variant<TransferResponse, TransferError> got;
  bool again = false;
  bool keep = false;  // the connection may serve a later request
};

// Judge words the outcome of an attempt that ended with result; reused says that it ran on a
// kept connection.
attempted Judge(exchange& x, CURLcode result, bool reused, const char* errbuf);

}  // namespace corvane::http::detail
