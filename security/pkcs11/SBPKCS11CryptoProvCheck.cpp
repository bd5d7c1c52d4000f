// The check every signature made on the token passes before it is handed out: a module's answer
// of the right length may still be no signature, and a key paired by a shared ID may be another
// certificate's. A signature that verifies also proves its private key the certificate's own.
#include <algorithm>

#include "security/asn1/SBASN1Tree.h"
#include "security/asn1/SBRDN.h"
#include "security/base/SBConstants.h"
#include "security/crypto/SBCryptoProvManager.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/pkcs11/SBPKCS11CryptoProv.h"
#include "security/pkcs11/SBPKCS11CryptoProvContext.h"
#include "security/pkcs11/internal/PKCS11Functions.h"
#include "security/pkcs11/internal/PKCS11KeyPairing.h"
#include "security/pkcs11/internal/PKCS11ObjectCalls.h"
#include "security/pkcs11/internal/PKCS11ProviderErrors.h"

namespace selvaro {

using namespace pkcs11;

namespace {

[[noreturn]] void DoesNotVerify(const TSBPKCS11VerificationKey& v) {
  Raise(SB_PKCS11_ERROR_OPERATION_FAILED, "The token's signature for " + v.Owner + " does not verify under " +
                                              (v.FromCertificate ? "the certificate's" : "the key's") + " public key");
}

// For EC and DSA the verdict is the token's own C_Verify, not a check of this library.
[[noreturn]] void RefusedByToken(const TSBPKCS11VerificationKey& v, CK_ULONG_VALUE rv) {
  Raise(SB_PKCS11_ERROR_OPERATION_FAILED, "The token's signature for " + v.Owner +
                                              " was refused by the token's own verification under " +
                                              (v.FromCertificate ? "the certificate's" : "the key's") +
                                              " public key (C_Verify answered " + GetPKCS11ErrorNameByCode(rv) + ")");
}

[[noreturn]] void CannotCheck(const TSBPKCS11VerificationKey& v, const std::string& why) {
  Raise(SB_PKCS11_ERROR_OPERATION_FAILED,
        "The token's signature for " + v.Owner + " cannot be checked: " + why);
}

bool AllZero(const ByteArray& b, size_t from, size_t to) {
  return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to),
                     [](uint8_t c) { return c == 0; });
}

// RSA under the values with the built-in provider: the token signed `source` as it stands
// (PKCS#1 v1.5: the DigestInfo or raw hash; PSS: the hash).
bool VerifiesRSA(const TSBPKCS11VerificationKey& v, bool pss, int32_t hash, int32_t saltSize, const ByteArray& source,
                 const ByteArray& signature) {
  TElCustomCryptoProvider* sw = DefaultCryptoProviderManager().BuiltInCryptoProvider();
  std::unique_ptr<TElCustomCryptoKey> key = sw->CreateKey(SB_ALGORITHM_PK_RSA, 0);
  int32_t verdict = SB_VERIFY_FAILURE;
  try {
    key->SetKeyProp(SB_KEYPROP_RSA_M, v.M);
    key->SetKeyProp(SB_KEYPROP_RSA_E, v.E);
    TElRelativeDistinguishedName params;
    params.Add(SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true), 0);
    if (pss) {
      params.Add(SB_CTXPROP_ALGORITHM_SCHEME, SB_ALGSCHEME_PSS, 0);
      params.Add(SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(hash), 0);
      params.Add(SB_CTXPROP_SALT_SIZE, GetBufferFromInteger(saltSize >= 0 ? saltSize : GetDigestSizeBits(hash) / 8), 0);
    } else {
      params.Add(SB_CTXPROP_USE_ALGORITHM_PREFIX, GetBufferFromBool(false), 0);
    }
    verdict = sw->VerifyDetached(SB_ALGORITHM_PK_RSA, key.get(), source.data(), static_cast<int32_t>(source.size()),
                                 signature.data(), static_cast<int32_t>(signature.size()), &params);
  } catch (const ERadadeRadizavoError&) {
    verdict = SB_VERIFY_FAILURE;
  }
  sw->ReleaseKey(key);
  return verdict == SB_VERIFY_SUCCESS;
}

