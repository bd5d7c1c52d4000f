/*
 * Parses XML with libxml2 and returns its canonical form, giving tests output to compare against
 * that does not come from the code under test. Both entry points go the same way: parse into an
 * owned document, locate the wanted elements by walking the tree, then let xmlC14NExecute ask a
 * visibility callback about each node while it writes to a memory buffer. The nodes found are raw
 * pointers into the document, so the document must outlive the canonicalization. Failures surface
 * as std::runtime_error, because libxml2's own error printing is switched off first.
 */
#include "tests/support/LibXml2C14N.h"

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/valid.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace selvaro::testsupport {

namespace {

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

void Silent(void*, const char*, ...) {}

// a->name is the local name without its prefix, so a prefixed attribute such as wsu:Id matches
// too. xmlIsID adds the attributes that a DTD declares as type ID.
bool IsIdAttribute(xmlDoc* doc, xmlNode* elem, xmlAttr* a) {
  std::string name = reinterpret_cast<const char*>(a->name);
  if (name == "Id" || name == "ID" || name == "id") return true;
  return xmlIsID(doc, elem, a) != 0;
}

// Depth-first search in document order: an element's own attributes, then its children, then its
// next sibling. When two elements carry the same id, the first in the document wins.
xmlNode* FindById(xmlDoc* doc, xmlNode* n, const std::string& id) {
  for (; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    for (xmlAttr* a = n->properties; a; a = a->next) {
      if (!IsIdAttribute(doc, n, a)) continue;
      // The returned string is a fresh allocation, so it is compared and freed before either way
      // out of the loop body; null counts as no match.
      xmlChar* v = xmlNodeListGetString(doc, a->children, 1);
      bool match = v && id == reinterpret_cast<const char*>(v);
      xmlFree(v);
      if (match) return n;
    }
    if (xmlNode* f = FindById(doc, n->children, id)) return f;
  }
  return nullptr;
}

struct NodeSet {
  xmlNode* apex;  // none: the whole document
  std::vector<xmlNode*> excluded;
};

// Visible: the apex (or the document) and everything below it, with their attributes and
// namespace nodes, except what lies in an excluded subtree.
int InNodeSet(void* userData, xmlNode* node, xmlNode* parent) {
  auto* set = static_cast<NodeSet*>(userData);
  // A namespace node is really an xmlNs, which has no parent link to follow, so the walk starts at
  // the element libxml2 passes as parent. Attributes start there as well and so share their
  // element's visibility.
  xmlNode* n = (node == nullptr || node->type == XML_NAMESPACE_DECL || node->type == XML_ATTRIBUTE_NODE) ? parent : node;
  bool inApex = set->apex == nullptr;
  // The climb goes on past the apex up to the document, so excluding an ancestor of the apex hides
  // the apex too. With apex A holding B holding a text, and B excluded, the text meets B first and
  // returns 0, while a direct child of A reaches A and returns 1.
  for (; n; n = n->parent) {
    for (xmlNode* x : set->excluded)
      if (n == x) return 0;
    if (n == set->apex) inApex = true;
  }
  return inApex ? 1 : 0;
}

}  // namespace

std::string LibXml2Canonicalize(const std::string& xml, LibXml2Mode mode, bool comments, const std::string& id,
                                const std::string& inclusivePrefixes, const std::vector<std::string>& excludedIds) {
  xmlSetGenericErrorFunc(nullptr, Silent);
  // Canonical XML is defined on a document whose entity references are replaced and whose default
  // attributes are present, hence NOENT and DTDATTR; NONET keeps a DTD from being loaded over the
  // network.
  std::unique_ptr<xmlDoc, DocFree> doc(xmlReadMemory(xml.data(), int(xml.size()), "in.xml", nullptr,
                                                     XML_PARSE_NOENT | XML_PARSE_DTDATTR | XML_PARSE_NONET));
  if (!doc) throw std::runtime_error("libxml2 refused the document");
  std::vector<std::string> words;
  std::istringstream ws(inclusivePrefixes);
  for (std::string w; ws >> w;) words.push_back(w);
  std::vector<xmlChar*> list;
  // Taken after words is complete, because growing that vector could move the strings these
  // pointers refer to. "ds xs" becomes {"ds", "xs", null}, the null ending the array for libxml2.
  for (auto& w : words) list.push_back(reinterpret_cast<xmlChar*>(w.data()));
  list.push_back(nullptr);
  int m = mode == LibXml2Mode::Exclusive ? XML_C14N_EXCLUSIVE_1_0
          : mode == LibXml2Mode::C14N11  ? XML_C14N_1_1
                                         : XML_C14N_1_0;
  auto find = [&](const std::string& which) {
    xmlNode* n = FindById(doc.get(), xmlDocGetRootElement(doc.get()), which);
    if (!n) throw std::runtime_error("libxml2 found no element with Id " + which);
    return n;
  };
  // The lookups come before the output buffer is allocated: find may throw, and the buffer is a
  // raw pointer that would then leak.
  NodeSet set{id.empty() ? nullptr : find(id), {}};
  for (const std::string& x : excludedIds) set.excluded.push_back(find(x));
  xmlOutputBuffer* buf = xmlAllocOutputBuffer(nullptr);
  // Without a callback libxml2 treats all nodes as visible, which spares the climb to the root for
  // each one.
  bool whole = set.apex == nullptr && set.excluded.empty();
  int rc = xmlC14NExecute(doc.get(), whole ? nullptr : InNodeSet, whole ? nullptr : &set, m,
                          words.empty() ? nullptr : list.data(), comments, buf);
  std::string out;
  if (rc >= 0) {
    const xmlChar* content = xmlOutputBufferGetContent(buf);
    out.assign(reinterpret_cast<const char*>(content), xmlOutputBufferGetSize(buf));
  }
  // Closing frees the buffer, so the content has been copied out above, and the error is thrown
  // after this so that the failure path releases it too.
  xmlOutputBufferClose(buf);
  if (rc < 0) throw std::runtime_error("libxml2 could not canonicalize the document");
  return out;
}

namespace {

// Appends matches in document order and still descends into a match, so with one matching element
// nested in another the outer is index 0 and the inner index 1. An element without a namespace
// never matches, even when ns is empty.
void Collect(xmlNode* n, const std::string& localName, const std::string& ns, std::vector<xmlNode*>& out) {
  for (; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (localName == reinterpret_cast<const char*>(n->name) && n->ns &&
        ns == reinterpret_cast<const char*>(n->ns->href))
      out.push_back(n);
    Collect(n->children, localName, ns, out);
  }
}

// Visible: the apex and everything below it, with attributes and namespace nodes.
int InSubtree(void* apex, xmlNode* node, xmlNode* parent) {
  // Same start as in InNodeSet: attributes and namespace nodes are judged by the element that
  // carries them.
  xmlNode* n = (node == nullptr || node->type == XML_NAMESPACE_DECL || node->type == XML_ATTRIBUTE_NODE) ? parent : node;
  for (; n; n = n->parent)
    if (n == apex) return 1;
  return 0;
}

}  // namespace

std::string LibXml2CanonicalizeElement(const std::string& xml, const std::string& localName,
                                       const std::string& namespaceURI, bool comments, int index) {
  xmlSetGenericErrorFunc(nullptr, Silent);
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(xml.data(), int(xml.size()), "in.xml", nullptr, XML_PARSE_NONET));
  if (!doc) throw std::runtime_error("libxml2 refused the document");
  std::vector<xmlNode*> found;
  Collect(xmlDocGetRootElement(doc.get()), localName, namespaceURI, found);
  // The sign is tested before the cast, which would turn -1 into a huge size_t. With two matches,
  // index 2 throws just as a missing element does.
  if (index < 0 || static_cast<size_t>(index) >= found.size()) throw std::runtime_error("libxml2 found no " + localName);
  xmlOutputBuffer* buf = xmlAllocOutputBuffer(nullptr);
  int rc = xmlC14NExecute(doc.get(), InSubtree, found[static_cast<size_t>(index)], XML_C14N_1_0, nullptr, comments, buf);
  std::string out;
  if (rc >= 0) out.assign(reinterpret_cast<const char*>(xmlOutputBufferGetContent(buf)), xmlOutputBufferGetSize(buf));
  xmlOutputBufferClose(buf);
  if (rc < 0) throw std::runtime_error("libxml2 could not canonicalize the element");
  return out;
}

}  // namespace selvaro::testsupport
