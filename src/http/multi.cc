#include "http/multi.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/curlinit.h"
#include "http/easy.h"
#include "http/resolve.h"

namespace corvane::http {

using namespace detail;

bool KeptConnections::Take(const std::string& place) {
  std::scoped_lock hold(mu);
  auto& n = perPlace[place];
  if (total >= bound.inAll || n >= bound.perPlace) {
    if (n == 0) perPlace.erase(place);
    return false;
  }
  ++n;
  ++total;
  return true;
}

void KeptConnections::Give(const std::string& place) {
  std::scoped_lock hold(mu);
  auto it = perPlace.find(place);
  if (it == perPlace.end()) return;
  --total;
  if (--it->second == 0) perPlace.erase(it);
}

KeptBound KeptConnections::Bound() {
  std::scoped_lock hold(mu);
  return bound;
}

void KeptConnections::Size(size_t n) {
  n = std::clamp<size_t>(n, 1, MaxKeptConnections);
  std::scoped_lock hold(mu);
  bound = {n, n};
}

// AsyncTransfer::impl is the state of one AsyncTransfer, touched on the loop's thread only
// (but for the look-up helpers, which reach it through Post).
struct AsyncTransfer::impl : std::enable_shared_from_this<impl> {
  // driver is the multi handle of one trust setting: its kept connections are handed only to
  // requests under that setting.
  struct driver {
    impl* owner;
    MultiPtr multi;
    loop::EventLoop::TimerId timer = 0;
  };

  // job is one exchange from Start to its completion.
  struct job {
    ID id;
    TransferRequest req;
    std::string body;  // req.body views it
    checked chk;
    Completion done;
    Clock::time_point deadline;
    Clock::time_point start;
    std::stop_source cancel;  // ends its look-up
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    loop::EventLoop::TimerId lookUpTimer = 0;
    ListPtr resolved, headers;
    EasyPtr easy;
    std::shared_ptr<void> share;
    driver* drv = nullptr;  // set while the handle is in a multi handle
    exchange x;
    char errbuf[CURL_ERROR_SIZE] = {0};
    bool fresh = false;  // the second attempt, on a connection of its own
    std::string place;   // what its connection is kept for
  };

  impl(loop::EventLoop& l, LookUpHelpers* shared, TrustSettings* t, KeptConnections* k)
      : loop(l),
        helpers(shared),
        trust(t != nullptr ? t : &ownTrust),
        kept(k != nullptr ? k : &ownKept) {}

  loop::EventLoop& loop;
  ID next = 1;
  std::unordered_map<ID, std::unique_ptr<job>> jobs;
  std::map<std::uint64_t, std::unique_ptr<driver>> drivers;  // by the sessions' ID
  std::unordered_map<curl_socket_t, driver*> idleSockets;    // kept connections, watched
  std::unordered_map<curl_socket_t, std::string> placeOf;    // of each socket a request used
  std::unordered_map<curl_socket_t, std::string> counted;    // sockets kept, by place
  LookUpHelpers* helpers;                                    // shared, or ownHelpers once made
  std::unique_ptr<LookUpHelpers> ownHelpers;
  TrustSettings ownTrust;
  TrustSettings* trust;  // shared, or ownTrust
  KeptConnections ownKept;
  KeptConnections* kept;  // shared, or ownKept

  driver* driverFor(std::uint64_t trust);
  void launch(job& j);
  void lookedUp(ID id, Result<std::vector<std::string>> addrs);
  void drain(driver& d);
  void finish(ID id, Outcome got);
  void detach(job& j);
  void idleEvent(curl_socket_t s);
  void dropIdle(curl_socket_t s);
  void forget(curl_socket_t s);
  void cancel(ID id);
  void finishSoon(ID id, TransferError::Stage stage, Error err);

