// CompactDoc keeps of a parsed document only what the lookup tables read: every element's name,
// parent and element children, its attributes, and the text of its first child. A configuration
// of 100,000 targets takes about an eighth of what libxml2's tree of it takes (the tree keeps
// every text and blank as a node of its own), which bench/memory/configtest.sh shows. It is built
// from the parser's SAX events, so the parser and its errors are libxml2's own; a document it
// cannot stand for exactly (a DTD, namespaces, entity references, great depth, long texts) is
// marked Unusual and left to libxml2's tree. Used by one task at a time.
#pragma once

#include <libxml/parser.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::xmlwrap {

class CompactDoc {
 public:
  // One selected node: its text, or noText for an element whose first child is not text.
  struct Hit {
    const char* text;
    bool noText;
  };

  CompactDoc();
  ~CompactDoc();
  CompactDoc(const CompactDoc&) = delete;
  CompactDoc& operator=(const CompactDoc&) = delete;

  // Listen points ctxt's SAX handlers at this document, which is built as ctxt parses; ctxt's
  // _private must be a ParseState naming it. Error handlers, entity look-ups and the document's
  // own start and end stay libxml2's.
  void Listen(xmlParserCtxt* ctxt);
  // Done ends the build: it keeps ctxt's dictionary (the names) and frees the build's state.
  void Done(xmlParserCtxt* ctxt);
  // Unusual tells that the document holds something the compact form does not keep; the build
  // then stopped, and the document must be read into libxml2's tree instead.
  bool Unusual() const;

  // Answer puts the texts of the nodes expr selects into found, in document order, and returns
  // true; it returns false when the XPath engine must decide, as XPathIndex::Answer does.
  // Besides XPathIndex's shapes it answers //Name/namespace::xml.
  bool Answer(const std::string& expr, std::vector<Hit>& found);

  struct Impl;

 private:
  std::unique_ptr<Impl> d;
};

// ParseState is what one parse keeps in its parser context's _private: the first error the parser
// reported, and the compact document being built, if one is.
struct ParseState {
  std::optional<std::string> firstError;
  CompactDoc::Impl* building = nullptr;
};

}  // namespace corvane::xmlwrap
