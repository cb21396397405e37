// delayproxy puts a network path's delay between a client and a server on loopback: each
// listener forwards the connections it accepts to its target, and every byte, the connection's
// opening and its FIN or reset pay a one-way delay in their direction (the model is in Usage,
// options.cc). One thread: non-blocking sockets on one epoll, the delays on one timerfd over a
// min-heap of due times. The benchmarks use it to put a round trip between corvane and its
// platform stand-in.
#pragma once

#include <iosfwd>

#include "options.h"

namespace corvane::delayproxy {

// Run listens on every mapping, writes the ready lines to ready (see Usage) and forwards until
// SIGINT, SIGTERM or o.maxSeconds; it blocks the process's signals it handles. Returns the exit
// status: 0 after a clean end, 1 when a listener cannot be opened (the reason on stderr).
int Run(const Options& o, std::ostream& ready);

}  // namespace corvane::delayproxy
