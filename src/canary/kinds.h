// kinds is the engine's table of ingestion kinds, one row per kind: how the client that writes a
// target's canaries is built, and how a canary is written with it. The file's word for each kind
// is in configfile/config.h, which the loader reads below the engine; the table checks at compile
// time that it has a row for every word. The table is constant: safe to share.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/error.h"
#include "canary/canary.h"
#include "configfile/config.h"

namespace corvane::http {
class Network;
}

namespace corvane::canary {

struct ingestionKind {
  configfile::IngestionKind kind;
  // client names the kind's client in "missing <client> provider for: <key>".
  std::string_view client;
  // addressed: the client is made for the target's address (IngestionURL, SubmissionAddress);
  // otherwise only the timeout and TLS settings make it, and the address goes with each write.
  bool addressed;
  // newClient builds the real client from the target's settings, on net, and puts it in t.
  void (*newClient)(std::stop_token ctx, const std::shared_ptr<http::Network>& net,
                    const configfile::IngestionDetail& d, targetInfo& t);
  // hasClient tells whether t holds the kind's client.
  bool (*hasClient)(const targetInfo& t);
  // shareClient gives to the kind's client of from.
  void (*shareClient)(const targetInfo& from, targetInfo& to);
  // writeAsync sends c's value to its target and gives the outcome to done, on the network
  // loop's thread or, for a target with no client, within the call: nothing is sent, and no
  // error given, when the target has no client.
  void (*writeAsync)(const canary& c, std::function<void(std::optional<Error>)> done);
};

// KindOf is the row of kind.
const ingestionKind& KindOf(configfile::IngestionKind kind);

}  // namespace corvane::canary
