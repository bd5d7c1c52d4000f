/*
 * Decodes DER public keys and parameters of the DSA, ElGamal, Diffie-Hellman, EC and GOST kinds
 * into named byte values, and packs or unpacks r and s signature pairs. LoadPublic and
 * LoadParameters hand the bytes to the overrides of the concrete kind, which check the shape and
 * store the parts through SetValue. The values live in the provider key FCryptoKey, not in the
 * material, so getters, comparison and cloning go through that key; FProvider is switched with it
 * when a built-in key takes over. The key factories must be registered before a key is created,
 * and EC parameters must be loaded before EC key bits. The signature codec at the end is stateless
 * and touches none of this.
 */
#include "security/crypto/SBPublicKeyMaterials.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "security/asn1/SBAlgorithmIdentifier.h"
#include "security/base/SBConstants.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBCryptoProvBuiltIn.h"
#include "security/crypto/SBCryptoProvBuiltInKey.h"
#include "security/crypto/internal/RSADer.h"
#include "security/crypto/internal/RSAPadding.h"

namespace selvaro {

namespace {

[[noreturn]] void Fail(const char* message) { throw EElPublicKeyCryptoError(message); }
[[noreturn]] void Unsupported() {
  throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_UNSUPPORTED_OPERATION, "Unsupported operation");
}

using rsapadding::BitLength;

ByteArray ToArray(ByteSpan s) { return ByteArray(s.begin(), s.end()); }

// One element filling the whole input.
bool Single(ByteSpan der, rsader::Element& e) {
  rsader::Reader reader(der);
  return reader.Next(e) && reader.AtEnd();
}

// The magnitudes of a SEQUENCE of INTEGERs; false for any other shape.
bool Integers(ByteSpan content, std::vector<ByteArray>& out) {
  // An empty SEQUENCE passes with no numbers, so callers check the count themselves. On false, out
  // may still hold its old contents or the numbers read before the bad item. An INTEGER without
  // content octets is refused, since DER requires at least one.
  std::vector<rsader::Element> items;
  if (!rsader::Children(content, items)) return false;
  out.clear();
  for (const rsader::Element& e : items) {
    if (e.tag != 0x02 || e.content.empty()) return false;
    out.push_back(rsader::Magnitude(e.content));
  }
  return true;
}

// Absent or NULL parameters.
bool NoParameters(ByteSpan params) { return params.empty() || (params.size() == 2 && params[0] == 0x05 && params[1] == 0); }

// Each kind here needs a case in CreateBuiltInPublicValueKey, or its registered factory would
// return null. GetBits and PublicValue switch on the same codes and have to be kept in step.
constexpr int32_t kValueKinds[] = {0x7402, 0x7403, 0x7404, 0x7405, 0x7407, 0x740A};

// Every value a material of these kinds loads.
const ByteArray* const kMaterialValueIds[] = {
    &SB_KEYPROP_DSA_P,     &SB_KEYPROP_DSA_Q,     &SB_KEYPROP_DSA_G,     &SB_KEYPROP_DSA_Y,
    &SB_KEYPROP_DH_P,      &SB_KEYPROP_DH_G,      &SB_KEYPROP_DH_Y,      &SB_KEYPROP_ELGAMAL_P,
    &SB_KEYPROP_ELGAMAL_G, &SB_KEYPROP_ELGAMAL_Y, &SB_KEYPROP_EC_CURVE,  &SB_KEYPROP_EC_FIELD,
    &SB_KEYPROP_EC_N,      &SB_KEYPROP_EC_P,      &SB_KEYPROP_EC_Q,      &SB_KEYPROP_EC_QX,
    &SB_KEYPROP_EC_QY,     &SB_KEYPROP_GOST_R3410_1994_Y, &SB_KEYPROP_GOST_R3410_PARAMSET,
};

}  // namespace

// ---- The built-in provider's public-value keys ----------------------------------------------------

bool TElBuiltInPublicValueKey::GetIsPublic() { return !PublicValue().empty(); }
// Valid means that a public value is present and a size can be given; no arithmetic check of the
// numbers is made. An EC key whose curve FindECNamedCurve does not find has 0 bits and so is not
// valid, even with a Q.
bool TElBuiltInPublicValueKey::GetIsValid() { return GetIsPublic() && GetBits() > 0; }

