// The signer's role, the place of signing, the data-object properties and the counter-signature
// element.
#pragma once

#include "security/xades/SBXMLAdESBlocks.h"

namespace selvaro {

// Free content under the element name ClaimedRole; loading and saving are wholly inherited.
class TElXMLClaimedRole : public TElXMLAnyType {
 public:
  explicit TElXMLClaimedRole(TSBXAdESVersion version, UString name = u"ClaimedRole", bool v141 = false)
      : TElXMLAnyType(version, std::move(name), v141) {}
};

// Differs from TElXMLClaimedRole only in the default element name.
class TElXMLSignedAssertion : public TElXMLAnyType {
 public:
  explicit TElXMLSignedAssertion(TSBXAdESVersion version, UString name = u"SignedAssertion", bool v141 = false)
      : TElXMLAnyType(version, std::move(name), v141) {}
};

// The item type that TElXMLCommitmentTypeIndication creates when it loads its qualifiers.
class TElXMLCommitmentTypeQualifier : public TElXMLAnyType {
 public:
  explicit TElXMLCommitmentTypeQualifier(TSBXAdESVersion version, UString name = u"CommitmentTypeQualifier",
                                         bool v141 = false)
      : TElXMLAnyType(version, std::move(name), v141) {}
};

// Holds general TElXMLAnyType items; AddText is a shortcut for the common role that is plain text.
class TElXMLClaimedRolesList : public TElXMLAnyTypeList {
 public:
  // A new role whose content is the text; its index.
  int32_t AddText(TSBXAdESVersion version, const UString& text);
};

using TElXMLSignedAssertionsList = TElXMLAnyTypeList;

// In the version 1 form the role element itself carries the encoded certificate, with no child
// elements around it.
class TElXMLCertifiedRole : public TElXMLEncapsulatedPKIData {
 public:
  explicit TElXMLCertifiedRole(TSBXAdESVersion version, UString name = u"CertifiedRole", bool v141 = false)
      : TElXMLEncapsulatedPKIData(version, std::move(name), v141) {}
};

class TElXMLCertifiedRolesList : public TElXMLEncapsulatedX509Certificates {
 public:
  // Makes the inherited list create items of the role type, which carry the element name
  // CertifiedRole by default.
  std::unique_ptr<TElXMLEncapsulatedPKIData> CreatePKIData(TSBXAdESVersion version) override {
    return std::make_unique<TElXMLCertifiedRole>(version);
  }
};

// The version 2 form: the certificate is not in the role element itself but in a child,
// X509AttributeCertificate for an X.509 one or OtherAttributeCertificate for any other format. It
// still derives from the PKI-data class, but its own IsEmpty, LoadFromXML and SaveToXML work on
// the children.
class TElXMLCertifiedRoleV2 : public TElXMLEncapsulatedPKIData {
 public:
  explicit TElXMLCertifiedRoleV2(TSBXAdESVersion version, UString name = u"CertifiedRole", bool v141 = false);
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  void Assign(const TElXMLAdESElement& source) override;
  bool IsEmpty() const override;

  // Never returns null: the child is created when missing. The role owns it, and Clear destroys
  // it.
  TElXMLEncapsulatedPKIData* GetX509AttributeCertificate();
  TElXMLAnyType* GetOtherAttributeCertificate();
  // Tells whether the child exists, without creating it; it may exist and still be empty.
  bool HasX509AttributeCertificate() const { return FX509AttributeCertificate != nullptr; }

 private:
  // Both stay null until a getter, a load or an Assign needs them.
  std::unique_ptr<TElXMLEncapsulatedPKIData> FX509AttributeCertificate;
  std::unique_ptr<TElXMLAnyType> FOtherAttributeCertificate;
};

// Adds to the plain list a cache of parsed certificates. Clear and Delete are overridden only to
// keep that cache in step with the roles, so a further way of removing roles would have to do the
// same.
class TElXMLCertifiedRolesListV2 : public TElXAdESList<TElXMLCertifiedRoleV2> {
 public:
  TElXMLCertifiedRolesListV2();
  ~TElXMLCertifiedRolesListV2() override;
  void Clear() override;
  void Delete(int32_t index) override;
  void Assign(const TElXMLCertifiedRolesListV2& source, TSBXAdESVersion version);
  int32_t AddCertificate(const TElX509Certificate& cert, TSBXAdESVersion version);
  // The parsed attribute certificate of a role (the list keeps it); none for a role without bytes.
  TElX509Certificate* GetCertificate(int32_t index);

