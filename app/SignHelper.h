// The counter-signature builder: adds the company's XAdES counter-signature to the portal's
// signature of a downloaded service document and saves the signed document.
#pragma once

#include <optional>
#include <string>

#include "app/CertificateChoice.h"
#include "security/base/SBErrors.h"
#include "security/base/SBFileUtils.h"
#include "security/base/SBTimeUtils.h"
#include "security/base/SBTypes.h"

namespace selvaro {

class TElXMLDOMDocument;
class TElXMLDOMElement;
class TElXMLDOMNode;

// Node itself when its local name and namespace are the given ones; otherwise the first such
// element below it in document order (only elements are descended into); null when none.
TElXMLDOMNode* FindElementByNameX(TElXMLDOMNode* node, UStringView localName, UStringView namespaceURI);

// What the builder takes from a service document, and the Ids of the counter-signature it writes.
struct TCounterSignatureTarget {
  TElXMLDOMElement* Container = nullptr;             // oa:ApplicationArea/oa:Signature
  TElXMLDOMElement* SignatureValue = nullptr;        // the portal's ds:SignatureValue
  TElXMLDOMElement* QualifyingProperties = nullptr;  // the portal's xades:QualifyingProperties
  UString SignatureValueId;                          // its Id: the counter reference points at it
  UString Suffix;                                    // Target after its first "_", at most 255 characters

  UString SignatureId() const { return u"Counter_Signature_" + Suffix; }
  UString SignedInfoId() const { return u"Counter_SignedInfo_" + Suffix; }
  UString SignedPropertiesId() const { return u"Counter_SignedProperties_" + Suffix; }
  UString SignedPropertiesReferenceId() const { return u"Counter_SignedProperties-Reference_" + Suffix; }
};

// Finds the portal's signature in a loaded service document. Returns an empty text when a
// counter-signature can be made, else the reason why not: no application area, container,
// SignatureValue or QualifyingProperties; a SignatureValue whose Id is missing or does not name
// it alone (no verifier could resolve the counter reference); Ids that are no XML names or that
// the document already carries (a second counter-signature of ours would duplicate them).
UString FindCounterSignatureTarget(TElXMLDOMDocument& document, TCounterSignatureTarget& target);

// Loads the signature below target.Container and adds to its qualifying properties the
// counter-signature made with cert's key, SigningTime signingTime (UTC), Ids from target.Suffix;
// written is its ds:Signature element. Returns an empty text when written, else the reason why
// not, with the document untouched: target's SignatureValue or QualifyingProperties are not the
// loaded signature's own, or the signature has a second QualifyingProperties. Errors of loading,
// digesting, signing and inserting leave as exceptions.
UString WriteCounterSignature(const TCounterSignatureTarget& target, TElX509Certificate& cert, TElDateTime signingTime,
                              TElXMLDOMElement*& written);

// Loads a service document from a file; a document type declaration is refused (725xxx error).
void LoadServiceDocument(TElXMLDOMDocument& document, const std::string& fileName);

// True when the signature's SignatureValue verifies over its SignedInfo (canonical XML 1.0 with
// comments, RSA with SHA-256) with the public key of cert, whatever key made it.
bool SignatureValueVerifies(TElXMLDOMElement& signature, const TElX509Certificate& cert);

// The builder the wizard calls for each service.
class TCounterSignatureBuilder : public ICounterSigner {
 public:
  // The SigningTime to write; none (the default) writes the current UTC time of each signature.
  void SetSigningTime(std::optional<TElDateTime> time) { FSigningTime = time; }

  // Loads the service document sourceFile (UTF-8 path), adds the counter-signature made with
  // cert's private key to the portal's signature and saves the document as UTF-8 with a BOM to
  // targetFile. Returns 1 when saved; -1 when the document cannot be counter-signed soundly or the
  // save failed (GetRefusal says why). Errors of loading, digesting, signing and inserting leave
  // as exceptions (726291 for a signature whose form is above EPES). targetFile is written only
  // when 1 is returned.
  int AppendCounterSignature(const std::string& sourceFile, const std::string& targetFile, TElX509Certificate& cert);
  int AppendCounterSignature(const std::string& sourceFile, const std::string& targetFile,
                             const TWizardCertificate& cert) override {
    return AppendCounterSignature(sourceFile, targetFile, cert.Certificate());
  }
  // Why the last call gave -1; empty after a success or an error.
  const UString& GetRefusal() const { return FRefusal; }

 private:
  int Refuse(UString reason);

  std::optional<TElDateTime> FSigningTime;
  UString FRefusal;
};

}  // namespace selvaro
