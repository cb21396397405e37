#include "http/sessions.h"

#include <curl/curl.h>

#include <atomic>
#include <map>
#include <utility>

#include "http/curlinit.h"

namespace corvane::http {

// handle is one share handle with the locks libcurl takes around its data.
struct TLSSessions::handle {
  std::mutex data[CURL_LOCK_DATA_LAST];
  CURLSH* share = nullptr;

  ~handle() {
    if (share != nullptr) curl_share_cleanup(share);
  }
};

namespace {

void lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
  static_cast<std::mutex*>(p)[data].lock();
}

void unlock(CURL*, curl_lock_data data, void* p) { static_cast<std::mutex*>(p)[data].unlock(); }

}  // namespace

TLSSessions::TLSSessions(std::shared_ptr<const CertPool> roots, bool checkCert, Clock now)
    : roots(std::move(roots)), checkCert(checkCert), now(std::move(now)) {
  static std::atomic<std::uint64_t> count{0};
  id = ++count;
  CurlInit();
}

TLSSessions::~TLSSessions() = default;

std::shared_ptr<void> TLSSessions::Share() {
  std::scoped_lock hold(mu);
  auto t = now();
  if (current && t - made < MaxSessionsAge) return {current, current->share};
  // Requests still running hold the old handle; it goes when they are done with it.
  current.reset();
  auto h = std::make_shared<handle>();
  CURLSH* sh = curl_share_init();
  if (sh == nullptr) return nullptr;
  if (curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, lock) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, unlock) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_USERDATA, static_cast<void*>(h->data)) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    curl_share_cleanup(sh);
    return nullptr;
  }
  h->share = sh;
  current = std::move(h);
  made = t;
  return {current, current->share};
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
