// What the signature model, the signer and the loader need of XAdES. XAdES lives in the folder
// above (security/xades), which implements these interfaces; nothing here includes it.
//
// - A signature model holds its qualifying properties and qualifying-properties references
//   through TElXMLQualifyingPropertiesIntf and TElXMLQualifyingPropertiesReferenceIntf.
// - While a signature loads, a TElXMLQualifyingPropertiesFactory (the XAdES verifier, attached to
//   the loader) makes those objects for the XAdES elements found in its ds:Object children;
//   without a factory they stay copied data of their Object.
// - The signer calls its TElXMLSignerExtension (the XAdES signer) for the properties to write, the
//   digest method of the SignedProperties reference, data-object time-stamps and unsigned
//   properties; the loader calls its TElXMLVerifierExtension (the XAdES verifier) once the model
//   is read.
// - The XAdES engine makes the signer save into a counter-signature element by passing that
//   element to TElXMLSigner::Save, which places the new ds:Signature inside it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "security/base/SBTypes.h"

namespace selvaro {

// Only pointers and references to the DOM pass through these interfaces.
class TElXMLCustomFormatter;
class TElXMLDOMDocument;
class TElXMLDOMElement;
class TElXMLKeyInfo;
class TElXMLObjectList;
class TElXMLReferenceList;
class TElXMLVerifier;
enum TElXMLDigestMethod : uint8_t;

// The XAdES versions, as the signature model tells them apart.
enum TElXMLQualifyingPropertiesVersion : uint8_t { xqpV111 = 1, xqpV122 = 2, xqpV132 = 3, xqpV141 = 4 };

// The two parts of SignedProperties, which XAdES 1.1.1 signs by their Ids.
enum TElXMLSignedPropertiesPart : uint8_t { xsppSignedSignatureProperties, xsppSignedDataObjectProperties };

// xades:QualifyingProperties as the signature model uses it.
class TElXMLQualifyingPropertiesIntf {
 public:
  virtual ~TElXMLQualifyingPropertiesIntf() = default;
  virtual void LoadQualifyingProperties(TElXMLDOMElement* element) = 0;
  // The written QualifyingProperties element (the caller places it).
  virtual TElXMLDOMElement* SaveQualifyingProperties(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) = 0;
  virtual bool IsQualifyingPropertiesEmpty() const = 0;
  virtual TElXMLQualifyingPropertiesVersion GetQualifyingPropertiesVersion() const = 0;
  virtual UString GetQualifyingPropertiesTarget() const = 0;
  virtual void SetQualifyingPropertiesTarget(const UString& target) = 0;
  // The SignedProperties: whether they hold nothing, their Id, and the element they were last
  // loaded from or written to (none before).
  virtual bool IsSignedPropertiesEmpty() const = 0;
  virtual UString GetSignedPropertiesID() const = 0;
  virtual void SetSignedPropertiesID(const UString& id) = 0;
  virtual TElXMLDOMElement* GetSignedPropertiesElement() const = 0;
  // A part of the SignedProperties: whether it holds nothing (an empty part is not written), and
  // its Id.
  virtual bool IsSignedPropertiesPartEmpty(TElXMLSignedPropertiesPart part) const = 0;
  virtual UString GetSignedPropertiesPartID(TElXMLSignedPropertiesPart part) const = 0;
  virtual void SetSignedPropertiesPartID(TElXMLSignedPropertiesPart part, const UString& id) = 0;
};

// xades:QualifyingPropertiesReference as the signature model uses it.
class TElXMLQualifyingPropertiesReferenceIntf {
 public:
  virtual ~TElXMLQualifyingPropertiesReferenceIntf() = default;
  virtual void LoadQualifyingPropertiesReference(TElXMLDOMElement* element) = 0;
  virtual TElXMLDOMElement* SaveQualifyingPropertiesReference(TElXMLDOMDocument* document,
                                                              TElXMLCustomFormatter* formatter) = 0;
  // The QualifyingProperties element it stands for, when known (not owned).
  virtual TElXMLDOMElement* GetReferencedQualifyingProperties() const = 0;
};

// Makes the XAdES objects of a loading signature.
class TElXMLQualifyingPropertiesFactory {
 public:
  virtual ~TElXMLQualifyingPropertiesFactory() = default;
  // An empty object of the element's XAdES version, or none when the element is not a
  // QualifyingProperties (QualifyingPropertiesReference) of a XAdES namespace.
  virtual std::unique_ptr<TElXMLQualifyingPropertiesIntf> CreateQualifyingProperties(
      const TElXMLDOMElement& element) = 0;
  virtual std::unique_ptr<TElXMLQualifyingPropertiesReferenceIntf> CreateQualifyingPropertiesReference(
      const TElXMLDOMElement& element) = 0;
  // An empty QualifyingProperties of XAdES 1.3.2, for a signature that has none yet.
  virtual std::unique_ptr<TElXMLQualifyingPropertiesIntf> CreateEmptyQualifyingProperties() = 0;
  // The Type of a reference to SignedProperties of the XAdES namespace (empty for another).
  virtual UString GetReferenceType(UStringView xadesNamespace) const = 0;
};

// The XAdES signer as the XML signer calls it. Returned objects stay the extension's.
class TElXMLSignerExtension : public virtual TElXMLQualifyingPropertiesFactory {
 public:
  virtual TElXMLQualifyingPropertiesIntf* GetQualifyingProperties() = 0;
  // The references to external qualifying properties to write (may be empty).
  virtual std::vector<TElXMLQualifyingPropertiesReferenceIntf*> GetQualifyingPropertiesReferences() = 0;
  virtual TElXMLDigestMethod GetSignedPropertiesReferenceDigestMethod() const = 0;
  virtual bool HasTimestampClient() const = 0;
  // Time-stamps the data objects of the references; 0 on success.
  virtual int32_t TimestampDataObjects(TElXMLReferenceList& references, TElXMLCustomFormatter* formatter) = 0;
  // Adds the unsigned properties once the signature value is in place; 0 on success.
  virtual int32_t AddUnsignedObjects(TElXMLDOMElement* signedInfo, TElXMLDOMElement* signatureValue,
                                     TElXMLCustomFormatter* formatter, TElXMLObjectList& objects,
                                     TElXMLReferenceList& references, TElXMLKeyInfo& keyInfo) = 0;
};

// The XAdES verifier as the XML loader calls it: it makes the XAdES objects while the signature
// loads and is told when the model is read, before the references are resolved.
class TElXMLVerifierExtension : public virtual TElXMLQualifyingPropertiesFactory {
 public:
  virtual void Load(TElXMLVerifier& verifier) = 0;
};

}  // namespace selvaro
