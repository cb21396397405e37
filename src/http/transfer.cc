#include "http/transfer.h"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <climits>
#include <map>
#include <mutex>

#include "base/strconv.h"
#include "http/curlinit.h"
#include "http/easy.h"
#include "http/resolve.h"
#include "http/sessions.h"

namespace corvane::http {
namespace {

using namespace detail;

// agent is a transfer handle with the multi handle that drives it. Agents go from request to
// request instead of being made for each; the multi handle keeps the agent's one idle
// connection, which only requests to the same place under the same trust setting get.
struct agent {
  EasyPtr easy;
  MultiPtr multi;
  curl_socket_t sock = CURL_SOCKET_BAD;  // the kept connection's socket, if one is kept
};

std::unique_ptr<agent> newAgent() {
  auto a = std::make_unique<agent>();
  a->easy.reset(curl_easy_init());
  a->multi.reset(curl_multi_init());
  if (!a->easy || !a->multi) return nullptr;
  curl_multi_setopt(a->multi.get(), CURLMOPT_MAXCONNECTS, 1L);
  return a;
}

// spoiled says whether anything (data, end of stream, an error) arrived on the agent's kept
// connection while it was idle. Such a connection is out of step with its requests: whatever
// it sent answers nothing asked, so the connection is never used again. curl's own check takes
// readable data for a sign of life.
bool spoiled(const agent& a) {
  if (a.sock == CURL_SOCKET_BAD) return false;
  pollfd p{a.sock, POLLIN | POLLPRI | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) != 0;
}

// agentPool holds the idle agents by place; "" holds those that keep no connection.
class agentPool {
 public:
  // take returns an idle agent for place whose connection is sound, or a new one; fresh: a new
  // one in any case.
  std::unique_ptr<agent> take(const std::string& place, bool fresh) {
    while (!fresh) {
      std::unique_ptr<agent> a;
      {
        std::scoped_lock hold(mu);
        auto it = idle.find(place);
        if (it == idle.end() || it->second.empty()) break;
        a = std::move(it->second.back());
        it->second.pop_back();
        --count;
      }
      if (!spoiled(*a)) return a;
      // a goes here, with its connection, outside the lock.
    }
    return newAgent();
  }

  // give keeps a for a later request to place, or lets it go (with its connection) when the
  // place has its share. When the pool is full, an agent kept for another place makes room:
  // places nobody asks for any more do not hold the pool.
  void give(const std::string& place, std::unique_ptr<agent> a) {
    std::unique_ptr<agent> evicted;  // let go after the lock
    std::scoped_lock hold(mu);
    auto& list = idle[place];
    if (list.size() >= MaxIdlePerPlace) return;
    if (count >= MaxIdleAgents) {
      auto other = std::find_if(idle.begin(), idle.end(), [&](const auto& e) {
        return e.first != place && !e.second.empty();
      });
      if (other == idle.end()) return;
      evicted = std::move(other->second.front());
      other->second.erase(other->second.begin());
      if (other->second.empty()) idle.erase(other);
      --count;
    }
    list.push_back(std::move(a));
    ++count;
  }

