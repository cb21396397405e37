#include "xmlwrap/compactdoc.h"

#include <fmt/format.h>
#include <libxml/tree.h>

#include <cstring>
#include <functional>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "base/deleter.h"
#include "xmlwrap/simpleexpr.h"

namespace corvane::xmlwrap {

namespace {

constexpr std::uint32_t none = UINT32_MAX;

// libxml2's tree builder has limits of its own, with messages of its own: 256 levels and
// 10,000,000 bytes of text in one node. Documents coming anywhere near them are left to it.
constexpr size_t maxDepth = 200;
constexpr size_t maxRun = 1'000'000;

// What XPath gives for the xml namespace node that every element has.
const char xmlNamespaceText[] = "http://www.w3.org/XML/1998/namespace";

}  // namespace

// The parts of the compact form; a namespace of their own, as CompactDoc::Impl holds them.
namespace compact {

// Chunks keeps items in blocks that never move, so that growing never holds two copies.
template <typename T>
class Chunks {
 public:
  T& operator[](std::uint32_t i) { return blocks[i >> shift][i & mask]; }
  const T& operator[](std::uint32_t i) const { return blocks[i >> shift][i & mask]; }
  std::uint32_t size() const { return count; }
  std::uint32_t push(const T& v) {
    if ((count >> shift) == blocks.size())
      blocks.push_back(std::make_unique<T[]>(size_t{1} << shift));
    (*this)[count] = v;
    return count++;
  }

 private:
  static constexpr unsigned shift = 12;
  static constexpr std::uint32_t mask = (1u << shift) - 1;
  std::vector<std::unique_ptr<T[]>> blocks;
  std::uint32_t count = 0;
};

// Texts holds NUL-terminated texts in blocks of 1 MiB that never move; a text is named by its
// offset. One text is written at a time, and none is longer than maxRun, so each fits a block.
class Texts {
 public:
  void Open() { start = pos; }
  void Add(const void* p, size_t n) {
    if (blocks.empty() || pos + n + 1 > blockSize) {
      auto fresh = std::make_unique_for_overwrite<char[]>(blockSize);
      size_t have = blocks.empty() ? 0 : pos - start;
      if (have > 0) std::memcpy(fresh.get(), blocks.back().get() + start, have);
      blocks.push_back(std::move(fresh));
      start = 0;
      pos = have;
    }
    if (n > 0) std::memcpy(blocks.back().get() + pos, p, n);
    pos += n;
  }
  std::uint32_t Close() {
    Add(nullptr, 0);
    blocks.back()[pos++] = '\0';
    return static_cast<std::uint32_t>((blocks.size() - 1) * blockSize + start);
  }
  const char* At(std::uint32_t at) const { return blocks[at / blockSize].get() + at % blockSize; }

 private:
  static constexpr size_t blockSize = 1 << 20;
  std::vector<std::unique_ptr<char[]>> blocks;
  size_t start = 0, pos = 0;
};

enum : std::uint8_t { firstNone, firstText, firstOther };
enum : std::uint8_t { lastNone, lastText, lastCdata, lastOther };

struct Elem {
  const xmlChar* name = nullptr;                              // the parser's dictionary's
  std::uint32_t parent = none, firstKid = none, next = none;  // element links only
  std::uint32_t attrs = 0;                                    // the first of attrCount in attrs
  std::uint32_t text = none;  // the first child's text, when first is firstText
  std::uint16_t attrCount = 0;
  std::uint8_t first = firstNone;
  bool elementKids = false;
};

struct Attr {
  const xmlChar* name;
  std::uint32_t value;
};

// An element being parsed: what its last child was (for libxml2's joining of adjacent text),
// its last element child, and whether its first child's text is still being written.
struct Open {
  std::uint32_t elem;
  std::uint32_t lastKid = none;
  std::uint8_t last = lastNone;
  bool writing = false;
  size_t run = 0;
};

using Dict = std::unique_ptr<xmlDict, Deleter<xmlDictFree>>;

}  // namespace compact

using namespace compact;

struct CompactDoc::Impl {
  using Attr = compact::Attr;
  using Elem = compact::Elem;
  using Open = compact::Open;
  compact::Chunks<Elem> elems;  // in document order
  compact::Chunks<Attr> attrs;
  compact::Texts texts;
  compact::Dict dict;
  bool unusual = false;
  std::vector<Open> stack;
  std::uint32_t lastRoot = none;