  static int onSocket(CURL* e, curl_socket_t s, int what, void* userp, void* socketp);
  static int onTimer(CURLM* m, long ms, void* userp);
  static int onClose(void* clientp, curl_socket_t s);
};

void AsyncTransfer::impl::cancel(ID id) {
  auto it = jobs.find(id);
  if (it == jobs.end()) return;
  auto stage = it->second->x.headDone ? TransferError::Body : TransferError::Send;
  finish(id, TransferError{stage, Error("request cancelled")});
}

// finishSoon ends an exchange from the loop, not from inside the caller.
void AsyncTransfer::impl::finishSoon(ID id, TransferError::Stage stage, Error err) {
  loop.Post([self = weak_from_this(), id, stage, err = std::move(err)]() mutable {
    if (auto sp = self.lock()) sp->finish(id, TransferError{stage, std::move(err)});
  });
}

// onClose forgets a socket curl closes, so that its number, once used again, starts clean.
int AsyncTransfer::impl::onClose(void* clientp, curl_socket_t s) {
  impl& self = *static_cast<driver*>(clientp)->owner;
  self.forget(s);
  self.idleSockets.erase(s);
  if (self.loop.Watched(s)) self.loop.Unwatch(s);
  return ::close(s);
}

void AsyncTransfer::impl::forget(curl_socket_t s) {
  if (auto it = counted.find(s); it != counted.end()) {
    kept->Give(it->second);
    counted.erase(it);
  }
  placeOf.erase(s);
}

int AsyncTransfer::impl::onSocket(CURL* e, curl_socket_t s, int what, void* userp, void*) {
  auto* d = static_cast<driver*>(userp);
  impl& self = *d->owner;
  if (what != CURL_POLL_REMOVE && self.placeOf.count(s) == 0) {
    void* priv = nullptr;
    curl_easy_getinfo(e, CURLINFO_PRIVATE, &priv);
    auto it = self.jobs.find(static_cast<ID>(reinterpret_cast<std::uintptr_t>(priv)));
    if (it != self.jobs.end() && !it->second->place.empty()) self.placeOf[s] = it->second->place;
  }
  if (what == CURL_POLL_REMOVE) {
    // No transfer uses the socket now: a connection kept for later, or one about to close. One
    // past the network's bound is shut down: curl finds it dead and closes it.
    if (auto place = self.placeOf.find(s);
        place != self.placeOf.end() && self.counted.count(s) == 0) {
      if (!self.kept->Take(place->second)) {
        // Not watched any more: a shut socket is readable for good, and its transfer's watch
        // would wake the loop for it at once, again and again.
        if (self.loop.Watched(s)) self.loop.Unwatch(s);
        ::shutdown(s, SHUT_RDWR);
        return 0;
      }
      self.counted[s] = place->second;
    }
    // Watched while idle, so that whatever arrives on it spoils it.
    self.idleSockets[s] = d;
    try {
      self.loop.Watch(s, EPOLLIN | EPOLLRDHUP, [&self, s](std::uint32_t) { self.idleEvent(s); });
    } catch (const std::system_error&) {
      self.idleSockets.erase(s);  // closed already: nothing to watch
    }
    return 0;
  }
  self.idleSockets.erase(s);
  std::uint32_t ev = ((what & CURL_POLL_IN) ? std::uint32_t{EPOLLIN} : 0u) |
                     ((what & CURL_POLL_OUT) ? std::uint32_t{EPOLLOUT} : 0u);
  try {
    self.loop.Watch(s, ev, [d, s](std::uint32_t got) {
      int flags = ((got & EPOLLIN) ? CURL_CSELECT_IN : 0) |
                  ((got & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                  ((got & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
      int running = 0;
      curl_multi_socket_action(d->multi.get(), s, flags, &running);
      d->owner->drain(*d);
    });
  } catch (const std::system_error&) {
    return -1;  // curl fails the transfers on the socket
  }
  return 0;
}

// idleEvent: something arrived on a kept connection between requests. It answers nothing asked,
// so the connection is shut down here; curl finds it dead when it next looks and opens another.
// curl's own check would take readable data on a TLS connection for a sign of life.
void AsyncTransfer::impl::idleEvent(curl_socket_t s) {
  loop.Unwatch(s);
  if (idleSockets.erase(s) != 0) ::shutdown(s, SHUT_RDWR);
}

// dropIdle shuts a kept connection down whose last answer was not the one asked for; whatever
// else the peer sends on it is never read as another request's answer.
void AsyncTransfer::impl::dropIdle(curl_socket_t s) {
  if (idleSockets.erase(s) == 0) return;
  loop.Unwatch(s);
  ::shutdown(s, SHUT_RDWR);
}

int AsyncTransfer::impl::onTimer(CURLM*, long ms, void* userp) {
  auto* d = static_cast<driver*>(userp);
  auto& loop = d->owner->loop;
  if (d->timer != 0) loop.Cancel(d->timer);
  d->timer = 0;
  if (ms < 0) return 0;
  d->timer = loop.After(std::chrono::milliseconds(ms), [d] {
    d->timer = 0;
    int running = 0;
    curl_multi_socket_action(d->multi.get(), CURL_SOCKET_TIMEOUT, 0, &running);
    d->owner->drain(*d);
  });
  return 0;
}

AsyncTransfer::impl::driver* AsyncTransfer::impl::driverFor(std::uint64_t trust) {
  auto& d = drivers[trust];
  if (d) return d.get();
  d = std::make_unique<driver>();
  d->owner = this;
  d->multi.reset(curl_multi_init());
  if (!d->multi) {
    drivers.erase(trust);
    return nullptr;
  }
  CURLM* m = d->multi.get();
  curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, onSocket);
  curl_multi_setopt(m, CURLMOPT_SOCKETDATA, d.get());
  curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, onTimer);
  curl_multi_setopt(m, CURLMOPT_TIMERDATA, d.get());
  curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(kept->Bound().inAll));
  return d.get();
}

void AsyncTransfer::impl::launch(job& j) {
  auto fail = [&](std::string text) { finishSoon(j.id, TransferError::Send, Error(text)); };
  if (!j.easy) j.easy.reset(curl_easy_init());
  if (!j.easy) return fail("out of memory");
  CURL* e = j.easy.get();
  curl_easy_reset(e);
  j.x = exchange{};
  j.x.req = &j.req;
  j.errbuf[0] = '\0';
  j.headers = Headers(j.req);
  j.share = j.chk.sessions->Share(loop.GetClock().Now());
  SetOptions(e, {j.req, j.chk.url.get(), j.resolved.get(), j.headers.get(), *j.chk.sessions,
                 j.share.get(), TimeoutMs(j.deadline, loop.GetClock().Now()), &j.x, j.errbuf});
  if (j.fresh) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<std::uintptr_t>(j.id)));
  driver* d = driverFor(j.chk.sessions->ID());
  if (!d) return fail("out of memory");
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onClose);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, d);
  if (CURLMcode mc = curl_multi_add_handle(d->multi.get(), e); mc != CURLM_OK)
    return fail(curl_multi_strerror(mc));
  j.drv = d;
}

