// xmlwrap answers typed XPath 1.0 queries over one parsed XML document: the configuration file.
// The configuration loader is its only user. An XMLWrap is used by one task at a time (it keeps
// lookup indexes that it builds on first use); the certificate pools it returns are immutable
// and may be shared by any number of tasks.
#pragma once

#include <libxml/tree.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/certpool.h"
#include "base/deleter.h"
#include "base/error.h"

namespace corvane::xmlwrap {

using DocPtr = std::unique_ptr<xmlDoc, Deleter<xmlFreeDoc>>;

// MaxDocumentSize bounds what NewXMLWrap reads: 64 MiB, several times a configuration of ten
// thousand targets, and small enough that a wrong path such as /dev/zero fails quickly.
inline constexpr std::size_t MaxDocumentSize = 64 << 20;

// XMLWrap owns one parsed document. Every getter evaluates its expression from the document root;
// getters that want one value fail unless exactly one node matches. Error texts are part of the
// configuration file format, so callers may show them as they are.
class XMLWrap {
 public:
  XMLWrap(XMLWrap&&) noexcept;
  XMLWrap& operator=(XMLWrap&&) noexcept;
  ~XMLWrap();

  // GetXpathStringSlice returns the text of every matching node in document order (possibly
  // none). An element's text is its first child's text when that child is a text node, empty
  // when it has no child; any other first child fails the whole lookup.
  Result<std::vector<std::string>> GetXpathStringSlice(const std::string& expr) const;
  // GetXpathString returns the text of the one matching node.
  Result<std::string> GetXpathString(const std::string& expr) const;
  // GetXpathInt64 reads the one matching text as a base-10 signed 64-bit integer.
  Result<std::int64_t> GetXpathInt64(const std::string& expr) const;
  // GetXpathUint64 is GetXpathInt64 with the bits read as unsigned: "-1" gives 2^64-1.
  Result<std::uint64_t> GetXpathUint64(const std::string& expr) const;
  // GetXpathBool accepts "true" and "false" in any mix of cases, nothing else.
  Result<bool> GetXpathBool(const std::string& expr) const;
  // GetXpathTimeDuration reads the one matching text with corvane::ParseDuration.
  Result<std::chrono::nanoseconds> GetXpathTimeDuration(const std::string& expr) const;
  // GetXpathCaFromFile reads the one matching text as a PEM file path (empty: the system roots)
  // and returns the pool made from it, as CertPool::FromFile does.
  Result<std::shared_ptr<const CertPool>> GetXpathCaFromFile(const std::string& expr) const;

  // Compact tells whether the document is held in the compact form (compactdoc.h) rather than
  // as libxml2's tree; the answers are the same either way.
  bool Compact() const;

 private:
  struct Index;
  XMLWrap(DocPtr d, std::unique_ptr<Index> i);
  friend Result<XMLWrap> NewXMLWrap(const std::string& path);
  // streamCompact loads a regular file into the compact form as the parser reads it, or gives
  // nothing when the file is to be read whole and parsed as from memory.
  static std::optional<XMLWrap> streamCompact(const std::string& path);

  // tree returns libxml2's tree of the document. A compact document is read again into one the
  // first time a question needs the XPath engine.
  Result<xmlDoc*> tree() const;
  // fromIndex answers the common expression shapes into found and returns true, or returns
  // false when the XPath engine must decide.
  bool fromIndex(xmlDoc* d, const std::string& expr, std::vector<xmlNode*>& found) const;

  DocPtr doc;                    // the tree, unless the document is compact
  std::unique_ptr<Index> index;  // lookup tables and the compact form, filled on first use
};

// NewXMLWrap reads and parses the file with network access, DTD loading and external entities
// off. Empty content (an empty file, /dev/null, an empty pipe) is an empty document; content
// larger than MaxDocumentSize is refused without reading further. A plain document (no DTD, no
// namespaces) is kept in the compact form, a regular file parsed as it is read. Errors: "error
// opening <path>:
// ..." and "error parsing <path>: ..." with the parser's message.
Result<XMLWrap> NewXMLWrap(const std::string& path);

}  // namespace corvane::xmlwrap
