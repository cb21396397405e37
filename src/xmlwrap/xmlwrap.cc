#include "xmlwrap/xmlwrap.h"

#include <fcntl.h>
#include <libxml/entities.h>
#include <libxml/hash.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/duration.h"
#include "base/os.h"
#include "base/strconv.h"
#include "xmlwrap/xmlchar.h"
#include "xmlwrap/xpathindex.h"

namespace corvane::xmlwrap {

namespace {

using XPathContextPtr = std::unique_ptr<xmlXPathContext, Deleter<xmlXPathFreeContext>>;
using XPathCompPtr = std::unique_ptr<xmlXPathCompExpr, Deleter<xmlXPathFreeCompExpr>>;
using XPathObjectPtr = std::unique_ptr<xmlXPathObject, Deleter<xmlXPathFreeObject>>;
using ParserPtr = std::unique_ptr<xmlParserCtxt, Deleter<xmlFreeParserCtxt>>;

const Error noTextNode("failed to find TextNode inside ElementNode");

void silentGeneric(void*, const char*, ...) {}

// The XPath engine only puts its message into the error it raises, not into the context's last
// error, so the message is caught on the thread's handler while one query runs.
class XPathErrors {
 public:
  XPathErrors() : prev(xmlStructuredError), prevData(xmlStructuredErrorContext) {
    xmlSetStructuredErrorFunc(this, collect);
  }
  ~XPathErrors() { xmlSetStructuredErrorFunc(prevData, prev); }
  XPathErrors(const XPathErrors&) = delete;
  XPathErrors& operator=(const XPathErrors&) = delete;
  std::string Message() const { return first.empty() ? "XPath error" : first; }

 private:
  static void collect(void* data, xmlErrorPtr err);
  xmlStructuredErrorFunc prev;
  void* prevData;
  std::string first;
};

// libxml2 would otherwise print its diagnostics on stderr. Its handlers are per thread, so they
// are set on every thread that parses.
void quietLibxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  xmlSetGenericErrorFunc(nullptr, silentGeneric);
}

std::string trimmed(const char* msg) {
  std::string s = msg != nullptr ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The first error the parser reports is the one worth showing; later ones follow from it.
struct ParseErrors {
  std::optional<std::string> first;
};

void collectParseError(void* userData, xmlErrorPtr err) {
  auto* ctxt = static_cast<xmlParserCtxt*>(userData);
  auto* errs = static_cast<ParseErrors*>(ctxt->_private);
  if (errs == nullptr || err == nullptr || errs->first || err->level < XML_ERR_ERROR) return;
  std::string msg = trimmed(err->message);
  errs->first = err->line > 0 ? fmt::format("line {}: {}", err->line, msg) : msg;
}

// References to entities declared in the document's own DTD are kept as reference nodes (they
// are never expanded, so nothing outside the file can be pulled in); a value holding one would
// silently lose text, so such documents are refused.
std::optional<std::string> findEntityRef(xmlNode* n) {
  for (; n != nullptr; n = n->next) {
    if (n->type == XML_ENTITY_REF_NODE)
      return fmt::format("entity reference &{}; is not supported",
                         reinterpret_cast<const char*>(n->name));
    if (n->type == XML_ELEMENT_NODE) {
      for (xmlAttr* a = n->properties; a != nullptr; a = a->next)
        if (auto r = findEntityRef(a->children)) return r;
      if (auto r = findEntityRef(n->children)) return r;
    }
  }
  return std::nullopt;
}

bool declaresEntities(xmlDoc* d) {
  return d->intSubset != nullptr && d->intSubset->entities != nullptr &&
         xmlHashSize(static_cast<xmlHashTablePtr>(d->intSubset->entities)) > 0;
}

void XPathErrors::collect(void* data, xmlErrorPtr err) {
  auto* self = static_cast<XPathErrors*>(data);
  if (self->first.empty() && err != nullptr) self->first = trimmed(err->message);
}

Result<std::string> nodeText(xmlNode* n) {
  if (n->type == XML_ELEMENT_NODE) {
    xmlNode* c = n->children;
    if (c == nullptr) return std::string();
    if (c->type != XML_TEXT_NODE) return noTextNode;
    return std::string(c->content != nullptr ? reinterpret_cast<const char*>(c->content) : "");
  }
  XmlCharPtr content(xmlNodeGetContent(n));
  return std::string(content ? reinterpret_cast<const char*>(content.get()) : "");
}

}  // namespace

// The tables that answer common expression shapes, the engine's context and a reused node list.
struct XMLWrap::Index {
  XPathIndex shortcuts;
  XPathContextPtr xpath;
  std::vector<xmlNode*> found;  // reused by GetXpathString
};

XMLWrap::XMLWrap(DocPtr d) : doc(std::move(d)), index(std::make_unique<Index>()) {}
XMLWrap::XMLWrap(XMLWrap&&) noexcept = default;
XMLWrap& XMLWrap::operator=(XMLWrap&&) noexcept = default;
XMLWrap::~XMLWrap() = default;

bool XMLWrap::fromIndex(const std::string& expr, std::vector<xmlNode*>& found) const {
  return index->shortcuts.Answer(doc.get(), expr, found);
}

Result<std::vector<std::string>> XMLWrap::GetXpathStringSlice(const std::string& expr) const {
  auto fail = [&](const std::string& why) {
    return Errorf("error querying for xpath {}: {}", expr, Error(why));
  };
  auto textsOf = [](xmlNode* const* nodes, int count) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      auto t = nodeText(nodes[i]);
      if (!t) return t.error();
      out.push_back(std::move(*t));
    }
    return out;
  };

  if (std::vector<xmlNode*> found; fromIndex(expr, found))
    return textsOf(found.data(), static_cast<int>(found.size()));

  if (!index->xpath) {
    index->xpath.reset(xmlXPathNewContext(doc.get()));
    if (!index->xpath) return fail("cannot create an XPath context");
  }
  xmlXPathContext* ctx = index->xpath.get();
  XPathErrors errors;
  auto engineError = [&] { return fail(errors.Message()); };
  XPathCompPtr comp(xmlXPathCtxtCompile(ctx, reinterpret_cast<const xmlChar*>(expr.c_str())));
  if (!comp) return engineError();
  XPathObjectPtr obj(xmlXPathCompiledEval(comp.get(), ctx));
  if (!obj) return engineError();
  if (obj->type != XPATH_NODESET) return fail("the expression does not select nodes");
  if (obj->nodesetval == nullptr) return std::vector<std::string>{};
  return textsOf(obj->nodesetval->nodeTab, obj->nodesetval->nodeNr);
}