// The size is worked out from the stored values on each call, so it follows later changes to them.
// A missing value counts as empty, which is why a key without its parameters has no usable size.
int32_t TElBuiltInPublicValueKey::GetBits() {
  switch (FAlgorithm) {
    case 0x7402: return static_cast<int32_t>(BitLength(Prop(SB_KEYPROP_DSA_P)));
    case 0x7403: return static_cast<int32_t>(BitLength(Prop(SB_KEYPROP_ELGAMAL_P)));
    case 0x7407: return static_cast<int32_t>(BitLength(Prop(SB_KEYPROP_DH_P)));
    case 0x7405: {
      // A named curve takes its size from the curve table. The curve value is empty for explicit
      // parameters, and the bit length of the stored group order N is used instead.
      const ByteArray curve = Prop(SB_KEYPROP_EC_CURVE);
      if (!curve.empty()) {
        const TElECNamedCurve* named = FindECNamedCurve(curve);
        return named ? named->orderBits : 0;
      }
      return static_cast<int32_t>(BitLength(Prop(SB_KEYPROP_EC_N)));
    }
    // GOST keys are as long as their encoding: 1024-bit Y, 2 x 256-bit (or 2 x 512-bit) Q.
    case 0x7404: return static_cast<int32_t>(Prop(SB_KEYPROP_GOST_R3410_1994_Y).size() * 8);
    // Q holds two coordinates of equal length, so half of it counts: 64 octets give 64 / 2 * 8 =
    // 256 bits. The octets are counted, not the significant bits, so zero octets do not shorten
    // the key.
    case 0x740A: return static_cast<int32_t>(Prop(SB_KEYPROP_EC_Q).size() / 2 * 8);
    default: return 0;
  }
}

void TElBuiltInPublicValueKey::Generate(int32_t, TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  Unsupported();
}
void TElBuiltInPublicValueKey::ImportPublic(const void*, int32_t, TElRelativeDistinguishedName*) { Unsupported(); }
void TElBuiltInPublicValueKey::ImportSecret(const void*, int32_t, TElRelativeDistinguishedName*) { Unsupported(); }
void TElBuiltInPublicValueKey::ExportPublic(void*, int32_t&, TElRelativeDistinguishedName*) { Unsupported(); }
void TElBuiltInPublicValueKey::ExportSecret(void*, int32_t&, TElRelativeDistinguishedName*) { Unsupported(); }

// The new key gets its own copy of the value map and the same provider. FAlgorithm has to be one
// of the kinds the factory handles, because for any other code it returns null.
std::unique_ptr<TElCustomCryptoKey> TElBuiltInPublicValueKey::Clone(TElRelativeDistinguishedName*) {
  std::unique_ptr<TElBuiltInPublicValueKey> copy = CreateBuiltInPublicValueKey(FCryptoProvider, FAlgorithm);
  copy->FValues = FValues;
  copy->FMode = FMode;
  return copy;
}

std::unique_ptr<TElCustomCryptoKey> TElBuiltInPublicValueKey::ClonePublic(TElRelativeDistinguishedName* params) {
  return Clone(params);
}

// The default stands in for an absent id only; a value stored as empty comes back empty.
ByteArray TElBuiltInPublicValueKey::GetKeyProp(const ByteArray& propID, const ByteArray& defaultValue) {
  auto it = FValues.find(propID);
  return it == FValues.end() ? defaultValue : it->second;
}

// Two keys are equal when they have the same algorithm and the same set of public values. The
// publicOnly flag makes no difference here, and a null key or a key of another class compares as
// unequal.
bool TElBuiltInPublicValueKey::Equals(TElCustomCryptoKey* key, bool, TElRelativeDistinguishedName*) {
  auto* other = dynamic_cast<TElBuiltInPublicValueKey*>(key);
  return other != nullptr && other->FAlgorithm == FAlgorithm && other->PublicValues() == PublicValues();
}

bool TElBuiltInPublicValueKey::Matches(TElCustomCryptoKey* key, TElRelativeDistinguishedName* params) {
  return Equals(key, true, params);
}

ByteArray TElBuiltInPublicValueKey::Prop(const ByteArray& id) const {
  auto it = FValues.find(id);
  return it == FValues.end() ? ByteArray{} : it->second;
}

