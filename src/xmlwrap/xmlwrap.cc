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
#include <array>
#include <cerrno>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/duration.h"
#include "base/os.h"
#include "base/strconv.h"

namespace corvane::xmlwrap {

namespace {

using XPathContextPtr = std::unique_ptr<xmlXPathContext, Deleter<xmlXPathFreeContext>>;
using XPathCompPtr = std::unique_ptr<xmlXPathCompExpr, Deleter<xmlXPathFreeCompExpr>>;
using XPathObjectPtr = std::unique_ptr<xmlXPathObject, Deleter<xmlXPathFreeObject>>;
using ParserPtr = std::unique_ptr<xmlParserCtxt, Deleter<xmlFreeParserCtxt>>;
using XmlCharPtr = std::unique_ptr<xmlChar, Deleter<[](xmlChar* p) { xmlFree(p); }>>;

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

// sameName compares a node's name with a name from an expression (which holds no NUL) without
// measuring the node's name first: most names differ in their first characters.
bool sameName(const xmlChar* a, std::string_view b) {
  for (size_t i = 0; i < b.size(); ++i)
    if (a[i] != static_cast<unsigned char>(b[i])) return false;
  return a[b.size()] == 0;
}

// An expression the index can answer:
//   //Parent/Child                            (item and attr empty)
//   //Parent/Item[@Attr='Value']/Child
//   //Parent/Item/@Attr                       (child empty)
struct SimpleExpr {
  std::string_view parent, item, attr, value, child;
};

bool takeLiteral(std::string_view& s, std::string_view lit) {
  if (s.substr(0, lit.size()) != lit) return false;
  s.remove_prefix(lit.size());
  return true;
}

// Only plain ASCII names: anything else (prefixes, other name characters) goes to the engine.
bool takeName(std::string_view& s, std::string_view& out) {
  // 1: may start a name, 2: may continue one.
  static constexpr auto kinds = [] {
    std::array<unsigned char, 256> k{};
    for (int c = 'A'; c <= 'Z'; ++c) k[c] = k[c + 'a' - 'A'] = 3;
    for (int c = '0'; c <= '9'; ++c) k[c] = 2;
    k['_'] = 3;
    k['-'] = 2;
    return k;
  }();
  auto kind = [&](size_t i) { return kinds[static_cast<unsigned char>(s[i])]; };
  if (s.empty() || (kind(0) & 1) == 0) return false;
  size_t i = 1;
  while (i < s.size() && (kind(i) & 2) != 0) ++i;
  out = s.substr(0, i);
  s.remove_prefix(i);
  return true;
}

std::optional<SimpleExpr> parseSimple(std::string_view s) {
  SimpleExpr e;
  std::string_view second;
  if (!takeLiteral(s, "//") || !takeName(s, e.parent) || !takeLiteral(s, "/") ||
      !takeName(s, second))
    return std::nullopt;
  if (s.empty()) {
    e.child = second;
    return e;
  }
  e.item = second;
  if (takeLiteral(s, "/@")) {
    if (!takeName(s, e.attr) || !s.empty()) return std::nullopt;
    return e;
  }
  if (!takeLiteral(s, "[@") || !takeName(s, e.attr) || !takeLiteral(s, "='")) return std::nullopt;
  size_t end = s.find('\'');
  if (end == std::string_view::npos) return std::nullopt;
  e.value = s.substr(0, end);
  s.remove_prefix(end);
  if (!takeLiteral(s, "']/") || !takeName(s, e.child) || !s.empty()) return std::nullopt;
  return e;
}

// Element children of n named name with no namespace, as an XPath name test without prefix.
template <typename F>
void eachChild(xmlNode* n, std::string_view name, F&& f) {
  for (xmlNode* c = n->children; c != nullptr; c = c->next)
    if (c->type == XML_ELEMENT_NODE && c->ns == nullptr && sameName(c->name, name)) f(c);
}

// attrNode returns n's attribute without a namespace named name.
xmlAttr* attrNode(xmlNode* n, std::string_view name) {
  for (xmlAttr* a = n->properties; a != nullptr; a = a->next)
    if (a->ns == nullptr && sameName(a->name, name)) return a;
  return nullptr;
}

}  // namespace

// Reading the configuration asks a few dozen global questions and about a dozen per ingestion
// target. Evaluating each one over the whole tree makes a load quadratic in the number of
// targets, so the common shapes are answered from tables built in one pass. For child lookups
// the tables only decide between zero and one match: when they find more, the engine answers,
// so every result, order and error stays the engine's.
struct XMLWrap::Index {
  // Hash and equality that take std::string and std::string_view alike, so that lookups with
  // a piece of the expression allocate nothing.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <typename V>
  using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