 private:
  // Keyed by the address of a role in this list; the keys do not own the roles. An entry must be
  // gone by the time its role is destroyed. Roles never asked for through GetCertificate have no
  // entry.
  std::unordered_map<const TElXMLCertifiedRoleV2*, std::unique_ptr<TElX509Certificate>> FCerts;
};

// The version 1 signer role: claimed roles, which the signer merely states, and certified ones,
// backed by attribute certificates.
class TElXMLSignerRole : public TElXMLAdESElement {
 public:
  explicit TElXMLSignerRole(TSBXAdESVersion version, UString name = u"SignerRole", bool v141 = false)
      : TElXMLAdESElement(version, std::move(name), v141) {}
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  void Assign(const TElXMLAdESElement& source) override;
  // Counts items and does not look into them: one role without content already makes this
  // non-empty.
  bool IsEmpty() const override { return FClaimedRoles.Count() == 0 && FCertifiedRoles.Count() == 0; }

  // Returned by reference, so callers edit the list in place; the same holds for the other list
  // getters here.
  TElXMLClaimedRolesList& GetClaimedRoles() { return FClaimedRoles; }
  TElXMLCertifiedRolesList& GetCertifiedRoles() { return FCertifiedRoles; }

 private:
  TElXMLClaimedRolesList FClaimedRoles;
  TElXMLCertifiedRolesList FCertifiedRoles;
};

// The version 2 signer role. It adds signed assertions and uses the certified-role form with child
// elements; the claimed roles are of the same type as in version 1.
class TElXMLSignerRoleV2 : public TElXMLAdESElement {
 public:
  explicit TElXMLSignerRoleV2(TSBXAdESVersion version, UString name = u"SignerRoleV2", bool v141 = false)
      : TElXMLAdESElement(version, std::move(name), v141) {}
  void Clear() override;
  // Item names are compared in exact letter case here.
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  void Assign(const TElXMLAdESElement& source) override;
  // As in version 1, the number of items decides, not their content.
  bool IsEmpty() const override {
    return FClaimedRoles.Count() == 0 && FCertifiedRolesV2.Count() == 0 && FSignedAssertions.Count() == 0;
  }

  TElXMLClaimedRolesList& GetClaimedRoles() { return FClaimedRoles; }
  TElXMLCertifiedRolesListV2& GetCertifiedRolesV2() { return FCertifiedRolesV2; }
  TElXMLSignedAssertionsList& GetSignedAssertions() { return FSignedAssertions; }

 private:
  TElXMLClaimedRolesList FClaimedRoles;
  TElXMLCertifiedRolesListV2 FCertifiedRolesV2;
  TElXMLSignedAssertionsList FSignedAssertions;
};

// Where the signature was made. This class does the work for both versions of the element;
// HasStreetAddress is the single point in which they differ.
class TElXMLSignatureProductionPlace : public TElXMLAdESElement {
 public:
  explicit TElXMLSignatureProductionPlace(TSBXAdESVersion version, UString name = u"SignatureProductionPlace",
                                          bool v141 = false)
      : TElXMLAdESElement(version, std::move(name), v141) {}
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  void Assign(const TElXMLAdESElement& source) override;
  bool IsEmpty() const override;

  const UString& GetPostalCode() const { return FPostalCode; }
  void SetPostalCode(const UString& v) { FPostalCode = v; }
  const UString& GetStreetAddress() const { return FStreetAddress; }
  // The version 1 element stores the value too, but neither writes it nor counts it in IsEmpty.
  void SetStreetAddress(const UString& v) { FStreetAddress = v; }
  const UString& GetStateOrProvince() const { return FStateOrProvince; }
  void SetStateOrProvince(const UString& v) { FStateOrProvince = v; }
  const UString& GetCountryName() const { return FCountryName; }
  void SetCountryName(const UString& v) { FCountryName = v; }
  const UString& GetCity() const { return FCity; }
  void SetCity(const UString& v) { FCity = v; }

 protected:
  // The V2 element also has a street address.
  virtual bool HasStreetAddress() const { return false; }

 private:
  UString FPostalCode, FStreetAddress, FStateOrProvince, FCountryName, FCity;
};

// Loading, saving and the emptiness test are inherited and take in the street address through the
// override below.
class TElXMLSignatureProductionPlaceV2 : public TElXMLSignatureProductionPlace {
 public:
  explicit TElXMLSignatureProductionPlaceV2(TSBXAdESVersion version, UString name = u"SignatureProductionPlaceV2",
                                            bool v141 = false)
      : TElXMLSignatureProductionPlace(version, std::move(name), v141) {}
  void Assign(const TElXMLAdESElement& source) override;