// The default case serves both EC and GOST 2001, which keep their public point under the same id.
ByteArray TElBuiltInPublicValueKey::PublicValue() const {
  switch (FAlgorithm) {
    case 0x7402: return Prop(SB_KEYPROP_DSA_Y);
    case 0x7403: return Prop(SB_KEYPROP_ELGAMAL_Y);
    case 0x7407: return Prop(SB_KEYPROP_DH_Y);
    case 0x7404: return Prop(SB_KEYPROP_GOST_R3410_1994_Y);
    default: return Prop(SB_KEYPROP_EC_Q);
  }
}

// The EC field encoding and the separate QX and QY are left out of the comparison set: the
// coordinates follow from Q, and the encoding is only the source of the curve, N and P. Ids that
// are not stored are skipped, so a key that has a parameter differs from one that lacks it.
std::map<ByteArray, ByteArray, ByteArrayLess> TElBuiltInPublicValueKey::PublicValues() const {
  static const ByteArray* const kIds[] = {
      &SB_KEYPROP_DSA_P,     &SB_KEYPROP_DSA_Q,     &SB_KEYPROP_DSA_G,   &SB_KEYPROP_DSA_Y,
      &SB_KEYPROP_DH_P,      &SB_KEYPROP_DH_G,      &SB_KEYPROP_DH_Y,    &SB_KEYPROP_ELGAMAL_P,
      &SB_KEYPROP_ELGAMAL_G, &SB_KEYPROP_ELGAMAL_Y, &SB_KEYPROP_EC_CURVE, &SB_KEYPROP_EC_N,
      &SB_KEYPROP_EC_P,      &SB_KEYPROP_EC_Q,      &SB_KEYPROP_GOST_R3410_1994_Y, &SB_KEYPROP_GOST_R3410_PARAMSET,
  };
  std::map<ByteArray, ByteArray, ByteArrayLess> out;
  for (const ByteArray* id : kIds) {
    auto it = FValues.find(*id);
    if (it != FValues.end()) out.insert(*it);
  }
  return out;
}

std::unique_ptr<TElBuiltInPublicValueKey> CreateBuiltInPublicValueKey(TElCustomCryptoProvider* provider,
                                                                      int32_t algorithm) {
  switch (algorithm) {
    case 0x7402: return std::make_unique<TElBuiltInDSACryptoKey>(provider);
    case 0x7403: return std::make_unique<TElBuiltInElgamalCryptoKey>(provider);
    case 0x7404: return std::make_unique<TElBuiltInGOST341094CryptoKey>(provider);
    case 0x7405: return std::make_unique<TElBuiltInECCryptoKey>(provider);
    case 0x7407: return std::make_unique<TElBuiltInDHCryptoKey>(provider);
    case 0x740A: return std::make_unique<TElBuiltInGOST34102001CryptoKey>(provider);
    default: return nullptr;
  }
}

// Safe to repeat, as MakeKey and SetValue do: a kind that already has an entry is skipped, so an
// earlier registration stays in force.
void RegisterBuiltInPublicValueKeys() {
  for (int32_t kind : kValueKinds) {
    TElBuiltInPublicKeyAlgorithm existing;
    if (FindBuiltInPublicKeyAlgorithm(kind, existing)) continue;
    TElBuiltInPublicKeyAlgorithm entry;
    // The kind is captured by value because the factory runs long after the loop variable is gone.
    entry.CreateKey = [kind](TElCustomCryptoProvider* provider) -> std::unique_ptr<TElCustomCryptoKey> {
      return CreateBuiltInPublicValueKey(provider, kind);
    };
    // No CreateOperation: a context for these keys is refused as an unsupported algorithm.
    RegisterBuiltInPublicKeyAlgorithm(kind, std::move(entry));
  }
}

// ---- TElPublicValueKeyMaterial --------------------------------------------------------------------

TElPublicValueKeyMaterial::TElPublicValueKeyMaterial(TElCustomCryptoProviderManager* manager,
                                                     TElCustomCryptoProvider* prov, int32_t kind)
    : TElPublicKeyMaterial(manager, prov), FKind(kind) {
  MakeKey();
}

TElPublicValueKeyMaterial::TElPublicValueKeyMaterial(std::unique_ptr<TElCustomCryptoKey> key,
                                                     TElCustomCryptoProvider* prov, int32_t kind)
    : TElPublicKeyMaterial(key && !prov ? key->CryptoProvider() : prov), FKind(kind) {
  // The base initializer reads the provider from key, so key may be moved out only here, after it
  // has run.
  FCryptoKey = std::move(key);
  if (FProvider == nullptr && FCryptoKey) FProvider = FCryptoKey->CryptoProvider();
}