 private:
  std::mutex mu;  // guards idle and count
  std::map<std::string, std::vector<std::unique_ptr<agent>>> idle;
  size_t count = 0;
};

agentPool& agents() {
  // Never destroyed: a request may still be running while the process exits.
  static auto* pool = new agentPool;
  return *pool;
}

// attemptSetting is what the attempts of one request share.
struct attemptSetting {
  const TransferRequest& req;
  CURLU* url;
  curl_slist* resolved;
  std::chrono::steady_clock::time_point deadline;
  TLSSessions& sessions;
  const std::string& place;
};

// attempt runs the request once, on a kept connection for its place or, with fresh, on a new one.
attempted attempt(std::stop_token ctx, const attemptSetting& set, bool fresh) {
  auto fail = [](TransferError::Stage stage, std::string text) {
    return attempted{TransferError{stage, Error(std::move(text))}};
  };
  const TransferRequest& req = set.req;
  TLSSessions& sessions = set.sessions;
  const std::string& place = set.place;
  long timeoutMs = TimeoutMs(set.deadline);
  auto deadline = set.deadline;
  std::unique_ptr<agent> ag = agents().take(place, fresh);
  if (!ag) return fail(TransferError::Send, "out of memory");
  bool hadConn = ag->sock != CURL_SOCKET_BAD;
  ag->sock = CURL_SOCKET_BAD;
  // Held until the handle has let go of it below.
  std::shared_ptr<void> share = sessions.Share();
  CURL* e = ag->easy.get();
  CURLM* m = ag->multi.get();
  // Nothing of the agent's last request stays: options, headers, body, deadline.
  curl_easy_reset(e);
  exchange x;
  x.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {0};

  ListPtr headers = Headers(req);
  SetOptions(
      e, {req, set.url, set.resolved, headers.get(), sessions, share.get(), timeoutMs, &x, errbuf});

  // The handle lets go of this request's lists and share before it goes back to the pool;
  // an agent whose request failed is not kept.
  bool keep = false;
  struct release {
    std::unique_ptr<agent>& ag;
    const std::string& place;
    bool& keep;
    ~release() {
      Release(ag->easy.get());
      if (keep) agents().give(place, std::move(ag));
    }
  } handBack{ag, place, keep};

  curl_multi_add_handle(m, e);
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  {
    // Cancellation wakes the wait below at once; the callback ends before the request does.
    std::stop_callback wake(ctx, [m] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
        curl_multi_remove_handle(m, e);
        return fail(x.headDone ? TransferError::Body : TransferError::Send,
                    curl_multi_strerror(mc));
      }
      if (running == 0) break;
      if (ctx.stop_requested()) {
        cancelled = true;
        break;
      }
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // curl wakes earlier for its own timers, the deadline among them.
      int waitMs = static_cast<int>(
          std::clamp<std::chrono::milliseconds::rep>(left.count() + 1, 1, INT_MAX));
      curl_multi_poll(m, nullptr, 0, waitMs, nullptr);
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    }
  }
  // The socket of a connection kept for the next request, watched while the agent is idle; it
  // is known only while the handle is still in the multi handle.
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (req.keepAlive && curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK)
    sock = CURL_SOCKET_BAD;
  long connects = 0;
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
  bool reused = hadConn && connects == 0;
  curl_multi_remove_handle(m, e);

  attempted got = Judge(x, result, cancelled, reused, errbuf);
  if (got.keep) {
    ag->sock = sock;
    keep = true;
  }
  return got;
}

}  // namespace

std::string TransferResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return "";
}

std::variant<TransferResponse, TransferError> Transfer(std::stop_token ctx,
                                                       const TransferRequest& req) {
  CurlInit();
  auto fail = [](TransferError::Stage stage, std::string text) {
    return TransferError{stage, Error(std::move(text))};
  };

  auto c = Check(req);
  if (auto* bad = std::get_if<TransferError>(&c)) return std::move(*bad);
  checked& chk = std::get<checked>(c);

  auto start = std::chrono::steady_clock::now();
  if (ctx.stop_requested()) return fail(TransferError::Send, "request cancelled");
  if (req.timeout <= std::chrono::nanoseconds::zero())
    return fail(TransferError::Send, "deadline exceeded");
  auto deadline = start + req.timeout;

  // curl's own lookup cannot be left behind at the deadline (its clean-up waits for it), so the
  // name is looked up here and curl is handed the addresses. The URL keeps the name, and with
  // it the TLS server name and the certificate's host check.
  ListPtr resolved;
  if (NeedsLookUp(chk)) {
    auto addrs = Resolve(ctx, *chk.host, deadline);
    if (!addrs) return TransferError{TransferError::Send, addrs.error()};
    resolved = ResolveEntry(chk, *addrs);
  }
  // A kept connection is only handed to a request for the same place under the same trust.
  std::string place = req.keepAlive ? Place(chk) : "";
  attemptSetting set{req, chk.url.get(), resolved.get(), deadline, *chk.sessions, place};
  auto first = attempt(ctx, set, false);
  // A kept connection that the server had given up on is no answer: the request goes once more,
  // on a connection of its own, within the same deadline.
  if (first.again && !ctx.stop_requested() && std::chrono::steady_clock::now() < deadline)
    return std::move(attempt(ctx, set, true).got);
  return std::move(first.got);
}

}  // namespace corvane::http