  // The item elements that carry one attribute value: one element, or several, which the engine
  // then answers for.
  struct Keyed {
    xmlNode* node;
    bool several;
  };
  // Values are views of the document's own attribute texts where the attribute is one text
  // node; the rare value made of several nodes is copied into owned.
  struct KeyTable {
    std::unordered_map<std::string_view, Keyed> byValue;
    std::deque<std::string> owned;
  };

  bool named = false;
  // Elements without a namespace that have an attribute or an element child, by name (the
  // document owns the names), in document order. Only such elements can be the parent or the
  // attribute-bearing item of an expression the index answers; leaving out the many elements
  // that only hold a value keeps this table small.
  std::unordered_map<std::string_view, std::vector<xmlNode*>> byName;
  // For "parent\0item\0attr": item elements under a parent element, by attribute value.
  TextMap<KeyTable> keyed;
  XPathContextPtr xpath;
  std::vector<xmlNode*> found;  // reused by GetXpathString

  void buildNames(xmlDoc* d) {
    named = true;
    interned = d->dict != nullptr;
    std::vector<xmlNode*> stack;
    for (xmlNode* c = d->children; c != nullptr; c = c->next)
      if (c->type == XML_ELEMENT_NODE) stack.push_back(c);
    std::reverse(stack.begin(), stack.end());
    // Names are interned by the parser, so runs of one name (the targets) need one hash.
    const xmlChar* lastName = nullptr;
    std::vector<xmlNode*>* lastList = nullptr;
    while (!stack.empty()) {
      xmlNode* n = stack.back();
      stack.pop_back();
      size_t mark = stack.size();
      for (xmlNode* c = n->children; c != nullptr; c = c->next)
        if (c->type == XML_ELEMENT_NODE) stack.push_back(c);
      if (n->ns == nullptr && (n->properties != nullptr || stack.size() > mark)) {
        if (n->name != lastName) {
          lastName = n->name;
          lastList = &byName[reinterpret_cast<const char*>(n->name)];
        }
        lastList->push_back(n);
      }
      std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
    }
  }

  const std::vector<xmlNode*>& elements(xmlDoc* d, std::string_view name) {
    static const std::vector<xmlNode*> none;
    if (!named) buildNames(d);
    auto it = byName.find(name);
    return it == byName.end() ? none : it->second;
  }

  void fill(xmlDoc* d, const SimpleExpr& e, KeyTable& table) {
    for (xmlNode* p : elements(d, e.parent))
      eachChild(p, e.item, [&](xmlNode* i) {
        xmlAttr* a = attrNode(i, e.attr);
        if (a == nullptr) return;
        std::string_view v;
        xmlNode* t = a->children;
        if (t == nullptr) {
          v = {};
        } else if (t->type == XML_TEXT_NODE && t->next == nullptr && t->content != nullptr) {
          v = reinterpret_cast<const char*>(t->content);
        } else {
          XmlCharPtr all(xmlNodeGetContent(reinterpret_cast<xmlNode*>(a)));
          v = table.owned.emplace_back(all ? reinterpret_cast<const char*>(all.get()) : "");
        }
        auto [it, fresh] = table.byValue.try_emplace(v, Keyed{i, false});
        if (!fresh) it->second.several = true;
      });
  }