// The DER OBJECT IDENTIFIER of a curve held as its content.
ByteArray CurveElement(const ByteArray& curve) { return FormatAttributeValue(0x06, curve); }

}  // namespace

void TElPKCS11CryptoProvider::RecordProof(TElPKCS11CryptoKey& key, const ByteArray& fingerprint, bool verified) {
  TElPKCS11SessionInfo* s = BracketedSession();
  const CK_ULONG_VALUE handle = key.Handle();
  if (!s || !handle) return;
  TKeyProofRecord made{key.ObjectIdentity(), handle, s->ObjectEra(), fingerprint, verified};
  std::lock_guard<std::mutex> lock(FProvenLock);
  // One record an object: an on-demand session numbers its objects anew at each opening.
  for (TKeyProofRecord& r : FProofs)
    if (r.Identity == made.Identity && r.Fingerprint == fingerprint) {
      r.Handle = made.Handle;
      r.Era = made.Era;
      // A failed signature is never outweighed.
      r.Verified = r.Verified && verified;
      return;
    }
  FProofs.push_back(std::move(made));
}

TElPKCS11CryptoProvider::TKeyProof TElPKCS11CryptoProvider::KeyProof(TElPKCS11SessionInfo* session,
                                                                    CK_ULONG_VALUE privateKey,
                                                                    const ByteArray& fingerprint) {
  if (!session || !privateKey) return TKeyProof::None;
  std::vector<TKeyProofRecord> records;
  {
    std::lock_guard<std::mutex> lock(FProvenLock);
    for (const TKeyProofRecord& r : FProofs)
      if (r.Fingerprint == fingerprint) records.push_back(r);
  }
  TKeyProof proof = TKeyProof::None;
  TTokenLock lock(this);
  const uint64_t era = session->ObjectEra();
  for (TKeyProofRecord& r : records) {
    // A record of another numbering names its object by what it is.
    const CK_ULONG_VALUE handle = r.Era == era ? r.Handle : FindKeyObjectAgain(session, r.Identity);
    if (handle != privateKey) continue;
    if (!r.Verified) return TKeyProof::Failed;
    proof = TKeyProof::Verified;
  }
  return proof;
}

// C_Verify of the token's raw answer on a public key object with the values: the key's paired
// public key when the token shows it holds them, else a session object made from them (deleted
// again). The CK_RV of C_Verify; failure tells why no verification ran.
CK_ULONG_VALUE TElPKCS11CryptoProvider::VerifyWithPublicObject(TElPKCS11CryptoContext& c,
                                                               const TSBPKCS11VerificationKey& v,
                                                               CK_ULONG_VALUE mechanism, const ByteArray& source,
                                                               const ByteArray& answer, std::string& failure) {
  const bool ec = mechanism == CKM_ECDSA;
  TElPKCS11CryptoKey* key = c.TokenKey();
  TTokenLock lock(this);
  const CK_ULONG_VALUE session = c.FSessionHandle;
  auto read = [&](CK_ULONG_VALUE object, CK_ULONG_VALUE attribute) {
    return TElPKCS11Utils::GetBufferTypeAttribute(FModule, session, object, attribute, {});
  };
  CK_ULONG_VALUE object = 0;
  bool made = false;
  if (const CK_ULONG_VALUE pub = key ? key->PubHandle() : 0) {
    bool holds = false;
    if (ec) {
      const ByteArray point = read(pub, CKA_EC_POINT);
      int32_t tag = 0;
      const ByteArray bare = point.empty() ? ByteArray{} : ASN1ReadSimpleValue(point, tag);
      holds = (tag == 0x04 ? bare : point) == v.Point && read(pub, CKA_EC_PARAMS) == CurveElement(v.Curve);
    } else {
      holds = TruncateZeros(read(pub, CKA_VALUE)) == v.Y && TruncateZeros(read(pub, CKA_PRIME)) == v.P &&
              TruncateZeros(read(pub, CKA_SUBPRIME)) == v.Q && TruncateZeros(read(pub, CKA_BASE)) == v.G;
    }
    if (holds) object = pub;
  }
  if (!object) {
    TElPKCS11AttributeList tmpl;
    tmpl.AddULong(CKA_CLASS, CKO_PUBLIC_KEY);
    tmpl.AddBool(CKA_TOKEN, false);
    tmpl.AddBool(CKA_VERIFY, true);
    if (ec) {
      tmpl.AddULong(CKA_KEY_TYPE, CKK_EC);
      tmpl.Add(CKA_EC_PARAMS, CurveElement(v.Curve));
      tmpl.Add(CKA_EC_POINT, FormatAttributeValue(0x04, v.Point));
    } else {
      tmpl.AddULong(CKA_KEY_TYPE, CKK_DSA);
      tmpl.Add(CKA_PRIME, v.P);
      tmpl.Add(CKA_SUBPRIME, v.Q);
      tmpl.Add(CKA_BASE, v.G);
      tmpl.Add(CKA_VALUE, v.Y);
    }
    try {
      object = CreateTokenObject(FModule, session, tmpl);
      made = true;
    } catch (const ERadadeRadizavoError& e) {
      failure = std::string("no public key object with its values could be made (") + e.what() + ")";
      return CKR_GENERAL_ERROR;
    }
  }
  void* mech = c.MechanismPointer(mechanism, {});
  CK_ULONG_VALUE rv = FModule->Fn<FnCryptInit>(fiC_VerifyInit)(session, mech, object);
  if (rv == CKR_OK) {
    ByteArray signature = answer;
    rv = FModule->Fn<FnVerify>(fiC_Verify)(session, source.data(), source.size(), signature.data(), signature.size());
  } else {
    failure = "C_VerifyInit answered " + GetPKCS11ErrorNameByCode(rv);
  }
  if (made) {
    try {
      DestroyTokenObject(FModule, session, object);
    } catch (const ERadadeRadizavoError&) {
      // A session object goes with its session in any case.
    }
  }
  return rv;
}

