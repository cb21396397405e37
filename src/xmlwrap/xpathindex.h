// XPathIndex answers the common shapes of the configuration loader's XPath questions from tables
// built in one pass over the document, instead of evaluating each over the whole tree. A load
// asks about a dozen questions per ingestion target, so the engine alone makes it quadratic in the
// number of targets; bench/config/run.sh shows the load against a plain parse of the same file.
// Only shapes whose answer is certain are answered; the rest go to the engine, so every result,
// order and error stays the engine's. Used by one task at a time.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string>
#include <vector>

namespace corvane::xmlwrap {

class XPathIndex {
 public:
  XPathIndex();
  ~XPathIndex();
  XPathIndex(const XPathIndex&) = delete;
  XPathIndex& operator=(const XPathIndex&) = delete;

  // Answer puts the nodes expr selects in doc into found, in document order, and returns true;
  // it returns false when the XPath engine must decide. doc must be the same on every call.
  bool Answer(xmlDoc* doc, const std::string& expr, std::vector<xmlNode*>& found);

 private:
  struct tables;
  std::unique_ptr<tables> t;
};

}  // namespace corvane::xmlwrap
