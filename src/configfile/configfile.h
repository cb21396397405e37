// configfile loads the service's XML configuration file into the Config record (config.h). The
// start-up task calls GetConfig once; the record it returns is copied to every consumer.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/certpool.h"
#include "base/error.h"
#include "configfile/config.h"
#include "xmlwrap/xmlwrap.h"

namespace corvane::configfile {

// GetConfig reads the file at path, section by section in a fixed order, and returns the
// complete record or the first failure; the caller then uses the empty record. The error texts
// are the configuration file's documented messages. Values the service cannot run with (empty
// pools, periods that are not positive, an unknown history search period) are refused once
// everything has been read, so a reading error always comes first.
Result<Config> GetConfig(const std::string& path);

// ParseListenAddress splits "a.b.c.d:port" into the IPv4 address and a port from 1 to 65535.
Result<std::pair<std::string, std::uint16_t>> ParseListenAddress(const std::string& text);

// makeDurationField reads the one value expr selects as a duration.
Result<std::chrono::nanoseconds> makeDurationField(const xmlwrap::XMLWrap& x,
                                                   const std::string& expr);

// makeCaFromFile returns the pool of the PEM file at path, or the system roots for "".
Result<std::shared_ptr<const CertPool>> makeCaFromFile(const std::string& path);

}  // namespace corvane::configfile