// The chosen provider's key of the kind; a provider without such keys (a token that lists the
// certificate but keeps no key of that kind) leaves the values to the built-in provider.
void TElPublicValueKeyMaterial::MakeKey() {
  // Registration comes first because the built-in provider, whether chosen or used as the
  // fallback, needs the factories when CreateKey is called.
  RegisterBuiltInPublicValueKeys();
  if (FProvider != nullptr) {
    try {
      // A refusal by exception and a null result lead to the same fallback below. Exceptions
      // outside the ERadadeRadizavoError family are passed on to the caller.
      FCryptoKey = FProvider->CreateKey(FKind, 0, nullptr);
    } catch (const ERadadeRadizavoError&) {
      FCryptoKey.reset();
    }
  }
  if (!FCryptoKey) {
    // FProvider is replaced together with the key, so that the two keep matching.
    FProvider = TElBuiltInCryptoProvider::DefaultInstance();
    FCryptoKey = FProvider->CreateKey(FKind, 0, nullptr);
  }
}

// An empty result stands both for a value that was not set and for a material without a key.
ByteArray TElPublicValueKeyMaterial::Value(const ByteArray& propID) {
  CheckKeyAccess();
  return FCryptoKey ? FCryptoKey->GetKeyProp(propID, {}) : ByteArray{};
}

void TElPublicValueKeyMaterial::SetValue(const ByteArray& propID, const ByteArray& value) {
  // A built-in value key skips this block and is written directly at the end. A null key enters it
  // too, since the cast gives null, and gets a fresh built-in key.
  if (!dynamic_cast<TElBuiltInPublicValueKey*>(FCryptoKey.get())) {
    // A provider's own key of the kind (a token key) keeps the value when it answers it back; the
    // key then stays, with its way to the private key.
    if (FCryptoKey && FCryptoKey->GetAlgorithm() == FKind) {
      FCryptoKey->SetKeyProp(propID, value);
      // Reading the value back is the test of whether the provider's key really stored it. An
      // empty value also passes when the key answers an unknown id with the empty default, so an
      // empty curve need not cost a token key its place.
      if (FCryptoKey->GetKeyProp(propID, {}) == value) return;
    }
    // Otherwise the values go to a key that keeps them, those set so far included.
    std::vector<std::pair<const ByteArray*, ByteArray>> kept;
    // The old values have to be read before the key is released. For example, if a token key
    // accepted P but does not answer Q back, P is collected here, written to the new built-in key,
    // and Q follows in the last line.
    if (FCryptoKey)
      for (const ByteArray* id : kMaterialValueIds) kept.emplace_back(id, FCryptoKey->GetKeyProp(*id, {}));
    ReleaseCryptoKey();
    FProvider = TElBuiltInCryptoProvider::DefaultInstance();
    RegisterBuiltInPublicValueKeys();
    FCryptoKey = FProvider->CreateKey(FKind, 0, nullptr);
    // Ids that the old key answered with nothing are not written, so they do not turn into stored
    // empty values.
    for (const auto& [id, v] : kept)
      if (!v.empty()) FCryptoKey->SetKeyProp(*id, v);
  }
  FCryptoKey->SetKeyProp(propID, value);
}

// The source must be of the same kind, and this is checked before anything changes. The key is
// cloned by the source key's own provider, and provider, manager and store format are taken over
// with it. A source without a key leaves this material without one.
void TElPublicValueKeyMaterial::Assign(TElKeyMaterial* source) {
  auto* other = dynamic_cast<TElPublicValueKeyMaterial*>(source);
  if (other == nullptr || other->FKind != FKind) Fail("Invalid key material type");
  CheckKeyAccess();
  other->CheckKeyAccess();
  // Assigning a material to itself has to stop here: the release below would destroy the very key
  // that is to be cloned.
  if (other == this) return;
  ReleaseCryptoKey();
  if (other->FCryptoKey) FCryptoKey = other->FCryptoKey->CryptoProvider()->CloneKey(other->FCryptoKey.get());
  FProvider = other->FProvider;
  FProviderManager = other->FProviderManager;
  FStoreFormat = other->FStoreFormat;
}

