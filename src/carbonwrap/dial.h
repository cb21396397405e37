// dial brings the shared TCP steps (http/dial.h) into the Carbon client's names.
#pragma once

#include "http/dial.h"

namespace corvane::carbonwrap {

using http::tcp::addrList;
using http::tcp::Clock;
using http::tcp::connectResult;
using http::tcp::deadlineExceeded;
using http::tcp::hostPort;
using http::tcp::isIPLiteral;
using http::tcp::lookupError;
using http::tcp::operationCancelled;
using http::tcp::splitHostPort;
using http::tcp::startConnect;
using http::tcp::started;
using http::tcp::withPorts;

}  // namespace corvane::carbonwrap