  void stop(void* ctx) {
    unusual = true;
    xmlStopParser(static_cast<xmlParserCtxt*>(ctx));
  }
  void endRun(Open& o) {
    if (!o.writing) return;
    elems[o.elem].text = texts.Close();
    o.writing = false;
  }
  // child notes a child other than text in the innermost open element.
  void child(std::uint8_t kind) {
    Open& o = stack.back();
    endRun(o);
    if (o.last == lastNone) elems[o.elem].first = firstOther;
    o.last = kind;
  }
  // attrValue stores an attribute's value as libxml2's tree would hold it. The parser hands over
  // its own copy (ending in NUL) when it had to rewrite the value, and then writes each "&" as
  // "&#38;" for the tree builder to read back; without a DTD nothing else is left to read.
  std::optional<std::uint32_t> attrValue(const xmlChar* v, const xmlChar* end) {
    if (static_cast<size_t>(end - v) > maxRun) return std::nullopt;
    texts.Open();
    if (*end != 0) {
      texts.Add(v, static_cast<size_t>(end - v));
      return texts.Close();
    }
    while (v < end) {
      const void* amp = std::memchr(v, '&', static_cast<size_t>(end - v));
      auto* at = amp != nullptr ? static_cast<const xmlChar*>(amp) : end;
      texts.Add(v, static_cast<size_t>(at - v));
      if (at == end) break;
      if (end - at < 5 || std::memcmp(at, "&#38;", 5) != 0) return std::nullopt;
      texts.Add("&", 1);
      v = at + 5;
    }
    return texts.Close();
  }

  static Impl* of(void* ctx) {
    auto* state = static_cast<ParseState*>(static_cast<xmlParserCtxt*>(ctx)->_private);
    return state->building;
  }

  static void startElement(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                           const xmlChar* uri, int nbNamespaces, const xmlChar**, int nbAttributes,
                           int nbDefaulted, const xmlChar** attributes) {
    Impl* b = of(ctx);
    if (b->unusual) return;
    if (prefix != nullptr || uri != nullptr || nbNamespaces > 0 || nbDefaulted > 0 ||
        nbAttributes > UINT16_MAX || b->stack.size() >= maxDepth)
      return b->stop(ctx);
    Elem e;
    e.name = localname;
    if (!b->stack.empty()) {
      b->child(lastOther);
      e.parent = b->stack.back().elem;
      b->elems[e.parent].elementKids = true;
    }
    e.attrs = b->attrs.size();
    e.attrCount = static_cast<std::uint16_t>(nbAttributes);
    for (int i = 0; i < nbAttributes; ++i) {
      const xmlChar** a = attributes + 5 * i;  // name, prefix, URI, value, end of value
      if (a[1] != nullptr) return b->stop(ctx);
      auto value = b->attrValue(a[3], a[4]);
      if (!value) return b->stop(ctx);
      b->attrs.push(Attr{a[0], *value});
    }
    std::uint32_t id = b->elems.push(e);
    std::uint32_t& last = b->stack.empty() ? b->lastRoot : b->stack.back().lastKid;
    if (last != none) b->elems[last].next = id;
    if (last == none && !b->stack.empty()) b->elems[e.parent].firstKid = id;
    last = id;
    b->stack.push_back(Open{id});
  }

  static void endElement(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    Impl* b = of(ctx);
    if (b->unusual || b->stack.empty()) return;
    b->endRun(b->stack.back());
    b->stack.pop_back();
  }

  // As libxml2's tree builder: text right after text joins it, anything else starts a node.
  static void characters(void* ctx, const xmlChar* ch, int len) {
    Impl* b = of(ctx);
    if (b->unusual || b->stack.empty()) return;
    Open& o = b->stack.back();
    auto n = static_cast<size_t>(len);
    if (o.last == lastText) {
      if ((o.run += n) > maxRun) return b->stop(ctx);
      if (o.writing) b->texts.Add(ch, n);
      return;
    }
    bool first = o.last == lastNone;
    b->endRun(o);
    o.last = lastText;
    if ((o.run = n) > maxRun) return b->stop(ctx);
    if (first) {
      b->elems[o.elem].first = firstText;
      b->texts.Open();
      b->texts.Add(ch, n);
      o.writing = true;
    }
  }

