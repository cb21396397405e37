#include "xmlwrap/xpathindex.h"

#include <libxml/xmlstring.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/deleter.h"
#include "xmlwrap/simpleexpr.h"
#include "xmlwrap/xmlchar.h"

namespace corvane::xmlwrap {

namespace {

// sameName compares a node's name with a name from an expression (which holds no NUL) without
// measuring the node's name first: most names differ in their first characters.
bool sameName(const xmlChar* a, std::string_view b) {
  for (size_t i = 0; i < b.size(); ++i)
    if (a[i] != static_cast<unsigned char>(b[i])) return false;
  return a[b.size()] == 0;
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
struct XPathIndex::tables {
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

XPathIndex::XPathIndex() : t(std::make_unique<tables>()) {}
XPathIndex::~XPathIndex() = default;

bool XPathIndex::Answer(xmlDoc* doc, const std::string& expr, std::vector<xmlNode*>& found) {
  found.clear();
  std::optional<SimpleExpr> e;
  // The loader asks the same keyed question for one child after another and one key after
  // another: when the text up to the value is the last one's, only the rest needs reading.
  std::string_view rest = expr;
  const std::string& known = t->keyedPrefix;
  if (!known.empty() && rest.substr(0, known.size()) == known) {
    rest.remove_prefix(known.size());
    size_t end = rest.find('\'');
    SimpleExpr k{t->lastParent, t->lastItem, t->lastAttr, {}, {}};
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
    for (xmlNode* i : t->elements(doc, e->item)) {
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
    const auto& kids = t->kids(n);
    if (!t->kidsDistinct) {
      for (xmlNode* c : kids)
        if (sameName(c->name, e->child)) found.push_back(c);
      return;
    }
    // Names are distinct, so the first match is the only one. The loader asks for an item's
    // children in the order they are usually written, so the search starts after the last match.
    size_t count = kids.size();
    for (size_t k = 0; k < count; ++k) {
      size_t i = (t->kidNext + k) % count;
      if (sameName(kids[i]->name, e->child)) {
        found.push_back(kids[i]);
        t->kidNext = i + 1;
        return;
      }
    }
  };
  if (e->item.empty()) {
    for (xmlNode* p : t->elements(doc, e->parent)) collect(p);
  } else if (const tables::Keyed* k = t->item(doc, *e)) {
    if (k->several) return false;
    collect(k->node);
  }
  return found.size() < 2;
}

}  // namespace corvane::xmlwrap