// A material without a key equals nothing, not even another one without a key. Otherwise the
// provider key decides, and what publicOnly means is up to it.
bool TElPublicValueKeyMaterial::Equals(TElKeyMaterial* source, bool publicOnly) {
  auto* other = dynamic_cast<TElPublicValueKeyMaterial*>(source);
  if (other == nullptr || other->FKind != FKind) return false;
  CheckKeyAccess();
  other->CheckKeyAccess();
  if (!FCryptoKey || !other->FCryptoKey) return false;
  return FCryptoKey->Equals(other->FCryptoKey.get(), publicOnly, nullptr);
}

// MakeEmpty supplies an object of the concrete class, and Assign then replaces the key its
// constructor made.
std::unique_ptr<TElKeyMaterial> TElPublicValueKeyMaterial::Clone() {
  std::unique_ptr<TElPublicValueKeyMaterial> copy = MakeEmpty();
  copy->Assign(this);
  return copy;
}

void TElPublicValueKeyMaterial::ClearPublic() {
  CheckKeyAccess();
  if (FCryptoKey) FCryptoKey->ClearPublic();
}

void TElPublicValueKeyMaterial::LoadParameters(TElAlgorithmIdentifier* algorithmIdentifier) {
  CheckKeyAccess();
  if (algorithmIdentifier == nullptr) Fail("Invalid key parameters");
  const auto* p = dynamic_cast<const TElParametrizedAlgorithmIdentifier*>(algorithmIdentifier);
  // An identifier that carries no parameters is passed on as an empty span. DSA, Diffie-Hellman
  // and ElGamal then keep what they have, while the GOST kinds store an empty parameter set.
  LoadParameterBytes(p ? ByteSpan(p->GetParameters()) : ByteSpan{});
}

void TElPublicValueKeyMaterial::LoadPublic(const void* buffer, int32_t size) {
  CheckKeyAccess();
  if (buffer == nullptr || size <= 0) Fail("Invalid key material");
  const ByteSpan data(static_cast<const uint8_t*>(buffer), static_cast<size_t>(size));
  // SubjectPublicKeyInfo ::= SEQUENCE { SEQUENCE { OID, parameters }, BIT STRING }
  rsader::Element top;
  std::vector<rsader::Element> parts, algorithm;
  // The checks run left to right and each relies on the one before, for instance the count before
  // parts[0] is read. Input that fails any of them, including a key info with another kind's OID,
  // is not refused here but tried as bare key bits below.
  if (Single(data, top) && top.tag == 0x30 && rsader::Children(top.content, parts) && parts.size() == 2 &&
      parts[0].tag == 0x30 && parts[1].tag == 0x03 && rsader::Children(parts[0].content, algorithm) &&
      !algorithm.empty() && algorithm[0].tag == 0x06 && IsKindOID(algorithm[0].content)) {
    // The first octet of a BIT STRING counts the unused bits at its end. A key consists of whole
    // octets, so it must be 0, and it is dropped before the key bits are read.
    if (parts[1].content.empty() || parts[1].content[0] != 0) Fail("Invalid key material");
    ByteArray params;
    // The overrides expect a complete element, so tag and length are put back around the content.
    // Without a second item the parameters stay empty.
    if (algorithm.size() > 1) params = rsader::Tlv(algorithm[1].tag, algorithm[1].content);
    // Parameters go first because EC needs the curve's field size to check the point.
    LoadParameterBytes(params);
    LoadKeyBits(parts[1].content.subspan(1));
    return;
  }
  LoadKeyBits(data);
}

// ---- DSA ------------------------------------------------------------------------------------------

std::unique_ptr<TElPublicValueKeyMaterial> TElDSAKeyMaterial::MakeEmpty() const {
  return std::make_unique<TElDSAKeyMaterial>(FProviderManager, FProvider);
}

bool TElDSAKeyMaterial::IsKindOID(ByteSpan oid) const { return SB_OID_DSA == oid || SB_OID_DSA_ALT == oid; }

// The shape and the count of three are checked before the first SetValue, so malformed parameters
// leave the stored P, Q and G unchanged. Absent parameters also leave them as they are.
void TElDSAKeyMaterial::LoadParameterBytes(ByteSpan params) {
  if (NoParameters(params)) return;
  rsader::Element e;
  std::vector<ByteArray> v;
  if (!Single(params, e) || e.tag != 0x30 || !Integers(e.content, v) || v.size() != 3) Fail("Invalid key parameters");
  SetValue(SB_KEYPROP_DSA_P, v[0]);
  SetValue(SB_KEYPROP_DSA_Q, v[1]);
  SetValue(SB_KEYPROP_DSA_G, v[2]);
}