// detach takes the job's handle out of its multi handle and lets go of what the handle held.
void AsyncTransfer::impl::detach(job& j) {
  if (j.lookUpTimer != 0) loop.Cancel(j.lookUpTimer);
  j.lookUpTimer = 0;
  if (j.drv) curl_multi_remove_handle(j.drv->multi.get(), j.easy.get());
  j.drv = nullptr;
  if (j.easy) Release(j.easy.get());
  j.share.reset();
}

void AsyncTransfer::impl::drain(driver& d) {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(d.multi.get(), &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* e = msg->easy_handle;
    CURLcode result = msg->data.result;
    void* priv = nullptr;
    curl_easy_getinfo(e, CURLINFO_PRIVATE, &priv);
    auto it = jobs.find(static_cast<ID>(reinterpret_cast<std::uintptr_t>(priv)));
    if (it == jobs.end()) {
      curl_multi_remove_handle(d.multi.get(), e);
      continue;
    }
    job& j = *it->second;
    long connects = 0;
    curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
    curl_socket_t used = CURL_SOCKET_BAD;
    if (j.req.keepAlive) curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &used);
    detach(j);
    attempted got = Judge(j.x, result, connects == 0, j.errbuf);
    if (auto* resp = std::get_if<TransferResponse>(&got.got); resp && used != CURL_SOCKET_BAD) {
      resp->Drop = [self = weak_from_this(), used] {
        if (auto sp = self.lock()) sp->dropIdle(used);
      };
    }
    // A kept connection that the server had given up on is no answer: the request goes once
    // more, on a connection of its own, within the same deadline.
    if (got.again && !j.fresh && loop.GetClock().Now() < j.deadline) {
      j.fresh = true;
      launch(j);
      continue;
    }
    finish(j.id, std::move(got.got));
  }
}

void AsyncTransfer::impl::finish(ID id, Outcome got) {
  auto it = jobs.find(id);
  if (it == jobs.end()) return;
  std::unique_ptr<job> j = std::move(it->second);
  jobs.erase(it);
  detach(*j);
  j->cancel.request_stop();
  j->onStop.reset();  // waits for a cancellation being posted from another thread
  Completion done = std::move(j->done);
  j.reset();
  done(std::move(got));
}

void AsyncTransfer::impl::lookedUp(ID id, Result<std::vector<std::string>> addrs) {
  auto it = jobs.find(id);
  if (it == jobs.end()) return;
  job& j = *it->second;
  if (j.lookUpTimer != 0) loop.Cancel(j.lookUpTimer);
  j.lookUpTimer = 0;
  if (!addrs) return finish(id, TransferError{TransferError::Send, addrs.error()});
  j.resolved = ResolveEntry(j.chk, *addrs);
  launch(j);
}