  static void cdata(void* ctx, const xmlChar*, int len) {
    Impl* b = of(ctx);
    if (b->unusual || b->stack.empty()) return;
    Open& o = b->stack.back();
    auto n = static_cast<size_t>(len);
    if (o.last == lastCdata) {
      if ((o.run += n) > maxRun) return b->stop(ctx);
      return;
    }
    b->child(lastCdata);
    if ((o.run = n) > maxRun) return b->stop(ctx);
  }

  static void comment(void* ctx, const xmlChar*) {
    Impl* b = of(ctx);
    if (b->unusual || b->stack.empty()) return;
    b->child(lastOther);
  }

  static void instruction(void* ctx, const xmlChar*, const xmlChar*) { comment(ctx, nullptr); }

  // A DTD or an entity reference: libxml2's tree handles them.
  static void subset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    of(ctx)->stop(ctx);
  }
  static void reference(void* ctx, const xmlChar*) { of(ctx)->stop(ctx); }

  // ---- lookups ----------------------------------------------------------------------------

  struct Keyed {
    std::uint32_t elem;
    bool several;
  };
  using KeyTable = std::unordered_map<std::string_view, Keyed>;
  using Names = std::tuple<const xmlChar*, const xmlChar*, const xmlChar*>;
  struct NamesHash {
    size_t operator()(const Names& n) const {
      auto h = std::hash<const void*>{};
      return h(std::get<0>(n)) ^ (h(std::get<1>(n)) * 31) ^ (h(std::get<2>(n)) * 961);
    }
  };

  bool named = false;
  // Elements with an attribute or an element child, by name, in document order: only they can
  // be a parent or an item.
  std::unordered_map<const xmlChar*, std::vector<std::uint32_t>> byName;
  std::unordered_map<Names, KeyTable, NamesHash> keyed;
  // The keyed question asked last, whose text up to the value the next one probably shares.
  std::string keyedPrefix;
  Names lastNames{};
  KeyTable* lastTable = nullptr;

  const xmlChar* intern(std::string_view name) const {
    return xmlDictExists(dict.get(), reinterpret_cast<const xmlChar*>(name.data()),
                         static_cast<int>(name.size()));
  }

  const std::vector<std::uint32_t>& elements(const xmlChar* name) {
    static const std::vector<std::uint32_t> empty;
    if (!named) {
      named = true;
      for (std::uint32_t i = 0; i < elems.size(); ++i)
        if (elems[i].attrCount > 0 || elems[i].elementKids) byName[elems[i].name].push_back(i);
    }
    auto it = byName.find(name);
    return it == byName.end() ? empty : it->second;
  }

  const Attr* attr(const Elem& e, const xmlChar* name) const {
    for (std::uint32_t k = 0; k < e.attrCount; ++k)
      if (attrs[e.attrs + k].name == name) return &attrs[e.attrs + k];
    return nullptr;
  }

  Hit hit(const Elem& e) const {
    if (e.first == firstNone) return {"", false};
    if (e.first == firstText) return {texts.At(e.text), false};
    return {nullptr, true};
  }

  KeyTable& table(const Names& n) {
    auto [it, fresh] = keyed.try_emplace(n);
    if (!fresh) return it->second;
    auto [parent, item, name] = n;
    for (std::uint32_t p : elements(parent))
      for (std::uint32_t k = elems[p].firstKid; k != none; k = elems[k].next) {
        if (elems[k].name != item) continue;
        const Attr* a = attr(elems[k], name);
        if (a == nullptr) continue;
        auto [at, first] = it->second.try_emplace(texts.At(a->value), Keyed{k, false});
        if (!first) at->second.several = true;
      }
    return it->second;
  }

  // kidsNamed adds e's element children named name, stopping at two: two are the engine's.
  void kidsNamed(std::uint32_t e, const xmlChar* name, std::vector<Hit>& found) const {
    for (std::uint32_t k = elems[e].firstKid; k != none && found.size() < 2; k = elems[k].next)
      if (elems[k].name == name) found.push_back(hit(elems[k]));
  }