void TElDSAKeyMaterial::LoadKeyBits(ByteSpan bits) {
  rsader::Element e;
  if (!Single(bits, e)) Fail("Invalid key material");
  // The bare form sets Y alone and relies on P, Q and G having come from the parameters. An
  // INTEGER without content falls through and is refused by the tag check below.
  if (e.tag == 0x02 && !e.content.empty()) {
    SetValue(SB_KEYPROP_DSA_Y, rsader::Magnitude(e.content));
    return;
  }
  std::vector<ByteArray> v;
  if (e.tag != 0x30 || !Integers(e.content, v) || v.size() != 4) Fail("Invalid key material");
  SetValue(SB_KEYPROP_DSA_P, v[0]);
  SetValue(SB_KEYPROP_DSA_Q, v[1]);
  SetValue(SB_KEYPROP_DSA_G, v[2]);
  SetValue(SB_KEYPROP_DSA_Y, v[3]);
}

// ---- Diffie-Hellman and ElGamal ----------------------------------------------------------------------

std::unique_ptr<TElPublicValueKeyMaterial> TElDHKeyMaterial::MakeEmpty() const {
  return std::make_unique<TElDHKeyMaterial>(FProviderManager, FProvider);
}

bool TElDHKeyMaterial::IsKindOID(ByteSpan oid) const { return SB_OID_DH == oid; }

void TElDHKeyMaterial::LoadParameterBytes(ByteSpan params) {
  if (NoParameters(params)) return;
  rsader::Element e;
  std::vector<ByteArray> v;
  std::vector<rsader::Element> items;
  // X9.42 DomainParameters may end with a SEQUENCE (validation parms): only the INTEGERs count.
  if (!Single(params, e) || e.tag != 0x30 || !rsader::Children(e.content, items) || items.size() < 2 ||
      items[0].tag != 0x02 || items[1].tag != 0x02)
    Fail("Invalid key parameters");
  // Items after the first two are not examined, so the q of X9.42 or the private value length of
  // PKCS#3 may follow without being stored.
  SetValue(SB_KEYPROP_DH_P, rsader::Magnitude(items[0].content));
  SetValue(SB_KEYPROP_DH_G, rsader::Magnitude(items[1].content));
}

void TElDHKeyMaterial::LoadKeyBits(ByteSpan bits) {
  rsader::Element e;
  // Just a bare INTEGER is accepted, so a whole key info of another kind that LoadPublic passed on
  // ends here with an error.
  if (!Single(bits, e) || e.tag != 0x02 || e.content.empty()) Fail("Invalid key material");
  SetValue(SB_KEYPROP_DH_Y, rsader::Magnitude(e.content));
}

std::unique_ptr<TElPublicValueKeyMaterial> TElElGamalKeyMaterial::MakeEmpty() const {
  return std::make_unique<TElElGamalKeyMaterial>(FProviderManager, FProvider);
}

bool TElElGamalKeyMaterial::IsKindOID(ByteSpan oid) const { return SB_OID_ELGAMAL == oid; }

void TElElGamalKeyMaterial::LoadParameterBytes(ByteSpan params) {
  if (NoParameters(params)) return;
  rsader::Element e;
  std::vector<ByteArray> v;
  // Exactly two INTEGERs are required, unlike Diffie-Hellman, which tolerates further items.
  if (!Single(params, e) || e.tag != 0x30 || !Integers(e.content, v) || v.size() != 2) Fail("Invalid key parameters");
  SetValue(SB_KEYPROP_ELGAMAL_P, v[0]);
  SetValue(SB_KEYPROP_ELGAMAL_G, v[1]);
}

void TElElGamalKeyMaterial::LoadKeyBits(ByteSpan bits) {
  rsader::Element e;
  if (!Single(bits, e) || e.tag != 0x02 || e.content.empty()) Fail("Invalid key material");
  SetValue(SB_KEYPROP_ELGAMAL_Y, rsader::Magnitude(e.content));
}

// ---- EC -------------------------------------------------------------------------------------------

std::unique_ptr<TElPublicValueKeyMaterial> TElECKeyMaterial::MakeEmpty() const {
  return std::make_unique<TElECKeyMaterial>(FProviderManager, FProvider);
}

bool TElECKeyMaterial::IsKindOID(ByteSpan oid) const { return SB_OID_EC_KEY == oid; }

