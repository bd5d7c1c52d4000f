// Canonicalizer fuzz target: a document and a node set to canonicalize. The first four bytes
// choose the method and InclusiveNamespaces list, the apex (the whole document or one element,
// as a subtree or as the whole document) and the nodes left out; the rest is the document.
// What must hold: a form below a left-out node is empty (the document element's form in the
// whole document's context is the document's, with what stands around it); the streamed form of
// a document is the whole form, in pieces that never split a surrogate pair; and a form with an
// element loads again, in the XML version of the document, as a document whose canonical form
// (same method, same list) is the very same form.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "security/base/SBStrUtils.h"
#include "security/xml/SBXMLCanon.h"
#include "security/xml/SBXMLCore.h"

namespace {

using namespace selvaro;

constexpr TElXMLCanonicalizationMethod kMethods[] = {xcmCanon,          xcmCanonComment,   xcmCanon_v1_1,
                                                     xcmCanonComment_v1_1, xcmExclCanon, xcmExclCanonComment};
constexpr UStringView kPrefixLists[] = {u"", u"#default", u"p", u"#default p ds xml"};

// The tree's nodes in document order (attributes are no nodes of the tree).
void Collect(TElXMLDOMNode* n, std::vector<TElXMLDOMNode*>& nodes, std::vector<TElXMLDOMElement*>& elements) {
  for (TElXMLDOMNode* c = n->GetFirstChild(); c; c = c->GetNextSibling()) {
    nodes.push_back(c);
    if (c->GetNodeType() == ELEMENT_NODE) elements.push_back(static_cast<TElXMLDOMElement*>(c));
    Collect(c, nodes, elements);
  }
}

bool Within(TElXMLDOMNode* n, const std::vector<TElXMLDOMNode*>& excluded) {
  for (; n; n = n->GetParentNode())
    if (std::find(excluded.begin(), excluded.end(), n) != excluded.end()) return true;
  return false;
}

void Run(const uint8_t* data, size_t size) {
  if (size < 4) return;
  const uint8_t methodByte = data[0], apexByte = data[1], stride = data[2] % 8, offset = data[3];
  const TElXMLCanonicalizationMethod method = kMethods[methodByte % std::size(kMethods)];
  const UStringView prefixList = kPrefixLists[(methodByte / std::size(kMethods)) % std::size(kPrefixLists)];

  TElXMLDOMDocument doc;
  doc.LoadFromBuffer(ByteSpan(data + 4, size - 4));
  std::vector<TElXMLDOMNode*> nodes;
  std::vector<TElXMLDOMElement*> elements;
  Collect(&doc, nodes, elements);
  if (elements.empty()) return;
  std::vector<TElXMLDOMNode*> excluded;
  if (stride)
    for (size_t i = offset % nodes.size(); i < nodes.size(); i += stride) excluded.push_back(nodes[i]);

  UString form;
  bool hasElement;
  if (apexByte == 0) {
    form = XMLCanonicalizeDocument(doc, method, prefixList, excluded);
    UString streamed;
    XMLCanonicalizeDocument(
        doc, method,
        [&](UStringView piece) {
          if (!piece.empty() && IsHighSurrogate(piece.back())) fuzz::Fail("a piece ends inside a surrogate pair");
          streamed.append(piece);
        },
        prefixList, excluded);
    if (streamed != form) fuzz::Fail("the streamed form differs from the whole form");
    hasElement = !Within(doc.GetDocumentElement(), excluded);
  } else {
    TElXMLDOMElement* apex = elements[(apexByte & 0x7F) % elements.size()];
    const TElXMLCanonContext context = apexByte & 0x80 ? xccWholeDocument : xccSubtree;
    form = XMLCanonicalize(*apex, method, prefixList, context, excluded);
    hasElement = !Within(apex, excluded);
    // The document element in the whole document's context stands for the document: the comments
    // and processing instructions around it stay when it is left out.
    if (context == xccWholeDocument && apex == doc.GetDocumentElement()) {
      if (form != XMLCanonicalizeDocument(doc, method, prefixList, excluded))
        fuzz::Fail("the document element's whole-document form is not the document's");
    } else if (!hasElement && !form.empty()) {
      fuzz::Fail("a left-out apex has a form");
    }
  }
  if (!hasElement) return;

  // The form is a document of its own, in the XML version of the one it came from (XML 1.1 takes
  // a prefix's binding back with an empty declaration, which 1.0 refuses); a NEL it holds is a
  // character, not a line end.
  TElXMLDOMDocument again;
  try {
    const ByteArray text = StrToUTF8(form);
    if (doc.GetVersion() == u"1.1") {
      const std::string declaration = "<?xml version=\"1.1\"?>";
      ByteArray declared(declaration.begin(), declaration.end());
      declared.insert(declared.end(), text.begin(), text.end());
      again.LoadFromBuffer(declared, UString(), false);
    } else {
      again.LoadFromBuffer(text, UString(), false);
    }
  } catch (const ERadadeRadizavoError&) {
    fuzz::Fail("a canonical form does not load as a document");
  }
  if (XMLCanonicalizeDocument(again, method, prefixList) != form) fuzz::Fail("a canonical form is not its own form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  selvaro::fuzz::Guarded([&] { Run(data, size); });
  return 0;
}