Result<std::string> XMLWrap::GetXpathString(const std::string& expr) const {
  // The same steps as below without the intermediate list: this is the loader's hot path.
  if (fromIndex(expr, index->found)) {
    if (index->found.empty()) return Error("the xpath failed match anything");
    if (index->found.size() > 1) return Error("this method expects to find a single string");
    auto text = nodeText(index->found.front());
    if (!text) return Errorf("error querying for xpath {}: {}", expr, text.error());
    return text;
  }
  auto all = GetXpathStringSlice(expr);
  if (!all) return Errorf("error querying for xpath {}: {}", expr, all.error());
  if (all->empty()) return Error("the xpath failed match anything");
  if (all->size() > 1) return Error("this method expects to find a single string");
  return std::move(all->front());
}

Result<std::int64_t> XMLWrap::GetXpathInt64(const std::string& expr) const {
  auto s = GetXpathString(expr);
  if (!s) return Errorf("error fetching xpath as string: {}", s.error());
  auto n = ParseInt64(*s);
  if (!n) return Errorf("error parsing int: {}", n.error());
  return *n;
}

Result<std::uint64_t> XMLWrap::GetXpathUint64(const std::string& expr) const {
  auto n = GetXpathInt64(expr);
  if (!n) return Errorf("error calling GetXpathInt64(): {}", n.error());
  return static_cast<std::uint64_t>(*n);
}

namespace {

// Upper-cases with the simple Unicode mapping as far as it can reach "TRUE" or "FALSE": ASCII
// letters, and U+017F (long s), whose upper case is "S". Any other character cannot take part
// in a match, so it becomes '?'.
std::string upperForBool(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == 0xC5 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF) {
      out += 'S';
      ++i;
    } else {
      out += '?';
    }
  }
  return out;
}

}  // namespace

Result<bool> XMLWrap::GetXpathBool(const std::string& expr) const {
  auto s = GetXpathString(expr);
  if (!s) return Errorf("error fetching string value via xpath: {}", s.error());
  std::string up = upperForBool(*s);
  if (up == "TRUE") return true;
  if (up == "FALSE") return false;
  return Error("field did not contain true or false");
}

Result<std::chrono::nanoseconds> XMLWrap::GetXpathTimeDuration(const std::string& expr) const {
  auto s = GetXpathString(expr);
  if (!s) return Errorf("error getting time duration field with xpath: {}", s.error());
  auto d = ParseDuration(*s);
  if (!d) return Errorf("error parsing duration string: {}", d.error());
  return *d;
}

Result<std::shared_ptr<const CertPool>> XMLWrap::GetXpathCaFromFile(const std::string& expr) const {
  auto s = GetXpathString(expr);
  if (!s) return Errorf("error parsing caFile string with xpath: {}", s.error());
  return CertPool::FromFile(*s);
}

Result<XMLWrap> NewXMLWrap(const std::string& path) {
  quietLibxml();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Errorf("error opening {}: {}", path, Error(ErrnoText(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return Errorf("error parsing {}: {}", path, Error(ErrnoText(errno)));
  if (S_ISDIR(st.st_mode)) return Errorf("error parsing {}: {}", path, Error(ErrnoText(EISDIR)));
  // The whole file is read first: parsing from memory spares the parser its refills and
  // buffer shifts, which cost more than the one read.
  auto text =
      ReadAll(fd.get(), MaxDocumentSize, S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0);
  if (!text && text.error().Is(FileTooLarge))
    return Errorf("error parsing {}: {}", path,
                  Error(fmt::format("file too large: a configuration may hold at most {} bytes",
                                    MaxDocumentSize)));
  if (!text) return Errorf("error parsing {}: {}", path, text.error());
  // Empty content is the empty document wherever it comes from (/dev/null, an empty pipe); the
  // parser itself would call it "Document is empty".
  if (text->empty()) return XMLWrap(DocPtr(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"))));

  ParserPtr ctxt(xmlNewParserCtxt());
  if (!ctxt) return Errorf("error parsing {}: {}", path, Error("cannot create a parser"));
  ParseErrors errs;
  ctxt->_private = &errs;
  ctxt->sax->serror = collectParseError;
  DocPtr d(xmlCtxtReadMemory(
      ctxt.get(), text->data(), static_cast<int>(text->size()), path.c_str(), nullptr,
      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_COMPACT));
  text = std::string();  // the tree holds everything now
  if (!d || !ctxt->wellFormed) {
    std::string why = errs.first ? *errs.first : trimmed(ctxt->lastError.message);
    if (why.empty()) why = "document is not well-formed";
    return Errorf("error parsing {}: {}", path, Error(why));
  }
  if (declaresEntities(d.get())) {
    if (auto ref = findEntityRef(d->children))
      return Errorf("error parsing {}: {}", path, Error(*ref));
  }
  return XMLWrap(std::move(d));
}

}  // namespace corvane::xmlwrap