TElECDomainParameters TElECKeyMaterial::GetDomainParameters() {
  TElECDomainParameters dp;
  // The parameters are parsed again from the stored DER on each call. With nothing stored a
  // default object is returned, so callers have to test IsValid, as LoadKeyBits does.
  const ByteArray der = Value(SB_KEYPROP_EC_FIELD);  // the ECParameters as loaded
  if (!der.empty()) dp.LoadFromBuffer(der);
  return dp;
}

// There is no early return for absent parameters here, unlike the other kinds: an EC point cannot
// be measured without its curve, so LoadFromBuffer has to accept the bytes.
void TElECKeyMaterial::LoadParameterBytes(ByteSpan params) {
  TElECDomainParameters dp;
  // A curve this build does not know, or parameters of no known shape, give no size to report.
  if (!dp.LoadFromBuffer(params)) Fail("Invalid key parameters");
  // The curve first: a token key derives the parameters that follow from it.
  SetValue(SB_KEYPROP_EC_CURVE, dp.GetCurve());
  // The original DER is kept because GetDomainParameters rebuilds the curve from it. N is stored
  // for GetBits, which needs it when the curve has no OID.
  SetValue(SB_KEYPROP_EC_FIELD, ToArray(params));
  SetValue(SB_KEYPROP_EC_N, dp.GetN());
  SetValue(SB_KEYPROP_EC_P, dp.GetP());
}

void TElECKeyMaterial::LoadKeyBits(ByteSpan bits) {
  const TElECDomainParameters dp = GetDomainParameters();
  // The parameters must have been loaded earlier, either through LoadParameters or from the same
  // key info.
  if (!dp.IsValid()) Fail("Invalid key parameters");
  const auto size = static_cast<size_t>(dp.GetFieldBytes());
  ByteArray x, y;
  if (!BufferToPoint(bits, dp.GetFieldBytes(), x, y)) {
    // What BufferToPoint does not take may still be a compressed point: a prefix of 2 or 3
    // followed by X. With a 32-octet field that is 33 octets. The length is tested first, so
    // bits[0] is not read from an empty input.
    if (bits.size() != size + 1 || (bits[0] != 2 && bits[0] != 3)) Fail("Invalid key material");
    x.assign(bits.begin() + 1, bits.end());
    // Y is not computed from X. It is written as empty, which also replaces the Y of a point
    // loaded before.
    y.clear();
  }
  SetValue(SB_KEYPROP_EC_Q, ToArray(bits));
  SetValue(SB_KEYPROP_EC_QX, x);
  SetValue(SB_KEYPROP_EC_QY, y);
}

// ---- GOST -----------------------------------------------------------------------------------------

namespace {

// Refusing an empty string means that a GOST key that loads has a public value to report.
ByteArray OctetString(ByteSpan bits) {
  rsader::Element e;
  if (!Single(bits, e) || e.tag != 0x04 || e.content.empty()) Fail("Invalid key material");
  return ToArray(e.content);
}

// Returns the content octets of the first OID, without tag and length. The items after it, such as
// the digest parameter set, are not checked.
ByteArray ParamSet(ByteSpan params) {
  if (NoParameters(params)) return {};
  rsader::Element e;
  std::vector<rsader::Element> items;
  if (!Single(params, e) || e.tag != 0x30 || !rsader::Children(e.content, items) || items.empty() ||
      items[0].tag != 0x06)
    Fail("Invalid key parameters");
  return ToArray(items[0].content);
}

}  // namespace

std::unique_ptr<TElPublicValueKeyMaterial> TElGOST94KeyMaterial::MakeEmpty() const {
  return std::make_unique<TElGOST94KeyMaterial>(FProviderManager, FProvider);
}

bool TElGOST94KeyMaterial::IsKindOID(ByteSpan oid) const { return SB_OID_GOST_R3410_1994 == oid; }

void TElGOST94KeyMaterial::LoadParameterBytes(ByteSpan params) {
  // Absent parameters store an empty set here, so a set loaded earlier is replaced rather than
  // kept.
  SetValue(SB_KEYPROP_GOST_R3410_PARAMSET, ParamSet(params));
}

void TElGOST94KeyMaterial::LoadKeyBits(ByteSpan bits) {
  ByteArray y = OctetString(bits);
  // The encoding has the lowest octet first, and the stored Y has the highest first: 01 02 03
  // becomes 03 02 01. Zero octets that end up in front are kept, so 128 octets still count as 1024
  // bits.
  std::reverse(y.begin(), y.end());
  SetValue(SB_KEYPROP_GOST_R3410_1994_Y, y);
}