  // item returns the items whose attribute has e's value, or nullptr when there are none.
  const Keyed* item(xmlDoc* d, const SimpleExpr& e) {
    // The loader asks about one kind of item many times in a row.
    if (last == nullptr || e.parent != lastParent || e.item != lastItem || e.attr != lastAttr) {
      lastParent = e.parent;
      lastItem = e.item;
      lastAttr = e.attr;
      keyedPrefix = "//" + lastParent + "/" + lastItem + "[@" + lastAttr + "='";
      lastHit = nullptr;
      std::string id = lastParent + '\0' + lastItem + '\0' + lastAttr;
      auto it = keyed.find(id);
      if (it == keyed.end()) {
        it = keyed.try_emplace(std::move(id)).first;
        fill(d, e, it->second);
      }
      last = &it->second;
    }
    if (lastHit != nullptr && e.value == lastValue) return lastHit;
    auto hit = last->byValue.find(e.value);
    if (hit == last->byValue.end()) return nullptr;
    lastValue = hit->first;  // the table's own text, which lives as long as the index
    lastHit = &hit->second;
    return lastHit;
  }
  // The value item() found last, and its items.
  std::string_view lastValue;
  const Keyed* lastHit = nullptr;
  // kids returns the element children of n that have no namespace. The loader asks for one
  // item's children one after another, so the last list is kept: walking the siblings again,
  // text nodes included, for each question costs more than the rest of the lookup.
  const std::vector<xmlNode*>& kids(xmlNode* n) {
    if (n != kidsOf) {
      kidsOf = n;
      kidList.clear();
      for (xmlNode* c = n->children; c != nullptr; c = c->next)
        if (c->type == XML_ELEMENT_NODE && c->ns == nullptr) kidList.push_back(c);
      // A parser with a dictionary interns names, so equal names are one pointer.
      kidsDistinct = true;
      for (size_t i = 0; i < kidList.size() && kidsDistinct; ++i)
        for (size_t j = i + 1; j < kidList.size(); ++j)
          if (kidList[i]->name == kidList[j]->name ||
              (!interned && xmlStrEqual(kidList[i]->name, kidList[j]->name))) {
            kidsDistinct = false;
            break;
          }
    }
    return kidList;
  }
  xmlNode* kidsOf = nullptr;
  std::vector<xmlNode*> kidList;
  bool interned = false;      // the document's names come from its dictionary
  bool kidsDistinct = false;  // no two of kidList share a name
  size_t kidNext = 0;         // where the next question about kidList probably matches

  // The table item() used last, and what it was for.
  KeyTable* last = nullptr;
  std::string lastParent, lastItem, lastAttr;
  std::string keyedPrefix;  // the expression text up to the value, for that table
};

XMLWrap::XMLWrap(DocPtr d) : doc(std::move(d)), index(std::make_unique<Index>()) {}
XMLWrap::XMLWrap(XMLWrap&&) noexcept = default;
XMLWrap& XMLWrap::operator=(XMLWrap&&) noexcept = default;
XMLWrap::~XMLWrap() = default;

bool XMLWrap::fromIndex(const std::string& expr, std::vector<xmlNode*>& found) const {
  found.clear();
  std::optional<SimpleExpr> e;
  // The loader asks the same keyed question for one child after another and one key after
  // another: when the text up to the value is the last one's, only the rest needs reading.
  std::string_view rest = expr;
  const std::string& known = index->keyedPrefix;
  if (!known.empty() && rest.substr(0, known.size()) == known) {
    rest.remove_prefix(known.size());
    size_t end = rest.find('\'');
    SimpleExpr k{index->lastParent, index->lastItem, index->lastAttr, {}, {}};
    if (end != std::string_view::npos) {
      k.value = rest.substr(0, end);
      rest.remove_prefix(end);
      if (takeLiteral(rest, "']/") && takeName(rest, k.child) && rest.empty()) e = k;
    }
  } else {
    e = parseSimple(expr);
  }
  if (!e) return false;
  if (e->child.empty()) {
    // Item elements come in document order, and each holds at most one such attribute, so the
    // attributes do too; any number of them is exact.
    for (xmlNode* i : index->elements(doc.get(), e->item)) {
      xmlNode* p = i->parent;
      if (p == nullptr || p->type != XML_ELEMENT_NODE || p->ns != nullptr ||
          !sameName(p->name, e->parent))
        continue;
      for (xmlAttr* a = i->properties; a != nullptr; a = a->next)
        if (a->ns == nullptr && sameName(a->name, e->attr)) {
          found.push_back(reinterpret_cast<xmlNode*>(a));
          break;
        }
    }
    return true;
  }
  auto collect = [&](xmlNode* n) {
    const auto& kids = index->kids(n);
    if (!index->kidsDistinct) {
      for (xmlNode* c : kids)
        if (sameName(c->name, e->child)) found.push_back(c);
      return;
    }
    // Names are distinct, so the first match is the only one. The loader asks for an item's
    // children in the order they are usually written, so the search starts after the last match.
    size_t count = kids.size();
    for (size_t k = 0; k < count; ++k) {
      size_t i = (index->kidNext + k) % count;
      if (sameName(kids[i]->name, e->child)) {
        found.push_back(kids[i]);
        index->kidNext = i + 1;
        return;
      }
    }
  };
  if (e->item.empty()) {
    for (xmlNode* p : index->elements(doc.get(), e->parent)) collect(p);
  } else if (const Index::Keyed* k = index->item(doc.get(), *e)) {
    if (k->several) return false;
    collect(k->node);
  }
  return found.size() < 2;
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
