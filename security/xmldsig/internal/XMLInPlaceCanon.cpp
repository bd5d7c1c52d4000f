#include "security/xmldsig/internal/XMLInPlaceCanon.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "security/base/SBUtils.h"
#include "security/crypto/SBRandom.h"
#include "security/xml/SBXMLCanon.h"
#include "security/xmldsig/internal/XMLSecErrors.h"

namespace selvaro::xmldsig {

namespace {

bool IsInside(const TElXMLDOMNode* n, const TElXMLDOMNode* root) {
  for (; n; n = n->GetParentNode())
    if (n == root) return true;
  return false;
}

UString CanonicalizeWhole(TElXMLDOMNode& node, TElXMLCanonicalizationMethod method, UStringView prefixList) {
  if (node.GetNodeType() == DOCUMENT_NODE)
    return XMLCanonicalizeDocument(static_cast<TElXMLDOMDocument&>(node), method, prefixList);
  if (node.GetNodeType() == ELEMENT_NODE)
    return XMLCanonicalize(static_cast<TElXMLDOMElement&>(node), method, prefixList, xccSubtree);
  return node.GetOuterXMLCanonical(method);
}

// Two processing instructions put around each left-out subtree mark where its output starts and
// ends; they are cut out with what lies between and removed from the document again.
class Markers {
 public:
  explicit Markers(TElXMLDOMDocument& doc) : fDoc(doc) {
    uint8_t nonce[8];
    SBRndGenerate(nonce, sizeof nonce);
    static std::atomic<uint32_t> counter{0};
    fPrefix = u"selvaro-omit-" + BinaryToString(nonce, sizeof nonce) + u"-" +
              BinaryToString(ByteArray{static_cast<uint8_t>(counter++ & 0xFF)}) + u"-";
  }
  Markers(const Markers&) = delete;
  Markers& operator=(const Markers&) = delete;
  ~Markers() {
    for (TElXMLDOMNode* pi : fPlaced)
      if (TElXMLDOMNode* parent = pi->GetParentNode()) parent->RemoveChild(pi);
  }

  void Around(TElXMLDOMNode* node, size_t index) {
    TElXMLDOMNode* parent = node->GetParentNode();
    TElXMLDOMNode* next = node->GetNextSibling();
    Place(parent, node, Target(index, u'a'));
    Place(parent, next, Target(index, u'b'));
  }

  // "<?target?>", as every canonical method writes an instruction without data.
  UString Tag(size_t index, char16_t side) const { return u"<?" + Target(index, side) + u"?>"; }

 private:
  UString Target(size_t index, char16_t side) const {
    std::string digits = std::to_string(index);
    return fPrefix + UString(digits.begin(), digits.end()) + side;
  }
  void Place(TElXMLDOMNode* parent, TElXMLDOMNode* before, const UString& target) {
    TElXMLDOMNode* pi = fDoc.CreateProcessingInstruction(target, UString());
    try {
      parent->InsertBefore(pi, before);
    } catch (...) {
      fDoc.FreeNode(pi);
      throw;
    }
    fPlaced.push_back(pi);
  }

  TElXMLDOMDocument& fDoc;
  UString fPrefix;
  std::vector<TElXMLDOMNode*> fPlaced;
};

// The one place of tag in text; an error when it is missing or not alone.
size_t FindOnce(const UString& text, const UString& tag) {
  size_t at = text.find(tag);
  if (at == UString::npos || text.find(tag, at + 1) != UString::npos)
    throw EElXMLTransformError("Cannot leave a subtree out of the canonical form");
  return at;
}

// A whole document whose document element is left out keeps the comments and instructions
// around it, each separated from where the element stood by a line feed.
UString DocumentLevelOnly(TElXMLDOMDocument& doc, TElXMLCanonicalizationMethod method) {
  UString out;
  bool afterRoot = false;
  for (TElXMLDOMNode* c = doc.GetFirstChild(); c; c = c->GetNextSibling()) {
    int t = c->GetNodeType();
    if (t == ELEMENT_NODE) {
      afterRoot = true;
      continue;
    }
    if (t != COMMENT_NODE && t != PROCESSING_INSTRUCTION_NODE) continue;
    UString leaf = c->GetOuterXMLCanonical(method);
    if (leaf.empty()) continue;
    if (afterRoot) out += u'\n';
    out += leaf;
    if (!afterRoot) out += u'\n';
  }
  return out;
}

}  // namespace

UString CanonicalizeInPlace(TElXMLDOMNode& node, TElXMLCanonicalizationMethod method, UStringView prefixList,
                            const std::vector<TElXMLDOMNode*>& excluded) {
  if (method == xcmNone) method = xcmCanon;
  // Only the outermost left-out subtrees inside node count.
  std::vector<TElXMLDOMNode*> cut;
  for (TElXMLDOMNode* e : excluded) {
    if (!e || !IsInside(e, &node)) continue;
    bool nested = false;
    for (TElXMLDOMNode* other : excluded)
      if (other && other != e && IsInside(e, other) && IsInside(other, &node)) nested = true;
    if (!nested && std::find(cut.begin(), cut.end(), e) == cut.end()) cut.push_back(e);
  }
  if (cut.empty()) return CanonicalizeWhole(node, method, prefixList);
  if (std::find(cut.begin(), cut.end(), &node) != cut.end()) return UString();
  TElXMLDOMDocument* doc = node.GetOwnerDocument();
  if (node.GetNodeType() == DOCUMENT_NODE) doc = static_cast<TElXMLDOMDocument*>(&node);
  for (TElXMLDOMNode* e : cut)
    if (e->GetParentNode() && e->GetParentNode()->GetNodeType() == DOCUMENT_NODE) return DocumentLevelOnly(*doc, method);

  UString text;
  {
    Markers markers(*doc);
    for (size_t i = 0; i < cut.size(); ++i) markers.Around(cut[i], i);
    text = CanonicalizeWhole(node, method, prefixList);
    // Cut from the last mark backwards so that earlier offsets stay valid.
    std::vector<std::pair<size_t, size_t>> spans;
    for (size_t i = 0; i < cut.size(); ++i) {
      size_t from = FindOnce(text, markers.Tag(i, u'a'));
      UString endTag = markers.Tag(i, u'b');
      size_t to = FindOnce(text, endTag) + endTag.size();
      if (to < from) throw EElXMLTransformError("Cannot leave a subtree out of the canonical form");
      spans.emplace_back(from, to);
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = spans.size(); i-- > 0;) text.erase(spans[i].first, spans[i].second - spans[i].first);
  }
  return text;
}

}  // namespace selvaro::xmldsig
