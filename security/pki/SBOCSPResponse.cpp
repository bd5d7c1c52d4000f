/*
 * Decodes a DER-encoded OCSP response into fields. LoadFromBuffer copies the input, Read opens the
 * outer envelope with its status, and for the basic response type ReadBasic takes the responder,
 * times and certificates and calls ReadSingle for each certificate's status. Each structure is
 * read strictly in order and must end where expected; the first deviation raises EElOCSPError
 * through Need. Only the structure is judged here: the signature is not verified.
 */
#include "security/pki/SBOCSPResponse.h"

#include "security/base/SBConstants.h"
#include "security/pki/SBX509.h"
#include "security/pki/internal/DerFields.h"

namespace selvaro {

using namespace pkider;

namespace {

inline constexpr SBConstArray kOidBasicResponse = MakeOid("1.3.6.1.5.5.7.48.1.1");
// A responder identified by key is given as the SHA-1 hash of its public key, hence the fixed
// length.
constexpr size_t kSHA1Size = 20;

// Callers chain reads with &&, so a later read never runs on an element that an earlier one failed
// to fill.
void Need(bool condition) {
  if (!condition) throw EElOCSPError(SInvalidOCSPResponseData);
}

// The OCSP standard leaves value 4 unused, so it is refused along with all values outside 0 to 6.
bool KnownStatus(int32_t status) { return status >= 0 && status <= 6 && status != 4; }

// OCSP writes every time as GeneralizedTime.
bool ReadGeneralizedTime(const Element& e, TElDateTime& value) { return e.tag == 0x18 && ReadTime(e, value); }

// The content of an explicitly tagged field: exactly one element.
bool Explicit(const Element& wrapper, Element& inner) { return der::ReadOne(wrapper.content, inner); }

// SingleResponse ::= SEQUENCE { certID, certStatus, thisUpdate, nextUpdate [0] OPTIONAL,
//                               singleExtensions [1] OPTIONAL }
TElOCSPSingleResponse ReadSingle(const Element& single) {
  TElOCSPSingleResponse out;
  Need(single.tag == 0x30);
  Reader r(single.content);
  Element certId, algorithm, nameHash, keyHash, serial, status, time, wrapper;
  Need(r.Expect(0x30, certId));
  Reader id(certId.content);
  ByteSpan parameters;
  Need(id.Next(algorithm) && ReadAlgorithm(algorithm, out.HashAlgorithmOID, parameters));
  out.HashAlgorithm = GetHashAlgorithmByOID(out.HashAlgorithmOID);
  Need(id.Expect(0x04, nameHash) && id.Expect(0x04, keyHash));
  // AtEnd closes the certID: anything after the serial number fails the response.
  Need(id.Next(serial) && ReadInteger(serial, out.SerialNumber) && id.AtEnd());
  out.IssuerNameHash.assign(nameHash.content.begin(), nameHash.content.end());
  out.IssuerKeyHash.assign(keyHash.content.begin(), keyHash.content.end());

  Need(r.Next(status));
  // The status is a CHOICE told apart by its implicit tag: good [0] and unknown [2] are NULLs, so
  // primitive and empty, while revoked [1] is a SEQUENCE and therefore constructed, 0xA1.
  switch (status.tag) {
    case 0x80:
      Need(status.content.empty());
      out.CertStatus = csGood;
      break;
    case 0x82:
      Need(status.content.empty());
      out.CertStatus = csUnknown;
      break;
    case 0xA1: {
      // RevokedInfo ::= SEQUENCE { revocationTime, revocationReason [0] EXPLICIT CRLReason OPTIONAL }
      Reader revoked(status.content);
      Element reason, reasonWrapper;
      int32_t code = 0;
      Need(revoked.Next(time) && ReadGeneralizedTime(time, out.RevocationTime));
      if (revoked.Optional(0xA0, reasonWrapper)) Need(Explicit(reasonWrapper, reason) && ReadSmallInteger(reason, code, 0x0A));
      Need(revoked.AtEnd());
      out.CertStatus = csRevoked;
      break;
    }
    default:
      // Raises, so no entry leaves this function without one of the three statuses.
      Need(false);
  }
  Need(r.Next(time) && ReadGeneralizedTime(time, out.ThisUpdate));
  if (r.Optional(0xA0, wrapper)) Need(Explicit(wrapper, time) && ReadGeneralizedTime(time, out.NextUpdate));
  if (r.Optional(0xA1, wrapper)) Need(Explicit(wrapper, time) && WellFormedExtensions(time));
  // Also enforces the order of the optional fields: with [1] before [0], the first test finds
  // nothing, the second takes [1], and the remaining [0] fails here.
  Need(r.AtEnd());
  return out;
}

}  // namespace

TElOCSPResponse::TElOCSPResponse() = default;
TElOCSPResponse::~TElOCSPResponse() = default;

// Covers each member that Read and ReadBasic fill. A new one has to be reset here too, or a value
// from an earlier response could remain; FResponses in particular is only ever appended to.
void TElOCSPResponse::Clear() {
  FData.clear();
  FResponseStatus = 0;
  FResponseType.clear();
  FIsBasic = false;
  FResponderName.Clear();
  FResponderKeyHash.clear();
  FProducedAt = 0;
  FSignatureAlgorithm.clear();
  FCertificates.clear();
  FResponses.clear();
}

void TElOCSPResponse::LoadFromBuffer(const void* buffer, int32_t size) {
  LoadFromBuffer(BufferSpan(buffer, size));
}

void TElOCSPResponse::LoadFromBuffer(ByteSpan buffer) {
  // Reading fills the members as it goes, so a failure midway leaves some already set; Clear is
  // handed over for that reason.
  LoadOrClear([this] { Clear(); }, [&] {
    FData.assign(buffer.begin(), buffer.end());
    Read();
  });
}

// OCSPResponse ::= SEQUENCE { responseStatus ENUMERATED, responseBytes [0] EXPLICIT ResponseBytes OPTIONAL }
// ResponseBytes ::= SEQUENCE { responseType OBJECT IDENTIFIER, response OCTET STRING }
void TElOCSPResponse::Read() {
  Element response, status, wrapper, bytes, type, octets;
  Need(der::ReadOne(FData, response) && response.tag == 0x30);
  Reader r(response.content);
  Need(r.Next(status) && ReadSmallInteger(status, FResponseStatus, 0x0A) && KnownStatus(FResponseStatus));
  // Only a successful response carries response bytes, and it always does.
  const bool hasBytes = r.Optional(0xA0, wrapper);
  Need(r.AtEnd() && hasBytes == (FResponseStatus == orsSuccessful));
  // An error status such as 6 ends here: it has no type, responder or entries, and FIsBasic stays
  // false.
  if (!hasBytes) return;
  Need(Explicit(wrapper, bytes) && bytes.tag == 0x30);
  Reader b(bytes.content);
  Need(b.Next(type) && ReadOID(type, FResponseType) && b.Expect(0x04, octets) && b.AtEnd());
  // Another response type is not an error: its OID stays in FResponseType, but the content is not
  // decoded.
  if (kOidBasicResponse == ByteSpan(FResponseType)) {
    ReadBasic(octets.content);
    // Set only after ReadBasic has returned, so true means that the whole basic response was read.
    FIsBasic = true;
  }
}

// BasicOCSPResponse ::= SEQUENCE { tbsResponseData, signatureAlgorithm, signature BIT STRING,
//                                  certs [0] EXPLICIT SEQUENCE OF Certificate OPTIONAL }
// ResponseData ::= SEQUENCE { version [0] EXPLICIT DEFAULT v1, responderID, producedAt,
//                             responses SEQUENCE OF SingleResponse, responseExtensions [1] OPTIONAL }
void TElOCSPResponse::ReadBasic(ByteSpan basic) {
  Element top, data, algorithm, signature, wrapper, certs, field, responses, inner;
  Need(der::ReadOne(basic, top) && top.tag == 0x30);
  Reader r(top.content);
  ByteSpan parameters;
  Need(r.Expect(0x30, data) && r.Next(algorithm) && ReadAlgorithm(algorithm, FSignatureAlgorithm, parameters));
  // The first octet of a BIT STRING counts the unused bits in its last octet, so it must be there
  // and lie between 0 and 7.
  Need(r.Expect(0x03, signature) && !signature.content.empty() && signature.content[0] < 8);
  if (r.Optional(0xA0, wrapper)) {
    Need(Explicit(wrapper, certs) && certs.tag == 0x30 && ReadCertificates(certs.content, FCertificates));
  }
  Need(r.AtEnd());

  Reader d(data.content);
  if (d.Optional(0xA0, wrapper)) {
    // Only v1 (0) is defined; some responders write the default out.
    int32_t version = -1;
    Need(Explicit(wrapper, field) && ReadSmallInteger(field, version) && version == 0);
  }
  // The responder is a CHOICE with explicit tags, so the wrapper's tag tells a name [1] from a key
  // hash [2]. Just one of FResponderName and FResponderKeyHash gets filled.
  Need(d.Next(wrapper) && Explicit(wrapper, inner));
  if (wrapper.tag == 0xA1) {
    Need(ReadName(inner, FResponderName));
  } else {
    Need(wrapper.tag == 0xA2 && inner.tag == 0x04 && inner.content.size() == kSHA1Size);
    FResponderKeyHash.assign(inner.content.begin(), inner.content.end());
  }
  Need(d.Next(field) && ReadGeneralizedTime(field, FProducedAt));
  Need(d.Expect(0x30, responses));
  Reader list(responses.content);
  // Entries keep the order of the response; an empty list is accepted and leaves FResponses empty.
  while (!list.AtEnd()) {
    Element single;
    Need(list.Next(single));
    FResponses.push_back(ReadSingle(single));
  }
  // Extensions are checked for form only; their contents are not stored.
  if (d.Optional(0xA1, wrapper)) Need(Explicit(wrapper, field) && WellFormedExtensions(field));
  Need(d.AtEnd());
}

}  // namespace selvaro