void TElPKCS11CryptoProvider::CheckSignature(TElPKCS11CryptoContext& c, const ByteArray& source,
                                             const ByteArray& answer, const ByteArray& signature) {
  TElPKCS11CryptoKey* key = c.TokenKey();
  if (!key) Raise(SB_PKCS11_ERROR_OPERATION_FAILED, "The token's signature cannot be checked: the key is not a token key");
  const TSBPKCS11VerificationKey v = key->VerificationKey();
  if (c.FAlgorithm == SB_ALGORITHM_PK_RSA) {
    if (v.M.empty() || v.E.empty()) CannotCheck(v, "its RSA public key is not known");
    if (!VerifiesRSA(v, c.FUsePSS, c.GetUsedHashFunction(), c.SaltSize(), source, signature)) {
      RecordProof(*key, v.Fingerprint(), false);
      DoesNotVerify(v);
    }
  } else {
    const bool ec = c.FAlgorithm != SB_ALGORITHM_PK_DSA;
    // r and s are each at least 1: zeros are no signature under any key.
    const size_t half = answer.size() / 2;
    if (answer.empty() || AllZero(answer, 0, half) || AllZero(answer, half, answer.size())) {
      RecordProof(*key, v.Fingerprint(), false);
      DoesNotVerify(v);
    }
    if (ec ? (v.Curve.empty() || v.Point.empty()) : (v.P.empty() || v.Q.empty() || v.G.empty() || v.Y.empty()))
      CannotCheck(v, ec ? "its curve or point is not known" : "its DSA public values are not known");
    std::string failure;
    const CK_ULONG_VALUE rv = VerifyWithPublicObject(c, v, ec ? CKM_ECDSA : CKM_DSA, source, answer, failure);
    if (rv == CKR_SIGNATURE_INVALID || rv == CKR_SIGNATURE_LEN_RANGE) {
      RecordProof(*key, v.Fingerprint(), false);
      RefusedByToken(v, rv);
    }
    if (rv != CKR_OK) CannotCheck(v, failure.empty() ? "C_Verify answered " + GetPKCS11ErrorNameByCode(rv) : failure);
  }
  RecordProof(*key, v.Fingerprint(), true);
}

}  // namespace selvaro
