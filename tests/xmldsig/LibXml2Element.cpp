/*
 * Parses XML with libxml2, gathers the elements of one name and namespace, and canonicalizes the
 * subtree of the one picked by index. Collect supplies the candidates, and InSubtree is the
 * callback that decides, node by node, what the canonicalizer emits. Failures surface as
 * std::runtime_error.
 */
#include "LibXml2Element.h"

#include <libxml/c14n.h>
#include <libxml/parser.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace selvaro::xmldsigtest {

namespace {

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

void Silent(void*, const char*, ...) {}

void Collect(xmlNode* n, const std::string& localName, const std::string& ns, std::vector<xmlNode*>& out) {
  for (; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    // An element without a namespace has a null ns and never matches, even when the namespace
    // asked for is empty.
    if (localName == reinterpret_cast<const char*>(n->name) && n->ns &&
        ns == reinterpret_cast<const char*>(n->ns->href))
      out.push_back(n);
    Collect(n->children, localName, ns, out);
  }
}

// Visible: the apex and everything below it, with attributes and namespace nodes.
int InSubtree(void* apex, xmlNode* node, xmlNode* parent) {
  // A namespace node is really an xmlNs, which has no parent link where xmlNode keeps one, so the
  // climb starts from the owning element passed as parent.
  xmlNode* n = (node == nullptr || node->type == XML_NAMESPACE_DECL || node->type == XML_ATTRIBUTE_NODE) ? parent : node;
  for (; n; n = n->parent)
    if (n == apex) return 1;
  return 0;
}

}  // namespace

std::string LibXml2CanonicalizeElement(const std::string& xml, const std::string& localName,
                                       const std::string& namespaceURI, bool comments, int index) {
  // This handler is libxml2 global state and stays installed after the function returns.
  xmlSetGenericErrorFunc(nullptr, Silent);
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(xml.data(), int(xml.size()), "in.xml", nullptr, XML_PARSE_NONET));
  if (!doc) throw std::runtime_error("libxml2 refused the document");
  std::vector<xmlNode*> found;
  Collect(xmlDocGetRootElement(doc.get()), localName, namespaceURI, found);
  if (index < 0 || static_cast<size_t>(index) >= found.size()) throw std::runtime_error("libxml2 found no " + localName);
  xmlOutputBuffer* buf = xmlAllocOutputBuffer(nullptr);
  int rc = xmlC14NExecute(doc.get(), InSubtree, found[static_cast<size_t>(index)], XML_C14N_1_0, nullptr, comments, buf);
  std::string out;
  if (rc >= 0) out.assign(reinterpret_cast<const char*>(xmlOutputBufferGetContent(buf)), xmlOutputBufferGetSize(buf));
  // Closing frees the buffer, so the text is copied out before, and the throw comes after so that
  // a failed run frees it too.
  xmlOutputBufferClose(buf);
  if (rc < 0) throw std::runtime_error("libxml2 could not canonicalize the element");
  return out;
}

}  // namespace selvaro::xmldsigtest