std::unique_ptr<TElPublicValueKeyMaterial> TElGOST2001KeyMaterial::MakeEmpty() const {
  // This class has no constructor that takes a manager; a clone still gets it, because Assign
  // copies FProviderManager.
  return std::make_unique<TElGOST2001KeyMaterial>(FProvider);
}

bool TElGOST2001KeyMaterial::IsKindOID(ByteSpan oid) const { return SB_OID_GOST_R3410_2001 == oid; }

void TElGOST2001KeyMaterial::LoadParameterBytes(ByteSpan params) {
  SetValue(SB_KEYPROP_GOST_R3410_PARAMSET, ParamSet(params));
}

// Q stays in the order it was encoded, with no reversal as for the 1994 kind. Its length must be
// even because GetBits takes half of it as one coordinate.
void TElGOST2001KeyMaterial::LoadKeyBits(ByteSpan bits) {
  ByteArray q = OctetString(bits);
  if (q.size() % 2 != 0) Fail("Invalid key material");
  SetValue(SB_KEYPROP_EC_Q, q);
}

// ---- DSA signature codec --------------------------------------------------------------------------

bool EncodeSignature(const void* r, int32_t rSize, const void* s, int32_t sSize, void* blob, int32_t& blobSize) {
  // A size of 0 marks unusable input, which lets the caller tell it from a buffer that is too
  // small, where the size needed is reported.
  if (r == nullptr || s == nullptr || rSize <= 0 || sSize <= 0) {
    blobSize = 0;
    return false;
  }
  const ByteSpan rs(static_cast<const uint8_t*>(r), static_cast<size_t>(rSize));
  const ByteSpan ss(static_cast<const uint8_t*>(s), static_cast<size_t>(sSize));
  // The length depends on the numbers and not just on rSize and sSize, so the whole encoding is
  // built before the buffer is measured. With r = 1 and s = 2 it is 30 06 02 01 01 02 01 02, so 8
  // octets are needed.
  const ByteArray der =
      rsader::Tlv(0x30, rsader::Concat({rsader::Integer(rsader::Magnitude(rs)), rsader::Integer(rsader::Magnitude(ss))}));
  const auto needed = static_cast<int32_t>(der.size());
  if (blob == nullptr || blobSize < needed) {
    blobSize = needed;
    return false;
  }
  std::memcpy(blob, der.data(), der.size());
  blobSize = needed;
  return true;
}

bool DecodeSignature(const void* blob, int32_t blobSize, void* r, int32_t& rSize, void* s, int32_t& sSize) {
  rsader::Element e;
  std::vector<rsader::Element> items;
  // A null blob or a negative size becomes an empty input and takes the same path as malformed
  // data.
  const ByteSpan data(static_cast<const uint8_t*>(blob), blob == nullptr || blobSize < 0 ? 0 : static_cast<size_t>(blobSize));
  // INTEGERs are signed, so a set top bit in the first octet means a negative number. Such an r or
  // s is refused instead of being read as a large magnitude.
  if (!Single(data, e) || e.tag != 0x30 || !rsader::Children(e.content, items) || items.size() != 2 ||
      items[0].tag != 0x02 || items[1].tag != 0x02 || items[0].content.empty() || items[1].content.empty() ||
      (items[0].content[0] & 0x80) != 0 || (items[1].content[0] & 0x80) != 0) {
    rSize = 0;
    sSize = 0;
    return false;
  }
  const ByteArray rv = rsader::Magnitude(items[0].content), sv = rsader::Magnitude(items[1].content);
  // rSize and sSize come in as capacities and go out as lengths, so the fit has to be decided
  // before they are overwritten.
  const bool fits = r != nullptr && s != nullptr && rSize >= static_cast<int32_t>(rv.size()) &&
                    sSize >= static_cast<int32_t>(sv.size());
  rSize = static_cast<int32_t>(rv.size());
  sSize = static_cast<int32_t>(sv.size());
  // Nothing is copied unless both numbers fit, so a failed call leaves both buffers untouched
  // while the sizes tell what to allocate.
  if (!fits) return false;
  std::memcpy(r, rv.data(), rv.size());
  std::memcpy(s, sv.data(), sv.size());
  return true;
}

}  // namespace selvaro
