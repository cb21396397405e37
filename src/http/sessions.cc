#include "http/sessions.h"

#include <curl/curl.h>

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace corvane::http {

struct TLSSessions::locks {
  std::mutex data[CURL_LOCK_DATA_LAST];
};

namespace {

void lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
  static_cast<std::mutex*>(p)[data].lock();
}

void unlock(CURL*, curl_lock_data data, void* p) { static_cast<std::mutex*>(p)[data].unlock(); }

}  // namespace

void CurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

TLSSessions::TLSSessions(std::shared_ptr<const CertPool> roots, bool checkCert)
    : roots(std::move(roots)), checkCert(checkCert), mu(std::make_unique<locks>()) {
  static std::atomic<std::uint64_t> made{0};
  id = ++made;
  CurlInit();
  CURLSH* sh = curl_share_init();
  if (sh == nullptr) return;
  if (curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, lock) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, unlock) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_USERDATA, static_cast<void*>(mu->data)) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    curl_share_cleanup(sh);
    return;
  }
  share = sh;
}

TLSSessions::~TLSSessions() {
  if (share != nullptr) curl_share_cleanup(static_cast<CURLSH*>(share));
}

std::shared_ptr<TLSSessions> SessionsFor(const std::shared_ptr<const CertPool>& roots,
                                         bool checkCert) {
  // Kept for the process's life: a process has a few trust settings, and a request made without
  // a client's cache still finds the sessions and kept connections of the last one.
  static std::mutex mu;
  static auto* caches =
      new std::map<std::pair<const CertPool*, bool>, std::shared_ptr<TLSSessions>>;
  std::scoped_lock hold(mu);
  auto& cache = (*caches)[std::make_pair(roots.get(), checkCert)];
  if (!cache) cache = std::make_shared<TLSSessions>(roots, checkCert);
  return cache;
}

}  // namespace corvane::http