  bool answer(const std::string& expr, std::vector<Hit>& found) {
    found.clear();
    std::string_view rest = expr;
    // The loader asks about one item's children one after another, and then the next item's.
    if (!keyedPrefix.empty() && rest.substr(0, keyedPrefix.size()) == keyedPrefix) {
      rest.remove_prefix(keyedPrefix.size());
      size_t end = rest.find('\'');
      if (end == std::string_view::npos) return false;
      std::string_view value = rest.substr(0, end), child;
      rest.remove_prefix(end);
      if (!takeLiteral(rest, "']/") || !takeName(rest, child) || !rest.empty()) return false;
      return keyedAnswer(value, child, found);
    }
    std::string_view s = rest, name;
    if (takeLiteral(s, "//") && takeName(s, name) && takeLiteral(s, "/namespace::xml") &&
        s.empty()) {
      if (const xmlChar* n = intern(name))
        for (std::uint32_t i = 0; i < elems.size(); ++i)
          if (elems[i].name == n) found.push_back({xmlNamespaceText, false});
      return true;
    }
    auto e = parseSimple(rest);
    if (!e) return false;
    const xmlChar* parent = intern(e->parent);
    if (!e->item.empty() && !e->child.empty()) {
      keyedPrefix = fmt::format("//{}/{}[@{}='", e->parent, e->item, e->attr);
      lastNames = {parent, intern(e->item), intern(e->attr)};
      lastTable = nullptr;
      return keyedAnswer(e->value, e->child, found);
    }
    if (parent == nullptr) return true;
    if (e->child.empty()) {
      // //Parent/Item/@Attr: one value per item at most, in document order.
      const xmlChar* item = intern(e->item);
      const xmlChar* name = intern(e->attr);
      if (item == nullptr || name == nullptr) return true;
      for (std::uint32_t i : elements(item)) {
        const Elem& it = elems[i];
        if (it.parent == none || elems[it.parent].name != parent) continue;
        if (const Attr* a = attr(it, name)) found.push_back({texts.At(a->value), false});
      }
      return true;
    }
    const xmlChar* child = intern(e->child);
    if (child == nullptr) return true;
    for (std::uint32_t p : elements(parent)) {
      kidsNamed(p, child, found);
      if (found.size() > 1) return false;
    }
    return true;
  }

  // //Parent/Item[@Attr='value']/child, for the names in lastNames.
  bool keyedAnswer(std::string_view value, std::string_view childName, std::vector<Hit>& found) {
    auto [parent, item, name] = lastNames;
    if (parent == nullptr || item == nullptr || name == nullptr) return true;
    if (lastTable == nullptr) lastTable = &table(lastNames);
    auto it = lastTable->find(value);
    if (it == lastTable->end()) return true;
    if (it->second.several) return false;
    const xmlChar* child = intern(childName);
    if (child == nullptr) return true;
    kidsNamed(it->second.elem, child, found);
    return found.size() < 2;
  }
};

CompactDoc::CompactDoc() : d(std::make_unique<Impl>()) {}
CompactDoc::~CompactDoc() = default;

void CompactDoc::Listen(xmlParserCtxt* ctxt) {
  static_cast<ParseState*>(ctxt->_private)->building = d.get();
  xmlSAXHandler* sax = ctxt->sax;
  sax->startElementNs = Impl::startElement;
  sax->endElementNs = Impl::endElement;
  // One handler for both, as libxml2's own when blanks are kept: the parser then never asks
  // whether blanks may be dropped.
  sax->characters = Impl::characters;
  sax->ignorableWhitespace = Impl::characters;
  sax->cdataBlock = Impl::cdata;
  sax->comment = Impl::comment;
  sax->processingInstruction = Impl::instruction;
  sax->internalSubset = Impl::subset;
  sax->externalSubset = Impl::subset;
  sax->reference = Impl::reference;
}

void CompactDoc::Done(xmlParserCtxt* ctxt) {
  static_cast<ParseState*>(ctxt->_private)->building = nullptr;
  if (ctxt->dict != nullptr && xmlDictReference(ctxt->dict) == 0) d->dict.reset(ctxt->dict);
  d->stack = {};
  if (d->dict == nullptr) d->unusual = true;
}

bool CompactDoc::Unusual() const { return d->unusual; }

bool CompactDoc::Answer(const std::string& expr, std::vector<Hit>& found) {
  return d->answer(expr, found);
}

}  // namespace corvane::xmlwrap