AsyncTransfer::AsyncTransfer(loop::EventLoop& loop, LookUpHelpers* helpers, TrustSettings* trust,
                             KeptConnections* kept)
    : p(std::make_shared<impl>(loop, helpers, trust, kept)) {
  CurlInit();
}

AsyncTransfer::~AsyncTransfer() {
  for (auto& [id, j] : p->jobs) j->cancel.request_stop();
  p->ownHelpers.reset();  // shared helpers are joined by their owner
  for (auto& [id, j] : p->jobs) {
    j->onStop.reset();
    p->detach(*j);
  }
  p->jobs.clear();
  for (auto& [trust, d] : p->drivers) {
    d->multi.reset();  // closes the kept connections
    if (d->timer != 0) p->loop.Cancel(d->timer);
  }
  for (auto& [s, d] : p->idleSockets) p->loop.Unwatch(s);
  p->idleSockets.clear();
  for (auto& [s, place] : p->counted) p->kept->Give(place);  // closed with the multi handles
  p->counted.clear();
  p->drivers.clear();
}

size_t AsyncTransfer::InFlight() const { return p->jobs.size(); }

bool AsyncTransfer::Cancel(ID id) {
  auto it = p->jobs.find(id);
  if (it == p->jobs.end()) return false;
  p->cancel(id);
  return true;
}

AsyncTransfer::ID AsyncTransfer::Start(const TransferRequest& req, Completion done,
                                       std::stop_token ctx) {
  impl& s = *p;
  ID id = s.next++;
  auto j = std::make_unique<impl::job>();
  j->id = id;
  j->req = req;
  j->body = std::string(req.body);
  j->req.body = j->body;
  j->done = std::move(done);
  j->start = s.loop.GetClock().Now();
  j->deadline = j->start + std::chrono::ceil<Clock::duration>(req.timeout);
  j->x.req = &j->req;
  impl::job& job = *j;
  s.jobs.emplace(id, std::move(j));
  std::weak_ptr<impl> self = p;
  // An exchange that ends before it begins still completes from the loop, never inside Start.
  auto failSoon = [&](TransferError::Stage stage, Error err) {
    s.finishSoon(id, stage, std::move(err));
    return id;
  };

  auto c = Check(job.req, *s.trust);
  if (auto* bad = std::get_if<TransferError>(&c)) return failSoon(bad->stage, bad->err);
  job.chk = std::move(std::get<checked>(c));
  if (req.keepAlive) job.place = Place(job.chk);
  if (ctx.stop_requested()) return failSoon(TransferError::Send, Error("request cancelled"));
  if (req.timeout <= std::chrono::nanoseconds::zero())
    return failSoon(TransferError::Send, Error("deadline exceeded"));
  if (ctx.stop_possible()) {
    loop::EventLoop* l = &s.loop;
    job.onStop.emplace(ctx, std::function<void()>([l, self, id] {
                         l->Post([self, id] {
                           if (auto sp = self.lock()) sp->cancel(id);
                         });
                       }));
  }
  if (NeedsLookUp(job.chk)) {
    if (!s.helpers) {
      s.ownHelpers = std::make_unique<LookUpHelpers>();
      s.helpers = s.ownHelpers.get();
    }
    if (auto addrs = s.helpers->Names().Known(*job.chk.host)) {
      job.resolved = ResolveEntry(job.chk, *addrs);
    } else {
      // The deadline holds even when every helper is busy with other names.
      job.lookUpTimer = s.loop.After(job.deadline - s.loop.GetClock().Now(), [&s, id,
                                                                              start = job.start] {
        auto it = s.jobs.find(id);
        if (it == s.jobs.end()) return;
        it->second->lookUpTimer = 0;
        auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(s.loop.GetClock().Now() - start);
        s.finish(
            id, TransferError{TransferError::Send,
                              Errorf("Resolving timed out after {} milliseconds", waited.count())});
      });
      s.helpers->Push(*job.chk.host, job.deadline, job.cancel.get_token(),
                      [l = &s.loop, self, id, host = *job.chk.host](Lookup got) {
                        l->Post([self, id, addrs = Worded(host, std::move(got))]() mutable {
                          if (auto sp = self.lock()) sp->lookedUp(id, std::move(addrs));
                        });
                      });
      return id;
    }
  }
  s.launch(job);
  return id;
}

}  // namespace corvane::http