 protected:
  // Must stay constant for a class, since Assign compares it to tell the two versions apart.
  bool HasStreetAddress() const override { return true; }
};

// Describes one signed data object: what it is, its MIME type and its encoding. The object itself
// is named by the ObjectReference attribute.
class TElXMLDataObjectFormat : public TElXMLAdESElement {
 public:
  explicit TElXMLDataObjectFormat(TSBXAdESVersion version, UString name = u"DataObjectFormat", bool v141 = false)
      : TElXMLAdESElement(version, std::move(name), v141) {}
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const override;

  // Never null; created on demand and owned by this object.
  TElXMLObjectIdentifier* GetObjectIdentifier();
  const UString& GetMimeType() const { return FMimeType; }
  void SetMimeType(const UString& v) { FMimeType = v; }
  const UString& GetDescription() const { return FDescription; }
  void SetDescription(const UString& v) { FDescription = v; }
  const UString& GetObjectReference() const { return FObjectReference; }
  void SetObjectReference(const UString& v) { FObjectReference = v; }
  const UString& GetEncoding() const { return FEncoding; }
  void SetEncoding(const UString& v) { FEncoding = v; }

 private:
  UString FMimeType, FDescription, FObjectReference, FEncoding;
  // Null until first needed, because the identifier is optional in this element; compare
  // FCommitmentTypeId below, which is always written and so held by value.
  std::unique_ptr<TElXMLObjectIdentifier> FObjectIdentifier;
};

// States what the signer commits to, and for which data: either all signed objects or those listed
// by reference.
class TElXMLCommitmentTypeIndication : public TElXMLAdESElement {
 public:
  explicit TElXMLCommitmentTypeIndication(TSBXAdESVersion version, UString name = u"CommitmentTypeIndication",
                                          bool v141 = false);
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const override;

  bool GetAllSignedDataObjects() const { return FAllSignedDataObjects; }
  // Does not touch the list of references, which is merely ignored in saving while this is true.
  void SetAllSignedDataObjects(bool v) { FAllSignedDataObjects = v; }
  TElXMLObjectIdentifier& GetCommitmentTypeId() { return FCommitmentTypeId; }
  TElXMLAnyTypeList& GetCommitmentTypeQualifiers() { return FCommitmentTypeQualifiers; }
  // Holds one string per ObjectReference element, in the order in which they are written.
  TElStringList& GetObjectReference() { return FObjectReference; }

 private:
  bool FAllSignedDataObjects = false;
  // Constructed under the name CommitmentTypeId in place of the type's default name.
  TElXMLObjectIdentifier FCommitmentTypeId;
  TElXMLAnyTypeList FCommitmentTypeQualifiers;
  TElStringList FObjectReference;
};

// A counter-signature: the ds:Signature element inside it, either borrowed from a loaded
// document or a private copy.
class TElXMLCounterSignature : public TElXMLAdESElement {
 public:
  explicit TElXMLCounterSignature(TSBXAdESVersion version, UString name = u"CounterSignature", bool v141 = false)
      : TElXMLAdESElement(version, std::move(name), v141) {}
  ~TElXMLCounterSignature() override;
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  // Looks only at whether a signature is held, borrowed or copied.
  bool IsEmpty() const override { return FSignature == nullptr; }

  // May be null. A pointer to a private copy is valid only until the next SetSignature with
  // another element, Clear or the destruction of this object; a borrowed one lives as long as its
  // document keeps it.
  TElXMLDOMElement* GetSignature() const { return FSignature; }
  // Holds a private deep copy of value (nothing changes when value is the element held).
  void SetSignature(TElXMLDOMElement* value);

 private:
  void Release();
  TElXMLDOMElement* FSignature = nullptr;
  // True only while FSignature is a copy in FOwnDocument, so whenever it is true, both pointers
  // are set.
  bool FOwnSignatureNode = false;
  // Null until SetSignature first gets an element, then kept for the life of the object, also
  // while no copy is held.
  std::unique_ptr<TElXMLDOMDocument> FOwnDocument;
};

using TElXMLDataObjectFormatList = TElXAdESList<TElXMLDataObjectFormat>;
using TElXMLCommitmentTypeIndicationList = TElXAdESList<TElXMLCommitmentTypeIndication>;
using TElXMLCounterSignatureList = TElXAdESList<TElXMLCounterSignature>;

}  // namespace selvaro
