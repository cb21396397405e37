/*
 * The once flag holds concurrent first callers until libcurl's global set-up has finished.
 */
#include "http/curlinit.h"

#include <curl/curl.h>

#include <mutex>

namespace corvane::http {

void CurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace corvane::http
