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
#include "xmlwrap/compactdoc.h"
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
void collectParseError(void* userData, xmlErrorPtr err) {
  auto* ctxt = static_cast<xmlParserCtxt*>(userData);
  auto* state = static_cast<ParseState*>(ctxt->_private);
  if (state == nullptr || err == nullptr || state->firstError || err->level < XML_ERR_ERROR) return;
  std::string msg = trimmed(err->message);
  state->firstError = err->line > 0 ? fmt::format("line {}: {}", err->line, msg) : msg;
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

// The tables that answer common expression shapes, the engine's context and reused lists; for
// a compact document also its form, its path, and the tree read on the engine's first question.
struct XMLWrap::Index {
  XPathIndex shortcuts;
  XPathContextPtr xpath;
  std::vector<xmlNode*> found;  // reused by GetXpathString
  std::unique_ptr<CompactDoc> compact;
  std::vector<CompactDoc::Hit> hits;  // reused by GetXpathString
  std::string path;
  DocPtr reread;
};

XMLWrap::XMLWrap(DocPtr d, std::unique_ptr<Index> i) : doc(std::move(d)), index(std::move(i)) {
  if (!index) index = std::make_unique<Index>();
}
XMLWrap::XMLWrap(XMLWrap&&) noexcept = default;
XMLWrap& XMLWrap::operator=(XMLWrap&&) noexcept = default;
XMLWrap::~XMLWrap() = default;

bool XMLWrap::Compact() const { return index->compact != nullptr; }

bool XMLWrap::fromIndex(xmlDoc* d, const std::string& expr, std::vector<xmlNode*>& found) const {
  return index->shortcuts.Answer(d, expr, found);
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

  if (index->compact && index->compact->Answer(expr, index->hits)) {
    std::vector<std::string> out;
    out.reserve(index->hits.size());
    for (const auto& h : index->hits) {
      if (h.noText) return noTextNode;
      out.emplace_back(h.text);
    }
    return out;
  }
  auto d = tree();
  if (!d) return Errorf("error querying for xpath {}: {}", expr, d.error());
  if (std::vector<xmlNode*> found; fromIndex(*d, expr, found))
    return textsOf(found.data(), static_cast<int>(found.size()));

  if (!index->xpath) {
    index->xpath.reset(xmlXPathNewContext(*d));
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
  if (index->compact && index->compact->Answer(expr, index->hits)) {
    if (index->hits.empty()) return Error("the xpath failed match anything");
    if (index->hits.size() > 1) return Error("this method expects to find a single string");
    if (index->hits.front().noText)
      return Errorf("error querying for xpath {}: {}", expr, noTextNode);
    return std::string(index->hits.front().text);
  }
  if (auto d = tree(); d && fromIndex(*d, expr, index->found)) {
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

namespace {

constexpr int parseOptions =
    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_COMPACT;

// readDocument reads the whole file: parsing from memory spares the parser its refills and
// buffer shifts, which cost more than the one read.
Result<std::string> readDocument(const std::string& path) {
  quietLibxml();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Errorf("error opening {}: {}", path, Error(ErrnoText(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return Errorf("error parsing {}: {}", path, Error(ErrnoText(errno)));
  if (S_ISDIR(st.st_mode)) return Errorf("error parsing {}: {}", path, Error(ErrnoText(EISDIR)));
  auto text =
      ReadAll(fd.get(), MaxDocumentSize, S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0);
  if (!text && text.error().Is(FileTooLarge))
    return Errorf("error parsing {}: {}", path,
                  Error(fmt::format("file too large: a configuration may hold at most {} bytes",
                                    MaxDocumentSize)));
  if (!text) return Errorf("error parsing {}: {}", path, text.error());
  return text;
}

// parse parses text, into compact when it is given (the tree it returns is then an empty shell),
// or else into libxml2's tree. A compact build that finds the document unusual returns no error
// and no tree: the document is to be parsed again without it.
Result<DocPtr> parse(const std::string& path, const std::string& text, CompactDoc* compact) {
  ParserPtr ctxt(xmlNewParserCtxt());
  if (!ctxt) return Errorf("error parsing {}: {}", path, Error("cannot create a parser"));
  ParseState state;
  ctxt->_private = &state;
  ctxt->sax->serror = collectParseError;
  if (compact != nullptr) compact->Listen(ctxt.get());
  DocPtr d(xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), path.c_str(),
                             nullptr, parseOptions));
  if (compact != nullptr) {
    compact->Done(ctxt.get());
    if (compact->Unusual()) return DocPtr();
  }
  if (!d || !ctxt->wellFormed) {
    std::string why = state.firstError ? *state.firstError : trimmed(ctxt->lastError.message);
    if (why.empty()) why = "document is not well-formed";
    return Errorf("error parsing {}: {}", path, Error(why));
  }
  if (declaresEntities(d.get())) {
    if (auto ref = findEntityRef(d->children))
      return Errorf("error parsing {}: {}", path, Error(*ref));
  }
  return d;
}

// Empty content is the empty document wherever it comes from (/dev/null, an empty pipe); the
// parser itself would call it "Document is empty".
DocPtr emptyDocument() { return DocPtr(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"))); }

}  // namespace

Result<xmlDoc*> XMLWrap::tree() const {
  if (doc) return doc.get();
  if (!index->reread) {
    auto text = readDocument(index->path);
    if (!text) return text.error();
    if (text->empty()) {
      index->reread = emptyDocument();
    } else {
      auto d = parse(index->path, *text, nullptr);
      if (!d) return d.error();
      index->reread = std::move(*d);
    }
  }
  return index->reread.get();
}

namespace {

// A file read by the parser as it goes, and whether reading it failed or went past the bound.
struct Source {
  int fd;
  size_t total = 0;
  bool failed = false;
};

int readSource(void* context, char* buf, int len) {
  auto* src = static_cast<Source*>(context);
  ssize_t n;
  do {
    n = ::read(src->fd, buf, static_cast<size_t>(len));
  } while (n < 0 && errno == EINTR);
  if (n >= 0 && (src->total += static_cast<size_t>(n)) <= MaxDocumentSize)
    return static_cast<int>(n);
  src->failed = true;
  return -1;
}

}  // namespace

// streamCompact reads a regular file into the compact form as the parser goes, so that neither
// the file's text nor the parser's copy of it is ever held whole. Anything but a clean compact
// load gives nothing: the file is then read whole and parsed as before, so every error and every
// refusal (the parser's limits on what it reads from a stream included) stays what it was.
std::optional<XMLWrap> XMLWrap::streamCompact(const std::string& path) {
  quietLibxml();
  // Only a regular file is opened here: opening a pipe twice would wait for a second writer.
  auto streamable = [](const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_size > 0 &&
           static_cast<size_t>(st.st_size) <= MaxDocumentSize;
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !streamable(st)) return std::nullopt;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !streamable(st)) return std::nullopt;
  ParserPtr ctxt(xmlNewParserCtxt());
  if (!ctxt) return std::nullopt;
  ParseState state;
  ctxt->_private = &state;
  ctxt->sax->serror = collectParseError;
  auto index = std::make_unique<XMLWrap::Index>();
  index->compact = std::make_unique<CompactDoc>();
  index->compact->Listen(ctxt.get());
  Source src{fd.get()};
  DocPtr d(
      xmlCtxtReadIO(ctxt.get(), readSource, nullptr, &src, path.c_str(), nullptr, parseOptions));
  index->compact->Done(ctxt.get());
  if (index->compact->Unusual() || src.failed || !d || !ctxt->wellFormed) return std::nullopt;
  index->path = path;
  return XMLWrap(DocPtr(), std::move(index));
}

Result<XMLWrap> NewXMLWrap(const std::string& path) {
  if (auto streamed = XMLWrap::streamCompact(path)) return std::move(*streamed);
  auto text = readDocument(path);
  if (!text) return text.error();
  if (text->empty()) return XMLWrap(emptyDocument(), nullptr);

  auto index = std::make_unique<XMLWrap::Index>();
  index->compact = std::make_unique<CompactDoc>();
  auto compact = parse(path, *text, index->compact.get());
  if (!index->compact->Unusual()) {
    if (!compact) return compact.error();
    index->path = path;
    return XMLWrap(DocPtr(), std::move(index));
  }
  auto d = parse(path, *text, nullptr);
  if (!d) return d.error();
  return XMLWrap(std::move(*d), nullptr);
}

}  // namespace corvane::xmlwrap
