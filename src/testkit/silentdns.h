// SilentDNS runs a piece of a test in a child process whose resolver asks a loopback name
// server that takes every query and never answers: the child has its own mount namespace with
// /etc/resolv.conf and /etc/nsswitch.conf bind-mounted over. As root, or as any user where the
// kernel lets one make a user namespace (the child then has a network namespace of its own too,
// with only its loopback); where neither works (a chroot whose root is not a mount point), the
// piece does not run and the reason comes back instead.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace corvane::testkit {

struct SilentDNSOutcome {
  bool ran = false;  // false: the setting could not be made, text says why
  std::string text;  // what fn returned (empty: no fault found), or why it did not run
};

// ResolverTimeout is how long the child's resolver waits for each query before it gives up.
inline constexpr std::chrono::seconds ResolverTimeout{5};

// WithSilentDNS runs fn in the child and returns its text. The child is killed if it has not
// finished within limit.
SilentDNSOutcome WithSilentDNS(const std::function<std::string()>& fn,
                               std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace corvane::testkit
