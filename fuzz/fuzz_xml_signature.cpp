// Signature loader fuzz target: the input is a document holding a ds:Signature with its KeyInfo.
// Whatever loads has its references digested through their own transforms and its key chosen
// from KeyInfo; refusals are fine answers. What must hold: a loaded signature that saves into a
// new document loads from it again as the same signature (methods, references with their URIs,
// transforms and digests, the value, the key name and the KeyInfo items, text between them aside).
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "FuzzDriver.h"
#include "security/base/SBStrUtils.h"
#include "security/xml/SBXMLCore.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLSigner.h"

namespace {

using namespace selvaro;

// Two refusals stand outside our error family, as the design names them: the conversion error of
// an HMACOutputLength that is no number, and the math error of a serial number too large for
// the big-number type.
template <class F>
bool Refused(F&& body) {
  try {
    body();
    return false;
  } catch (const ERadadeRadizavoError&) {
    return true;
  } catch (const EConvertError&) {
    return true;
  } catch (const EElMathException&) {
    return true;
  }
}

struct Digest {
  UString uri, type, id;
  bool hasURI;
  TElXMLDigestMethod method;
  ByteArray value;
  std::vector<UString> transforms;
  bool operator==(const Digest&) const = default;
};

struct Shape {
  UString canonicalization, signatureMethod, keyName, id;
  int32_t hmacOutputLength;
  ByteArray value;
  std::vector<Digest> references;
  int32_t keyInfoItems;
  bool operator==(const Shape&) const = default;
};

Shape ShapeOf(TElXMLSignature& sig) {
  Shape s;
  TElXMLSignedInfo& si = sig.GetSignedInfo();
  s.canonicalization = si.GetCanonicalizationMethod();
  s.signatureMethod = si.GetSignatureMethod().GetAlgorithm();
  // 0 or less is no output length, and none is written.
  s.hmacOutputLength = std::max(0, si.GetSignatureMethod().GetHMACOutputLength());
  s.keyName = sig.HasKeyInfo() ? sig.GetKeyInfo().GetKeyName() : UString();
  s.id = sig.GetID();
  s.value = sig.GetSignatureValue().GetValue();
  s.keyInfoItems = 0;
  for (int32_t i = 0; sig.HasKeyInfo() && i < sig.GetKeyInfo().GetCount(); ++i) {
    // Text and comments between the items are kept as nodes of their own, split where the
    // reader meets a reference ('>' written as "&gt;" reads back as one): not items.
    auto* node = dynamic_cast<TElXMLKeyInfoNode*>(sig.GetKeyInfo().GetItems(i));
    if (!node || !node->GetValue() || !IsTextOrComment(node->GetValue())) ++s.keyInfoItems;
  }
  TElXMLReferenceList& refs = si.GetReferences();
  for (int32_t i = 0; i < refs.GetCount(); ++i) {
    TElXMLReference& r = *refs.GetReference(i);
    Digest d{r.GetURI(), r.GetRefType(), r.GetID(), r.GetHasURI(), r.GetDigestMethod(), r.GetDigestValue(), {}};
    for (int32_t t = 0; t < r.GetTransformChain().GetCount(); ++t)
      d.transforms.push_back(r.GetTransformChain().GetTransform(t)->GetTransformAlgorithmURI());
    s.references.push_back(std::move(d));
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Guarded([&] {
    TElXMLDOMDocument doc;
    if (Refused([&] { doc.LoadFromBuffer(ByteSpan(data, size)); }) || !doc.GetDocumentElement()) return;
    TElXMLVerifier loader;
    if (Refused([&] { loader.Load(doc.GetDocumentElement()); })) return;
    // The shape as read, before digesting writes new digest values into the model.
    const Shape loaded = ShapeOf(loader.GetSignature());
    for (int32_t i = 0; i < loader.GetReferences().GetCount(); ++i)
      Refused([&] { loader.GetReferences().GetReference(i)->UpdateDigestValue(); });
    Refused([&] { loader.UpdateKeyMaterial(false); });

    // Saved as it was read and loaded again, it is the same signature.
    TElXMLVerifier first;
    TElXMLDOMDocument copyDoc;
    if (Refused([&] { first.Load(doc.GetDocumentElement()); })) fuzz::Fail("a signature that loaded does not load again");
    TElXMLDOMElement* saved = nullptr;
    if (Refused([&] { saved = first.GetSignature().SaveToXML(&copyDoc); })) return;  // content the writer refuses
    copyDoc.AppendChild(saved);
    ByteArray bytes;
    if (Refused([&] { copyDoc.SaveToBuffer(bytes); })) return;
    TElXMLDOMDocument reread;
    if (Refused([&] { reread.LoadFromBuffer(bytes); })) fuzz::Fail("a saved signature is no document");
    TElXMLSignature again;
    if (Refused([&] { again.LoadFromXML(reread.GetDocumentElement()); })) fuzz::Fail("a saved signature does not load");
    if (!(ShapeOf(again) == loaded)) fuzz::Fail("a saved signature loads as another one");
  });
  return 0;
}
