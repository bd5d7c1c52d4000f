/*
 * Represents a key whose material sits on a PKCS#11 token: it keeps the session and object handles
 * together with a host copy of the public values. Binding a handle through SetKeyProp records what
 * the object is and reads its public values, which then feed the encoded blob, the exports and the
 * comparisons. A handle is good for one numbering of the token's objects, counted by the session's
 * era; ReadAttribute and ClassOf therefore take the token lock first, let FollowObjects search
 * again by recorded identity when the era has moved, and read the handle after that. An object the
 * key created itself is flagged for disposal and destroyed when the key lets go of it. A public
 * key may also live in host memory until GetPublic needs an object for it.
 */
#include "security/pkcs11/SBPKCS11CryptoProvKey.h"

#include <algorithm>
#include <cstring>

#include "security/asn1/SBASN1Tree.h"
#include "security/asn1/SBRDN.h"
#include "security/base/SBConstants.h"
#include "security/base/SBStrUtils.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBRSA.h"
#include "security/crypto/SBRSAPublicKeyValues.h"
#include "security/pkcs11/SBPKCS11AlgorithmConverter.h"
#include "security/pkcs11/SBPKCS11CryptoProv.h"
#include "security/pkcs11/internal/PKCS11KeyPairing.h"
#include "security/pkcs11/internal/PKCS11ObjectCalls.h"
#include "security/pkcs11/internal/PKCS11ProviderErrors.h"

namespace selvaro {

using namespace pkcs11;

namespace {

constexpr int32_t kRSA = SB_ALGORITHM_PK_RSA;
constexpr int32_t kDSA = 0x7402;
// All bits set, the answer for a class that could not be read. It equals none of the CKO_ classes
// compared here, so a missing object simply fails each test.
constexpr CK_ULONG_VALUE kNoClass = ~CK_ULONG_VALUE(0);

// The group is the second-lowest byte of the number: 0x7402 & 0xFF00 is 0x7400, so DSA falls in
// group 0x7400.
bool InGroup(int32_t algorithm, int32_t group) { return (algorithm & 0xFF00) == group; }

// The content of a DER element of the tag that fills the whole value; empty otherwise.
ByteArray ContentOf(const ByteArray& der, int32_t tag) {
  if (der.empty()) return {};
  int32_t found = 0;
  ByteArray content = ASN1ReadSimpleValue(der, found);
  // A wrong tag gives the same empty result as an unreadable value, so callers can try a wrapped
  // form and fall back to the bytes as they came.
  return found == tag ? content : ByteArray{};
}

ByteArray DERInteger(const ByteArray& magnitude) {
  ByteArray m = TruncateZeros(magnitude);
  // Zero trims to nothing, yet an INTEGER needs at least one content byte: 00 00 05 becomes 05,
  // while 00 00 becomes a single 00.
  if (m.empty()) m.push_back(0);
  return FormatAttributeValue(0x02, FormatIntegerValue(m.data(), static_cast<int32_t>(m.size())));
}

// The curve as CKA_EC_PARAMS holds it: an OID element; bare OID content gets its header.
ByteArray NormalizeCurveOID(const ByteArray& curve) {
  // The value counts as wrapped when its second byte is the length of the rest. For P-256 the
  // element is 06 08 and eight content bytes: 10 bytes in all, and 8 == 10 - 2, so it is returned
  // unchanged. The bare eight bytes start with 2A and get the header.
  if (curve.size() >= 2 && curve[0] == 0x06 && curve[1] == curve.size() - 2) return curve;
  return FormatAttributeValue(0x06, curve);
}

ByteArray BoolBytes(bool v) { return GetBufferFromBool(v); }

// The export size protocol: size 0 or no buffer asks the size; a smaller buffer is refused.
void CopyOut(const ByteArray& value, void* buffer, int32_t& size) {
  const auto needed = static_cast<int32_t>(value.size());
  // With a 140-byte value, a call with size 0 sets size to 140 and copies nothing; a null buffer
  // does the same whatever size says. A second call with a 200-byte buffer copies 140 bytes and
  // brings size down to 140.
  if (size == 0 || !buffer) {
    size = needed;
    return;
  }
  if (size < needed) BufferTooSmall();
  std::memcpy(buffer, value.data(), value.size());
  size = needed;
}

}  // namespace

// An all-zero value comes back empty, so an empty result means zero or absent to the callers. Two
// numbers that differ only in leading zeros become equal.
ByteArray TruncateZeros(const ByteArray& value) {
  auto it = std::find_if(value.begin(), value.end(), [](uint8_t c) { return c != 0; });
  return ByteArray(it, value.end());
}

ByteArray TSBPKCS11VerificationKey::Fingerprint() const {
  ByteArray out;
  for (const ByteArray* v : {&M, &E, &P, &Q, &G, &Y, &Curve, &Point}) {
    // The length before each value keeps neighbours from running together: M = 01 with E = 02 03
    // gives other bytes than M = 01 02 with E = 03. Values that do not apply to the algorithm
    // still add a zero length, which keeps the positions fixed.
    const ByteArray length = GetBufferFromInteger(static_cast<int32_t>(v->size()));
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), v->begin(), v->end());
  }
  return out;
}

// --- Life cycle ---

TElPKCS11CryptoKey::TElPKCS11CryptoKey(TElPKCS11CryptoProvider* provider, int32_t algorithm)
    : TElCustomCryptoKey(provider),
      FProviderHold(provider->weak_from_this().lock()),
      FSessionHandle(provider->SessionHandle()) {
  // Reset sets FAlgorithm to unknown, so the algorithm has to be assigned after it.
  Reset();
  FAlgorithm = algorithm;
  // The key joins the live list as the last step, when its fields are already in their starting
  // state.
  std::lock_guard<std::mutex> lock(provider->FLiveKeysLock);
  provider->FLiveKeys.push_back(this);
}

TElPKCS11CryptoKey::~TElPKCS11CryptoKey() {
  try {
    // Destroying an object the key made is a token call and may raise, and an exception must not
    // leave a destructor.
    Reset();
  } catch (const ERadadeRadizavoError&) {
    // A session object the key made goes with its session in any case.
  }
  // Leave the provider's list while the provider is sure to exist: the hold below may be its last.
  Provider()->ForgetKey(this);
  Provider()->UntrackKey(this);
  // The guard is released at the end of this body, before the members go. FProviderHold is one of
  // them, so the mutex is unlocked before the provider it belongs to can be destroyed.
  std::lock_guard<std::mutex> lock(Provider()->FLiveKeysLock);
  auto& live = Provider()->FLiveKeys;
  live.erase(std::remove(live.begin(), live.end(), this), live.end());
}

// Moves the key to a new numbering without a search, newHandle translating old handles into new
// ones. With fromEra 3 and toEra 4, a key at era 3 gets both handles translated and becomes era 4.
// A key still at era 2 gets only the session handle, and FollowObjects later sees 2 against 4 and
// searches by identity.
void TElPKCS11CryptoKey::Rebound(const std::function<CK_ULONG_VALUE(CK_ULONG_VALUE)>& newHandle,
                                 CK_ULONG_VALUE sessionHandle, uint64_t fromEra, uint64_t toEra) {
  if (!FSessionHandle) return;
  FSessionHandle = sessionHandle;
  // Handles of another numbering than the list's would be looked up among the wrong objects.
  if (FEra != fromEra) return;
  const CK_ULONG_VALUE main = FHandle ? newHandle(FHandle) : 0, pub = FPubHandle ? newHandle(FPubHandle) : 0;
  // An object the list did not hold (one the key made itself, gone with the session's objects or
  // not) is looked for by what it is when the key is next used.
  if ((FHandle && !main) || (FPubHandle && !pub)) return;
  // Both translations are known before either is stored, so the two handles belong to the same
  // numbering as FEra.
  FHandle = main;
  FPubHandle = pub;
  FEra = toEra;
}

// Takes down what the bound handles name, so that FollowObjects can find the same objects once the
// handles have lost their meaning. It belongs after each change of a handle; without it a later
// search would look for the previous object.
void TElPKCS11CryptoKey::RecordObjects() {
  TElPKCS11CryptoProvider* p = Provider();
  if (TElPKCS11SessionInfo* s = p->BracketedSession()) FEra = s->ObjectEra();
  FLost = false;
  TSBPKCS11KeyObjectIdentity main, pub;
  if (FSessionHandle && (FHandle || FPubHandle)) {
    // Taking the lock may open an on-demand session again: the handles are read once it is held,
    // in the session as it is now (no login rebinds a session that is not logged in).
    TElPKCS11CryptoProvider::TTokenLock lock(p);
    if (TElPKCS11SessionInfo* s = p->BracketedSession()) FSessionHandle = s->Handle();
    TElPKCS11Module* m = GetModule();
    main = TSBPKCS11KeyObjectIdentity::Read(m, FSessionHandle, FHandle);
    // One object may serve as both halves. Its identity is then read once and copied, and
    // FollowObjects relies on the two being equal to search once as well.
    pub = FPubHandle == FHandle ? main : TSBPKCS11KeyObjectIdentity::Read(m, FSessionHandle, FPubHandle);
  }
  // Stored after both reads have succeeded: a read that raises leaves the earlier identities in
  // place.
  FIdentity = std::move(main);
  FPubIdentity = std::move(pub);
}

// Brings the handles up to the session's present numbering; the callers hold the token lock. While
// the era is unchanged it costs no search. With mustFind a lost main object raises, otherwise its
// handle is just 0; a missing public half does not raise in either case.
void TElPKCS11CryptoKey::FollowObjects(bool mustFind) {
  TElPKCS11SessionInfo* s = Provider()->BracketedSession();
  const uint64_t era = s ? s->ObjectEra() : 0;
  if (s && FEra != era) {
      // Tells a key that lost its object from one that never had any. After a failed search the
      // handle is 0 but the identity is still known, so the key stays lost and is looked for again
      // at the next change of era.
      const bool had = FHandle || FIdentity.Known();
    FSessionHandle = s->Handle();
    const CK_ULONG_VALUE main = FindKeyObjectAgain(s, FIdentity);
    const CK_ULONG_VALUE pub = !FPubIdentity.Known() ? 0 : FPubIdentity == FIdentity ? main
                                                                                    : FindKeyObjectAgain(s, FPubIdentity);
    FHandle = main;
    FPubHandle = pub;
    // An object the key made itself is gone when it is not found again.
    if (!main) FDisposeTokenObject = false;
    FLost = had && !main;
    // A private or secret key the token shows only to a logged-in user is hidden, not gone, while
    // no session of the slot is logged in.
    const CK_ULONG_VALUE c = FIdentity.Class;
    // Hidden decides which error a use of the key raises: LoggedOut when a login could bring the
    // object back, ObjectsChanged otherwise. A public key that is not found is therefore reported
    // as changed, even while logged out.
    FHidden = FLost && (c == CKO_PRIVATE_KEY || c == CKO_SECRET_KEY) && !s->LoggedIn() &&
              s->Slot()->LoginCount() <= 0;
    // The era is stamped after a fruitless search too, so the search is not repeated until the
    // numbering moves again and FLost answers meanwhile. If a search raises, the old era stays and
    // the next call tries again.
    FEra = era;
  }
  if (mustFind && FLost) {
    if (FHidden) LoggedOut();
    ObjectsChanged();
  }
}

// Reached when FHidden is set, which admits the private and secret classes alone; hence the choice
// between two names. The error carries the module's own code for a missing login, so a caller can
// tell this case from an object that is gone.
void TElPKCS11CryptoKey::LoggedOut() const {
  const std::string what = FIdentity.Class == CKO_SECRET_KEY ? "secret key" : "private key";
  throw EElPKCS11Error(CKR_USER_NOT_LOGGED_IN,
                       "The PKCS#11 module " + GetModule()->Name() + " shows the " + what +
                           (FCertified.FromCertificate ? " of " + FCertified.Owner
                                                       : std::string(" the key was bound to")) +
                           " only to a logged-in user, and the session is logged out (CKR_USER_NOT_LOGGED_IN)");
}

void TElPKCS11CryptoKey::FollowObjectsQuietly() {
  // A closed provider is not touched; the key keeps reporting the handles it last held.
  if (Provider()->Closed()) return;
  try {
    TElPKCS11CryptoProvider::TTokenLock lock(Provider());
    FollowObjects(false);
  } catch (const ERadadeRadizavoError&) {
    // What only reports goes on with what the key holds; a use of the key raises the error.
  }
}

void TElPKCS11CryptoKey::ObjectsChanged() const {
  // The class comes from the recorded identity, since the object itself can no longer be asked.
  const CK_ULONG_VALUE c = FIdentity.Class;
  const std::string what = c == CKO_PRIVATE_KEY  ? "private key"
                           : c == CKO_PUBLIC_KEY ? "public key"
                           : c == CKO_SECRET_KEY ? "secret key"
                                                 : "key object";
  Raise(SB_PKCS11_ERROR_KEY_NOT_INITIALIZED,
        "The token's objects changed: the " + what +
            (FCertified.FromCertificate ? " of " + FCertified.Owner : std::string(" the key was bound to")) +
            " is not found again among them");
}

// Raises when the bound object is lost, and returns 0 for a key that was never bound. On a closed
// provider it returns the last known handle without a token call. The token lock is released on
// return, so the number holds only for the numbering of that moment.
CK_ULONG_VALUE TElPKCS11CryptoKey::Handle() {
  if (!Provider()->Closed()) {
    TElPKCS11CryptoProvider::TTokenLock lock(Provider());
    FollowObjects(true);
  }
  return FHandle;
}

CK_ULONG_VALUE TElPKCS11CryptoKey::PrivateKeyHandle() {
  const CK_ULONG_VALUE handle = Handle();
  const CK_ULONG_VALUE c = FIdentity.Class;
  // An object whose class could not be told is let through, leaving the verdict to the token call
  // that uses it. A known public or secret key is refused here, as is a key with no object.
  if (handle && (c == TSBPKCS11KeyObjectIdentity::kUnknown || c == CKO_PRIVATE_KEY)) return handle;
  Raise(SB_PKCS11_ERROR_KEY_NOT_INITIALIZED,
        "The " + (FCertified.FromCertificate ? FCertified.Owner : std::string("key")) +
            " has no private key on the token of the PKCS#11 module " + GetModule()->Name());
}

CK_ULONG_VALUE TElPKCS11CryptoKey::PubHandle() {
  if (!Provider()->Closed()) {
    TElPKCS11CryptoProvider::TTokenLock lock(Provider());
    // The public half is optional, so a lost object gives 0 here where Handle would raise.
    FollowObjects(false);
  }
  return FPubHandle;
}

void TElPKCS11CryptoKey::TakeCertificateValues(const std::string& owner) {
  // Takes effect once, and only before any object is bound: from then on the fields may be
  // overwritten with what the token shows. VerificationKey keeps returning the values frozen here,
  // whatever ReloadPublicKeyInfo reads later.
  if (FCertified.FromCertificate || FHandle || FPubHandle) return;
  FCertified = VerificationKey();
  FCertified.Owner = owner;
  FCertified.FromCertificate = true;
}

TSBPKCS11VerificationKey TElPKCS11CryptoKey::VerificationKey() const {
  if (FCertified.FromCertificate) return FCertified;
  TSBPKCS11VerificationKey v;
  v.Algorithm = FAlgorithm;
  if (FAlgorithm == kRSA) {
    // Leading zeros go so that the same key gives the same Fingerprint whether its values came
    // with a leading 00 or without.
    v.M = TruncateZeros(FRSAM);
    v.E = TruncateZeros(FRSAE);
  } else if (FAlgorithm == kDSA) {
    v.P = TruncateZeros(FDSAP);
    v.Q = TruncateZeros(FDSAQ);
    v.G = TruncateZeros(FDSAG);
    v.Y = TruncateZeros(FDSAY);
  } else if (IsEC()) {
    v.Curve = FCurveOID;
    v.Point = FECQ;
  }
  // The owner text names the main object, or the public one when there is no main handle: handle 7
  // reads "token key object 7".
  v.Owner = "token key object " + std::to_string(FHandle ? FHandle : FPubHandle);
  return v;
}

TElPKCS11CryptoProvider* TElPKCS11CryptoKey::Provider() const {
  // The cast holds because the constructor accepts nothing but a TElPKCS11CryptoProvider.
  return static_cast<TElPKCS11CryptoProvider*>(CryptoProvider());
}

TElPKCS11Module* TElPKCS11CryptoKey::GetModule() const { return Provider()->RequireModule(); }

TElPKCS11SessionInfo* TElPKCS11CryptoKey::GetSession() const {
  TElPKCS11Module* m = GetModule();
  TElPKCS11SessionInfo* s = FSessionHandle ? m->GetSessionByHandle(FSessionHandle) : nullptr;
  // Raising here means the result is not null, and callers use it unchecked. ImportPublic calls
  // this for the check alone.
  if (!s) Raise(SB_PKCS11_ERROR_SESSION_NOT_FOUND, "PKCS#11 session not found");
  return s;
}

void TElPKCS11CryptoKey::Reset() {
  // Must come first: DropObject needs the handle, the identity and the disposal flag that the
  // lines below wipe. If it raises, the remaining fields are left as they were. FSessionHandle is
  // kept, so the key can be bound again in the same session.
  DropObject();
  FHandle = FPubHandle = 0;
  FIdentity = FPubIdentity = {};
  FLost = false;
  FPublicKeyBlob.clear();
  ReleaseArray(FPrivateKeyBlob, true);
  FIV.clear();
  FCurveOID.clear();
  FECQ.clear();
  ReleaseArray(FECD, true);
  FECQX.clear();
  FECQY.clear();
  FECDomainParameters.Reset();
  FRawPublicKey = FDisposeTokenObject = FInMemoryPublicKey = false;
  FECCompressPoints = FECHybridPoints = false;
  FAlgorithm = SB_ALGORITHM_UNKNOWN;
}

// Decides which keys may carry a secret value: AcquireObject, GetValue and SetValue turn to it.
bool TElPKCS11CryptoKey::IsSymmetricOrMAC() const { return InGroup(FAlgorithm, 0x7000) || InGroup(FAlgorithm, 0x7300); }

// --- Token reads ---

// Taking the token lock may open an on-demand session again and renumber the key's objects: a
// handle of the key's own is read again once the lock is held.
CK_ULONG_VALUE TElPKCS11CryptoKey::Current(CK_ULONG_VALUE handle, bool wasMain, bool wasPub) const {
  // If the key's main handle was 5 when the read was asked for and became 9 under the lock, 9 is
  // returned. A handle that was neither of the key's own, such as a candidate found by GetPublic,
  // passes through unchanged.
  return wasMain ? FHandle.load() : wasPub ? FPubHandle.load() : handle;
}

ByteArray TElPKCS11CryptoKey::ReadAttribute(CK_ULONG_VALUE handle, CK_ULONG_VALUE attribute) {
  if (!handle) return {};
  // Compared before the lock is taken. Afterwards FHandle may already hold the new number, and the
  // caller's old one would no longer be recognised as the key's own.
  const bool wasMain = handle == FHandle, wasPub = handle == FPubHandle;
  TElPKCS11CryptoProvider::TTokenLock lock(Provider());
  TElPKCS11Module* m = GetModule();
  FollowObjects(false);
  handle = Current(handle, wasMain, wasPub);
  // Zero now means the object was not found in the new numbering. The read answers empty, as for
  // an attribute the token does not show.
  if (!handle) return {};
  return TElPKCS11Utils::GetBufferTypeAttribute(m, FSessionHandle, handle, attribute, {});
}

CK_ULONG_VALUE TElPKCS11CryptoKey::ClassOf(CK_ULONG_VALUE handle) {
  if (!handle) return kNoClass;
  const bool wasMain = handle == FHandle, wasPub = handle == FPubHandle;
  TElPKCS11CryptoProvider::TTokenLock lock(Provider());
  TElPKCS11Module* m = GetModule();
  FollowObjects(false);
  handle = Current(handle, wasMain, wasPub);
  // A lost object has no class, and kNoClass makes the caller's comparison fail without an error.
  if (!handle) return kNoClass;
  return TElPKCS11Utils::GetULongAttribute(m, FSessionHandle, handle, CKA_CLASS, kNoClass);
}

bool TElPKCS11CryptoKey::GetIsPublic() {
  FollowObjectsQuietly();
  if (FHandle) {
    CK_ULONG_VALUE c = ClassOf(FHandle);
    // An RSA private key object can show the modulus and exponent, so it counts as having a public
    // part by itself. For the other algorithms a public key object must be bound, as the main or
    // the paired one.
    if (FAlgorithm == kRSA) return c == CKO_PUBLIC_KEY || c == CKO_PRIVATE_KEY;
    return c == CKO_PUBLIC_KEY || (FPubHandle && ClassOf(FPubHandle) == CKO_PUBLIC_KEY);
  }
  if (FPubHandle) return ClassOf(FPubHandle) == CKO_PUBLIC_KEY;
  return FInMemoryPublicKey;
}

bool TElPKCS11CryptoKey::GetIsSecret() {
  FollowObjectsQuietly();
  // A private key that is hidden by a logout or gone has handle 0 by now and answers false; it
  // does not raise.
  if (!FHandle) return false;
  CK_ULONG_VALUE c = ClassOf(FHandle);
  return c == CKO_PRIVATE_KEY || c == CKO_SECRET_KEY;
}

int32_t TElPKCS11CryptoKey::GetECKeyBits() const {
  // A curve from the table gives its order size directly. Any other falls back to the subgroup
  // size in the domain parameters.
  if (const TElECNamedCurve* curve = FindECNamedCurve(FCurveOID)) return curve->orderBits;
  return FECDomainParameters.GetSubgroupBits();
}

int32_t TElPKCS11CryptoKey::GetBits() {
  // EC comes first because its size follows from the curve and needs no public blob.
  if (IsEC()) return GetECKeyBits();
  if (FPublicKeyBlob.empty()) return 0;
  if (FAlgorithm == kDSA) return static_cast<int32_t>(TruncateZeros(FDSAP).size() * 8);
  if (FAlgorithm != kRSA) return 0;
  // The modulus' bit length, as openssl reports it: leading zero bits do not count.
  ByteArray m = TruncateZeros(FRSAM);
  if (m.empty()) return 0;
  int32_t bits = static_cast<int32_t>(m.size()) * 8;
  // Each leading zero bit of the top byte takes one off. For 256 bytes, a top byte of 0x80 gives
  // 2048, 0x7F gives 2047, and 0x01 is shifted seven times and gives 2041. The loop ends because
  // TruncateZeros left a nonzero first byte.
  for (uint8_t top = m[0]; !(top & 0x80); top <<= 1) --bits;
  return bits;
}

// These refusals have no return statement, so FeatureNotAvailable must raise and not come back.
int32_t TElPKCS11CryptoKey::GetMode() { FeatureNotAvailable(); }
void TElPKCS11CryptoKey::SetMode(int32_t) { FeatureNotAvailable(); }
void TElPKCS11CryptoKey::ChangeAlgorithm(int32_t) { FeatureNotAvailable(); }
void TElPKCS11CryptoKey::PrepareForEncryption(bool) { Raise(SB_PKCS11_ERROR_FEATURE_NOT_AVAILABLE, "Unsupported feature"); }
void TElPKCS11CryptoKey::PrepareForSigning(bool) { Raise(SB_PKCS11_ERROR_FEATURE_NOT_AVAILABLE, "Unsupported feature"); }
void TElPKCS11CryptoKey::Generate(int32_t, TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  FeatureNotAvailable();
}
void TElPKCS11CryptoKey::ImportSecret(const void*, int32_t, TElRelativeDistinguishedName*) { FeatureNotAvailable(); }
// Only the private blob in host memory goes; an object on the token is not touched.
void TElPKCS11CryptoKey::ClearSecret() { ReleaseArray(FPrivateKeyBlob, true); }

UString TElPKCS11CryptoKey::GetKeyHandle() {
  // The handle as last recorded, without asking the token; empty text when the key is unbound.
  return FHandle ? GetStringFromInt64(static_cast<int64_t>(FHandle)) : UString();
}

// --- Public values ---

void TElPKCS11CryptoKey::RefreshPublicKeyValues() {
  // The inverse of RecalculatePublicKeyBlob: splits the blob into the algorithm's values. An empty
  // blob changes nothing.
  if (FPublicKeyBlob.empty()) return;
  if (FAlgorithm == kRSA) {
    // Cleared before decoding, so a blob that cannot be decoded leaves no modulus or exponent of
    // an earlier key beside it.
    FRSAM.clear();
    FRSAE.clear();
    ByteArray m, e;
    if (!DecodePublicKeyValues(FPublicKeyBlob, FRawPublicKey, m, e)) return;
    FRSAM = TrimParam(m);
    FRSAE = TrimParam(e);
  } else if (FAlgorithm == kDSA) {
    // The DSA blob holds Y alone as a DER INTEGER. P, Q and G are not in it and have to be set
    // separately.
    ByteArray y = ContentOf(FPublicKeyBlob, 0x02);
    if (!y.empty()) FDSAY = TrimParam(y);
  } else if (IsEC()) {
    FECQ = FPublicKeyBlob;
    UpdateECDomainParameters();
  }
}

void TElPKCS11CryptoKey::RecalculatePublicKeyBlob() {
  if (FAlgorithm == kDSA) {
    // A zero or absent Y leaves the previous blob standing.
    if (!TruncateZeros(FDSAY).empty()) FPublicKeyBlob = DERInteger(FDSAY);
    return;
  }
  if (IsEC()) {
    if (!FECQ.empty()) FPublicKeyBlob = FECQ;
    return;
  }
  if (FAlgorithm != kRSA || FRSAM.empty()) return;
  ByteArray rsaOID = GetOIDByAlgorithm(kRSA);
  const auto mSize = static_cast<int32_t>(FRSAM.size()), eSize = static_cast<int32_t>(FRSAE.size());
  int32_t size = 0;
  // The first call, with no buffer and size 0, asks for the length; the second writes.
  // FRawPublicKey has to be the same in both, since it selects the encoding.
  EncodePublicKey(FRSAM.data(), mSize, FRSAE.data(), eSize, rsaOID, nullptr, size, FRawPublicKey);
  ByteArray blob(static_cast<size_t>(std::max(size, 0)));
  if (size <= 0 || !EncodePublicKey(FRSAM.data(), mSize, FRSAE.data(), eSize, rsaOID, blob.data(), size, FRawPublicKey))
    throw EElCryptoKeyError(SB_PKCS11_ERROR_OPERATION_FAILED, "Primitive operation failed");
  // The second call may report fewer bytes than the first asked for. The finished blob replaces
  // the old one only after this, so a failed encoding leaves the old one intact.
  blob.resize(static_cast<size_t>(size));
  FPublicKeyBlob = std::move(blob);
}

void TElPKCS11CryptoKey::TrimDSAParams() {
  for (ByteArray* v : {&FDSAP, &FDSAQ, &FDSAG, &FDSAY})
    if (!v->empty()) *v = TrimParam(*v);
}

// Has to run after any change of FCurveOID or FECQ: the point is split by the curve's field size,
// so the coordinates depend on both.
void TElPKCS11CryptoKey::UpdateECDomainParameters() {
  FECDomainParameters.Reset();
  FECQX.clear();
  FECQY.clear();
  if (!FCurveOID.empty()) FECDomainParameters.SetCurve(FCurveOID);
  FECCompressPoints = FECHybridPoints = false;
  if (FECQ.empty()) return;
  const uint8_t form = FECQ[0];
  // The first byte tells the point's form: 02 or 03 compressed, 04 uncompressed, 06 or 07 hybrid.
  // A hybrid point sets both flags, an uncompressed one neither.
  FECCompressPoints = form == 2 || form == 3 || form == 6 || form == 7;
  FECHybridPoints = form == 6 || form == 7;
  if (!BufferToPoint(FECQ, FECDomainParameters.GetFieldBytes(), FECQX, FECQY) && (form == 2 || form == 3)) {
    // A compressed point carries X only; Y needs the field arithmetic this build leaves out.
    FECQX.assign(FECQ.begin() + 1, FECQ.end());
    FECQY.clear();
  }
}

// The public values of the bound objects. A value the token does not show (a private key object
// without its modulus or point, no paired public key) leaves the one the key already holds: an
// unreadable value must not shrink or empty the key.
void TElPKCS11CryptoKey::ReloadPublicKeyInfo() {
  // From here the values are to come from token objects, so the key no longer counts as one held
  // in memory.
  FInMemoryPublicKey = false;
  if (!FSessionHandle) return;
  if (FAlgorithm == kRSA) {
    ByteArray modulus = TruncateZeros(ReadAttribute(FHandle, CKA_MODULUS));
    ByteArray exponent = TruncateZeros(ReadAttribute(FHandle, CKA_PUBLIC_EXPONENT));
    // Modulus and exponent are replaced together, so they come from the same object and not half
    // from the private key and half from its pair.
    if (modulus.empty() && FPubHandle) {
      modulus = TruncateZeros(ReadAttribute(FPubHandle, CKA_MODULUS));
      exponent = TruncateZeros(ReadAttribute(FPubHandle, CKA_PUBLIC_EXPONENT));
    }
    if (modulus.empty()) return;
    // A private key object may show its modulus but not the public exponent; the provider's
    // configured default fills in.
    if (exponent.empty()) exponent = Provider()->PKCS11Options().DefaultRSAPublicExponent;
    FRSAM = TrimParam(modulus);
    FRSAE = TrimParam(exponent);
    RecalculatePublicKeyBlob();
  } else if (FAlgorithm == kDSA) {
    for (auto [value, attribute] : {std::pair{&FDSAP, CKA_PRIME}, {&FDSAQ, CKA_SUBPRIME}, {&FDSAG, CKA_BASE}}) {
      ByteArray v = ReadAttribute(FHandle, attribute);
      if (!v.empty()) *value = v;
    }
    // Y is the CKA_VALUE of a public key object, whereas on a private key object the same
    // attribute is the secret X. The main handle is used only when its class is public; otherwise
    // the holder is 0 and ReadAttribute returns empty.
    CK_ULONG_VALUE yHolder =
        FPubHandle ? FPubHandle.load() : (ClassOf(FHandle) == CKO_PUBLIC_KEY ? FHandle.load() : CK_ULONG_VALUE(0));
    ByteArray y = ReadAttribute(yHolder, CKA_VALUE);
    if (!y.empty()) FDSAY = y;
    TrimDSAParams();
    RecalculatePublicKeyBlob();
  } else if (IsEC()) {
    // Only the named form, an OID element, is taken. Parameters written out in full carry another
    // tag, give an empty result and leave the curve as it was.
    ByteArray curve = ContentOf(ReadAttribute(FHandle, CKA_EC_PARAMS), 0x06);
    if (!curve.empty()) FCurveOID = curve;
    ByteArray point = ReadAttribute(FHandle, CKA_EC_POINT);
    if (point.empty()) point = ReadAttribute(FPubHandle, CKA_EC_POINT);
    // DER OCTET STRING as the standard has it; a few tokens give the bare point.
    ByteArray bare = ContentOf(point, 0x04);
    if (!bare.empty()) point = bare;
    if (!point.empty()) FECQ = point;
    UpdateECDomainParameters();
    RecalculatePublicKeyBlob();
  }
}

void TElPKCS11CryptoKey::ImportPublic(const void* buffer, int32_t size, TElRelativeDistinguishedName* params) {
  FPublicKeyBlob = BytesOf(buffer, size);
  RefreshPublicKeyValues();
  if (FPubHandle) Raise(SB_PKCS11_ERROR_CANNOT_IMPORT_PUBLIC, "Cannot import public key to an existing key object");
  GetSession();
  bool persistent = GetBoolParameter(params, SB_KEYPROP_PKCS11_PERSISTENT, false);
  bool force = GetBoolParameter(params, SB_KEYPROP_PKCS11_FORCE_OBJECT_CREATION, false);
  // Creation is put off only when the caller asks for neither a persistent object nor a forced
  // one. GetPublic later imports the same blob with the force property set, which leads past this
  // branch.
  if (!persistent && !force && Provider()->PKCS11Options().DelayedPublicKeyImport) {
    FInMemoryPublicKey = true;
    return;
  }
  CreatePublicKeyObject(params);
}

void TElPKCS11CryptoKey::CreatePublicKeyObject(TElRelativeDistinguishedName* params) {
  TElPKCS11CryptoProvider* p = Provider();
  TElPKCS11AttributeList tmpl;
  // The PKCS#11 property wins, and the general one is looked at when the first is empty.
  auto param = [&](const ByteArray& first, const ByteArray& second) {
    ByteArray v = GetBufferTypeParameter(params, first);
    return v.empty() ? GetBufferTypeParameter(params, second) : v;
  };
  ByteArray label = param(SB_KEYPROP_PKCS11_LABEL, SB_KEYPROP_LABEL);
  if (!label.empty()) tmpl.Add(CKA_LABEL, label);
  ByteArray id = param(SB_KEYPROP_PKCS11_ID, SB_KEYPROP_ID);
  if (id.empty() && p->Options().AutoGenerateKeyIDs()) id = p->GenerateKeyID();
  if (!id.empty()) tmpl.Add(CKA_ID, id);
  auto paramOr = [&](const ByteArray& propID, const ByteArray& own) {
    ByteArray v = GetBufferTypeParameter(params, propID);
    return v.empty() ? own : TrimParam(v);
  };
  if (FAlgorithm == kRSA) {
    tmpl.AddULong(CKA_KEY_TYPE, CKK_RSA);
    // PKCS#11 big integers are written without leading zeros.
    tmpl.Add(CKA_MODULUS, TruncateZeros(FRSAM));
    tmpl.Add(CKA_PUBLIC_EXPONENT, TruncateZeros(FRSAE));
    tmpl.AddBool(CKA_ENCRYPT, true);
  } else if (FAlgorithm == kDSA) {
    // DSA domain values given with the import replace the key's own. They are stored in the fields
    // as well, so the host copy agrees with the object about to be created.
    FDSAP = paramOr(SB_KEYPROP_DSA_P, FDSAP);
    FDSAQ = paramOr(SB_KEYPROP_DSA_Q, FDSAQ);
    FDSAG = paramOr(SB_KEYPROP_DSA_G, FDSAG);
    tmpl.AddULong(CKA_KEY_TYPE, CKK_DSA);
    tmpl.Add(CKA_PRIME, FDSAP);
    tmpl.Add(CKA_SUBPRIME, FDSAQ);
    tmpl.Add(CKA_BASE, FDSAG);
    tmpl.Add(CKA_VALUE, FDSAY);
  } else if (IsEC()) {
    ByteArray curve = GetBufferTypeParameter(params, SB_KEYPROP_EC_CURVE);
    if (!curve.empty()) FCurveOID = ContentOf(NormalizeCurveOID(curve), 0x06);
    tmpl.AddULong(CKA_KEY_TYPE, CKK_EC);
    tmpl.Add(CKA_EC_PARAMS, NormalizeCurveOID(FCurveOID));
    // The point goes in as a DER OCTET STRING, the form ReloadPublicKeyInfo unwraps when reading
    // it back.
    tmpl.Add(CKA_EC_POINT, FormatAttributeValue(0x04, FECQ));
  } else {
    Raise(SB_PKCS11_ERROR_UNSUPPORTED_KEY_FORMAT, "Unsupported public key format");
  }
  tmpl.AddBool(CKA_VERIFY, true);
  // The handler runs before the four attributes below are put in front and before the token lock
  // is taken, so it does not see class, persistence, privacy or modifiability in the list.
  DoAttributesPrepared(pcooCreatePublicKey, &tmpl, nullptr);
  TElPKCS11SessionInfo* s = GetSession();
  tmpl.InsertULong(0, CKA_CLASS, CKO_PUBLIC_KEY);
  tmpl.Insert(1, CKA_TOKEN, BoolBytes(GetBoolParameter(params, SB_KEYPROP_PKCS11_PERSISTENT, false)));
  // CKA_PRIVATE false keeps the public key visible to sessions that are not logged in.
  tmpl.Insert(2, CKA_PRIVATE, BoolBytes(false));
  tmpl.Insert(3, CKA_MODIFIABLE, BoolBytes(true));
  // RecordObjects takes the same lock again while it is held here, so TTokenLock has to nest
  // within a thread. The session handle is read after the lock, since taking it may open an
  // on-demand session again.
  TElPKCS11CryptoProvider::TTokenLock lock(p);
  FPubHandle = CreateTokenObject(s->Module(), s->Handle(), tmpl);
  FInMemoryPublicKey = false;
  RecordObjects();
}

void TElPKCS11CryptoKey::DoAttributesPrepared(TSBPKCS11CryptoObjectOperation operation, TElPKCS11AttributeList* pubSet,
                                              TElPKCS11AttributeList* privSet) {
  // The set that has no part in the operation is passed as null: creating a public key gives no
  // private set, creating a secret key no public one.
  if (const auto& handler = Provider()->OnAttributesPrepared()) handler(this, this, operation, pubSet, privSet);
}

// There are three outcomes. isSelf true with a null result means this key can serve as the public
// key; a returned key is a separate one the caller owns; null with isSelf false means no public
// half was found.
std::unique_ptr<TElPKCS11CryptoKey> TElPKCS11CryptoKey::GetPublic(bool& isSelf) {
  isSelf = false;
  if (FInMemoryPublicKey) {
    TElRelativeDistinguishedName params;
    params.Add(SB_KEYPROP_PKCS11_FORCE_OBJECT_CREATION, GetBufferFromBool(true), 0);
    params.Add(SB_KEYPROP_PKCS11_PERSISTENT, GetBufferFromBool(false), 0);
    // A copy, because ImportPublic assigns FPublicKeyBlob and the buffer it reads must not be that
    // same array.
    ByteArray blob = FPublicKeyBlob;
    ImportPublic(blob.data(), static_cast<int32_t>(blob.size()), &params);
    // The session object stands behind the key now, and goes with it.
    FHandle = FPubHandle.load();
    FIdentity = FPubIdentity;
    FDisposeTokenObject = true;
    isSelf = true;
    return nullptr;
  }
  if (FHandle) {
    CK_ULONG_VALUE c = ClassOf(FHandle);
    if (c == CKO_PUBLIC_KEY) {
      isSelf = true;
      return nullptr;
    }
    if (c != CKO_PRIVATE_KEY) Raise(SB_PKCS11_ERROR_WRONG_OBJECT_CLASS, "Object is not a private key");
    // A public key paired when the key was bound is the key's own; a search by a shared ID or
    // subject may find another key's half.
    CK_ULONG_VALUE pub = FPubHandle;
    // With a paired key known, both criteria stay empty and the search below is skipped.
    ByteArray subject = pub ? ByteArray{} : ReadAttribute(FHandle, CKA_SUBJECT);
    ByteArray id = pub ? ByteArray{} : ReadAttribute(FHandle, CKA_ID);
    if (!subject.empty() || !id.empty()) {
      TElPKCS11SessionInfo* s = GetSession();
      TElPKCS11Object* listed = nullptr;
      std::unique_ptr<TElPKCS11Object> found;
      {
        TElPKCS11CryptoProvider::TTokenLock lock(Provider());
        found = s->AcquireObjectBySubjectOrID(otPublicKey, subject, id, true, true, listed);
      }
      // The search answers either with an object the session already lists, which stays the
      // session's, or with a new one that found owns. The latter lives to the end of this block,
      // so its handle is copied out.
      TElPKCS11Object* object = listed ? listed : found.get();
      // A pair found by a shared ID whose modulus differs is another key's half.
      if (object && (FAlgorithm != kRSA || TruncateZeros(ReadAttribute(object->Handle(), CKA_MODULUS)) ==
                                               TruncateZeros(FRSAM)))
        pub = object->Handle();
    }
    if (!pub) return nullptr;
    std::unique_ptr<TElCustomCryptoKey> key = Provider()->CreateKey(FAlgorithm, 0);
    // Setting the handle makes the new key record the object's identity and read its public values
    // from the token.
    key->SetKeyProp(SB_KEYPROP_PKCS11_KEY_HANDLE, GetBufferFromInt64(static_cast<int64_t>(pub)));
    return std::unique_ptr<TElPKCS11CryptoKey>(static_cast<TElPKCS11CryptoKey*>(key.release()));
  }
  if (FPubHandle) {
    // Only the public object is bound: it becomes the main one too, and its identity goes along so
    // that both handles are followed as one object.
    FHandle = FPubHandle.load();
    FIdentity = FPubIdentity;
    isSelf = true;
  }
  return nullptr;
}

void TElPKCS11CryptoKey::ExportPublic(void* buffer, int32_t& size, TElRelativeDistinguishedName*) {
  ByteArray value;
  if (IsEC()) {
    value = FECQ;
  } else if (FAlgorithm == kDSA) {
    // Each algorithm has its own form: the bare point for EC, a DER INTEGER of Y for DSA, and the
    // freshly rebuilt blob for the rest.
    value = DERInteger(FDSAY);
  } else {
    RecalculatePublicKeyBlob();
    value = FPublicKeyBlob;
  }
  CopyOut(value, buffer, size);
}

void TElPKCS11CryptoKey::ExportSecret(void* buffer, int32_t& size, TElRelativeDistinguishedName*) {
  if (FPrivateKeyBlob.empty()) {
    // No private blob on the host is answered with size 0 and no error.
    size = 0;
    return;
  }
  CopyOut(FPrivateKeyBlob, buffer, size);
}

// --- Copies and comparisons ---

std::unique_ptr<TElCustomCryptoKey> TElPKCS11CryptoKey::Clone(TElRelativeDistinguishedName*) {
  std::unique_ptr<TElCustomCryptoKey> made = Provider()->CreateKey(FAlgorithm, 0);
  auto* k = static_cast<TElPKCS11CryptoKey*>(made.get());
  // The fields are copied directly, not through SetKeyProp, which would read the objects from the
  // token again.
  k->FPublicKeyBlob = FPublicKeyBlob;
  k->FPrivateKeyBlob = FPrivateKeyBlob;
  k->FRawPublicKey = FRawPublicKey;
  k->FIV = FIV;
  k->FRSAM = FRSAM;
  k->FRSAE = FRSAE;
  k->FDSAP = FDSAP;
  k->FDSAQ = FDSAQ;
  k->FDSAG = FDSAG;
  k->FDSAY = FDSAY;
  k->FKeyID = FKeyID;
  k->FKeySubject = FKeySubject;
  k->FInMemoryPublicKey = FInMemoryPublicKey;
  k->FCurveOID = FCurveOID;
  k->FECQ = FECQ;
  k->FECD = FECD;
  k->FECQX = FECQX;
  k->FECQY = FECQY;
  k->FECDomainParameters.Assign(FECDomainParameters);
  k->FECCompressPoints = FECCompressPoints;
  k->FECHybridPoints = FECHybridPoints;
  k->FCertified = FCertified;
  // The copy stands for the same objects, of the same numbering, and never owns them: it finds
  // them again by what they are, as this key does, once the token numbers its objects anew.
  k->FSessionHandle = FSessionHandle.load();
  k->FHandle = FHandle.load();
  k->FPubHandle = FPubHandle.load();
  k->FIdentity = FIdentity;
  k->FPubIdentity = FPubIdentity;
  k->FEra = FEra.load();
  k->FLost = FLost.load();
  return made;
}

bool TElPKCS11CryptoKey::Matches(TElCustomCryptoKey* source, TElRelativeDistinguishedName*) {
  if (!source || source->GetAlgorithm() != FAlgorithm) return false;
  auto same = [&](const ByteArray& propID, const ByteArray& mine) {
    // The other key is asked through its properties, so it may belong to another provider. Leading
    // zeros do not count: 00 C1 equals C1.
    return TruncateZeros(source->GetKeyProp(propID, {})) == TruncateZeros(mine);
  };
  if (FAlgorithm == kRSA) return same(SB_KEYPROP_RSA_M, FRSAM) && same(SB_KEYPROP_RSA_E, FRSAE);
  if (FAlgorithm == kDSA)
    return same(SB_KEYPROP_DSA_P, FDSAP) && same(SB_KEYPROP_DSA_Q, FDSAQ) && same(SB_KEYPROP_DSA_G, FDSAG) &&
           same(SB_KEYPROP_DSA_Y, FDSAY);
  if (IsEC()) {
    // The source may give its curve as a full OID element or as bare content. Both are brought to
    // bare content before comparing.
    if (ContentOf(NormalizeCurveOID(source->GetKeyProp(SB_KEYPROP_EC_CURVE, {})), 0x06) != FCurveOID) return false;
    ByteArray q = source->GetKeyProp(SB_KEYPROP_EC_Q, {});
    // A point missing on either side does not break the match; equal curves are then enough.
    return q.empty() || FECQ.empty() || q == FECQ;
  }
  return false;
}

bool TElPKCS11CryptoKey::Equals(TElCustomCryptoKey* source, bool, TElRelativeDistinguishedName* params) {
  if (!source || source->GetAlgorithm() != FAlgorithm) return false;
  // A secret that cannot leave its token cannot be compared, so either side having one raises
  // before any public value is looked at.
  if ((GetIsSecret() && !GetIsExportable()) || (source->GetIsSecret() && !source->GetIsExportable()))
    Raise(SB_PKCS11_ERROR_CANNOT_EXPORT_SECRET, "Failed to export secret key");
  if (!Matches(source, params)) return false;
  // Neither side holds a private value here, so the private parts agree when both are absent.
  if (FAlgorithm == kRSA) return source->GetKeyProp(SB_KEYPROP_RSA_D, {}).empty();
  if (FAlgorithm == kDSA) return source->GetKeyProp(SB_KEYPROP_DSA_X, {}).empty();
  return true;
}

// --- Token objects ---

void TElPKCS11CryptoKey::DropObject() {
  // The object the key made, where the token has it now: a handle of before may name another.
  if (FDisposeTokenObject) FollowObjectsQuietly();
  // The handle and flag are copied and the fields cleared before the token call. If that call
  // raises, the key is already unbound and will not try to destroy the object a second time. An
  // object the key did not make is merely forgotten.
  CK_ULONG_VALUE handle = FHandle;
  bool own = FDisposeTokenObject;
  FHandle = 0;
  FIdentity = {};
  FLost = false;
  FDisposeTokenObject = false;
  if (!own || !handle) return;
  TElPKCS11SessionInfo* s = GetSession();
  TElPKCS11CryptoProvider::TTokenLock lock(Provider());
  DestroyTokenObject(s->Module(), s->Handle(), handle);
}

void TElPKCS11CryptoKey::DestroyObject() {
  // A lost key has no handle but still a known identity. It goes on, so that FollowObjects can
  // raise instead of the call seeming to succeed.
  if (!FHandle && !FIdentity.Known()) return;
  {
    TElPKCS11CryptoProvider::TTokenLock lock(Provider());
    // Never another object than the key's own: one not found again raises.
    FollowObjects(true);
    if (!FHandle) return;
    TElPKCS11SessionInfo* s = GetSession();
    // Unlike DropObject, this destroys the object whoever made it. The fields are cleared only
    // afterwards, so a refusal by the token leaves the key bound.
    DestroyTokenObject(s->Module(), s->Handle(), FHandle);
  }
  // When one object served as both halves, the public handle now names nothing. A separate public
  // key object stays on the token and stays bound.
  if (FPubHandle == FHandle) {
    FPubHandle = 0;
    FPubIdentity = {};
  }
  FIdentity = {};
  FHandle = 0;
  FDisposeTokenObject = false;
}

void TElPKCS11CryptoKey::Persistentiate(TElRelativeDistinguishedName*) {
  if (!Handle()) Raise(SB_PKCS11_ERROR_KEY_NOT_INITIALIZED, "Key material has not been initialized");
  TElPKCS11SessionInfo* s = GetSession();
  auto isToken = [&](CK_ULONG_VALUE h) {
    TElPKCS11CryptoProvider::TTokenLock lock(Provider());
    return TElPKCS11Utils::GetBooleanAttribute(s->Module(), s->Handle(), h, CKA_TOKEN, false);
  };
  if (isToken(FHandle)) Raise(SB_PKCS11_ERROR_ALREADY_PERSISTENT, "Object is already persistent");
  TElPKCS11AttributeList tmpl;
  tmpl.AddBool(CKA_TOKEN, true);
  tmpl.AddBool(CKA_PRIVATE, true);
  tmpl.AddBool(CKA_MODIFIABLE, true);
  TElPKCS11CryptoProvider::TTokenLock lock(Provider());
  // PKCS#11 does not let CKA_TOKEN be changed on an existing object, but a copy may be given
  // another value. The persistent key is therefore a new object with a new handle.
  CK_ULONG_VALUE copy = CopyTokenObject(s->Module(), s->Handle(), FHandle, tmpl);
  // A session object the key made itself gives way to its token copy, which stays on the token.
  if (FDisposeTokenObject) DestroyTokenObject(s->Module(), s->Handle(), FHandle);
  // Has to be evaluated before FHandle takes the copy's number, or a shared object would no longer
  // be recognised.
  bool pubWasSelf = FPubHandle == FHandle;
  FHandle = copy;
  FDisposeTokenObject = false;
  if (pubWasSelf) FPubHandle = copy;
  else if (FPubHandle && !isToken(FPubHandle)) FPubHandle = CopyTokenObject(s->Module(), s->Handle(), FPubHandle, tmpl);
  RecordObjects();
}

void TElPKCS11CryptoKey::AcquireObject(bool token, const ByteArray& value) {
  if (FHandle) Raise(SB_PKCS11_ERROR_OBJECT_ACQUIRED, "Object already acquired");
  // Algorithms in DSA's group return without an object and without an error; other unsupported
  // ones raise on the next line.
  if (InGroup(FAlgorithm, 0x7400)) return;
  if (!IsSymmetricOrMAC()) UnsupportedAlgorithm(FAlgorithm);
  TElPKCS11AttributeList tmpl;
  // The object is a generic secret whatever the cipher; CreateRealSymmetricKeyCopy makes the typed
  // key when an operation needs one.
  tmpl.AddULong(CKA_KEY_TYPE, CKK_GENERIC_SECRET);
  tmpl.Add(CKA_VALUE, value.empty() ? ByteArray(32, 0) : value);
  // The caller's own value must read back (GetValue, the real symmetric copy); a token's default
  // may hide it.
  tmpl.AddBool(CKA_SENSITIVE, false);
  tmpl.AddBool(CKA_EXTRACTABLE, true);
  DoAttributesPrepared(pcooCreateSecretKey, nullptr, &tmpl);
  TElPKCS11SessionInfo* s = GetSession();
  tmpl.InsertULong(0, CKA_CLASS, CKO_SECRET_KEY);
  tmpl.Insert(1, CKA_TOKEN, BoolBytes(token));
  tmpl.Insert(2, CKA_PRIVATE, BoolBytes(true));
  tmpl.Insert(3, CKA_MODIFIABLE, BoolBytes(true));
  TElPKCS11CryptoProvider::TTokenLock lock(Provider());
  FHandle = CreateTokenObject(s->Module(), s->Handle(), tmpl);
  // From here on DropObject destroys the object. The flag is set before RecordObjects, so the key
  // still owns the object if reading its identity raises.
  FDisposeTokenObject = true;
  RecordObjects();
}

bool TElPKCS11CryptoKey::IsGenericSecret() {
  if (!FHandle || ClassOf(FHandle) != CKO_SECRET_KEY) return false;
  TElPKCS11Module* m = GetModule();
  TElPKCS11CryptoProvider::TTokenLock lock(Provider());
  return TElPKCS11Utils::GetULongAttribute(m, FSessionHandle, FHandle, CKA_KEY_TYPE, kNoClass) == CKK_GENERIC_SECRET;
}

// Creates a session key of the algorithm's own type with the same value as the generic secret, so
// the value must be readable from the token. The handle is not kept in this key: the caller has to
// destroy the object when done.
CK_ULONG_VALUE TElPKCS11CryptoKey::CreateRealSymmetricKeyCopy(int32_t algorithm, int32_t mode) {
  if (!IsGenericSecret()) Raise(SB_PKCS11_ERROR_NOT_SYMMETRIC, "Object is not a generic secret key");
  std::vector<const TElPKCS11AlgorithmInfo*> rows;
  PKCS11AlgorithmConverter().Find(algorithm, mode, rows);
  if (rows.empty()) UnsupportedAlgorithm(algorithm);
  TElPKCS11SessionInfo* s = GetSession();
  TElPKCS11AttributeList tmpl;
  // Several table rows may fit the algorithm and mode; the first gives the key type.
  tmpl.AddULong(CKA_KEY_TYPE, rows.front()->KeyMechanism);
  {
    // The lock covers just the reading of the value and is taken anew for the creation, so the
    // attribute handler between them is not called under it.
    TElPKCS11CryptoProvider::TTokenLock lock(Provider());
    FollowObjects(true);
    tmpl.Add(CKA_VALUE, TElPKCS11Utils::GetObjectAttribute(s->Module(), s->Handle(), FHandle, CKA_VALUE));
  }
  DoAttributesPrepared(pcooCreateSecretKey, nullptr, &tmpl);
  tmpl.InsertULong(0, CKA_CLASS, CKO_SECRET_KEY);
  tmpl.Insert(1, CKA_TOKEN, BoolBytes(false));
  TElPKCS11CryptoProvider::TTokenLock lock(Provider());
  return CreateTokenObject(s->Module(), s->Handle(), tmpl);
}

ByteArray TElPKCS11CryptoKey::GetValue() {
  if (!IsSymmetricOrMAC())
    Raise(SB_PKCS11_ERROR_NOT_SYMMETRIC, "Cannot access value for a non-symmetric key algorithm");
  // A key with no object yet gives an empty value, while a wrong algorithm or a wrong object class
  // raises.
  if (!FHandle) return {};
  if (ClassOf(FHandle) != CKO_SECRET_KEY) Raise(SB_PKCS11_ERROR_WRONG_OBJECT_CLASS, "Object is not a secret key");
  TElPKCS11Module* m = GetModule();
  TElPKCS11CryptoProvider::TTokenLock lock(Provider());
  return TElPKCS11Utils::GetObjectAttribute(m, FSessionHandle, FHandle, CKA_VALUE);
}

void TElPKCS11CryptoKey::SetValue(const ByteArray& value) {
  if (!IsSymmetricOrMAC())
    Raise(SB_PKCS11_ERROR_NOT_SYMMETRIC, "Cannot access value for a non-symmetric key algorithm");
  // The old object goes first, because AcquireObject refuses a key that still has a handle. The
  // new one is a session object, as the false below asks.
  DropObject();
  AcquireObject(false, value);
}

// --- Properties ---

ByteArray TElPKCS11CryptoKey::GetKeyProp(const ByteArray& propID, const ByteArray& defaultValue) {
  auto lazy = [&](ByteArray& cache, CK_ULONG_VALUE attribute) {
    // Read once and then answered from the cache. An attribute that came back empty is asked for
    // again at the next call.
    if (cache.empty() && FSessionHandle && (FHandle || FPubHandle)) cache = ReadAttribute(FHandle ? FHandle : FPubHandle, attribute);
    return cache;
  };
  auto handle = [](CK_ULONG_VALUE h) { return GetBufferFromInt64(static_cast<int64_t>(h)); };
  const TElECDomainParameters& dp = FECDomainParameters;
  if (propID == SB_KEYPROP_PKCS11_KEY_HANDLE || propID == SB_KEYPROP_PKCS11_PUBKEY_HANDLE) {
    // The numbers are brought up to date before being handed out. An object not found again reads
    // as 0.
    FollowObjectsQuietly();
    return handle(propID == SB_KEYPROP_PKCS11_KEY_HANDLE ? FHandle : FPubHandle);
  }
  if (propID == SB_KEYPROP_PKCS11_SESSION_HANDLE) return handle(FSessionHandle);
  if (propID == SB_KEYPROP_KEYFORMAT) return SB_KEYPROP_RSA_KEYFORMAT_PKCS1;
  if (propID == SB_KEYPROP_RSA_RAWKEY) return GetBufferFromBool(FRawPublicKey);
  if (propID == SB_KEYPROP_RSA_M) return FRSAM;
  if (propID == SB_KEYPROP_RSA_E) return FRSAE;
  if (propID == SB_KEYPROP_DSA_P) return FDSAP;
  if (propID == SB_KEYPROP_DSA_Q) return FDSAQ;
  if (propID == SB_KEYPROP_DSA_G) return FDSAG;
  if (propID == SB_KEYPROP_DSA_Y) return FDSAY;
  // Counted in whole bytes: a 20-byte Q gives 160.
  if (propID == SB_KEYPROP_DSA_QBITS) return GetBufferFromInteger(static_cast<int32_t>(FDSAQ.size() * 8));
  if (propID == SB_KEYPROP_HASH_ALGORITHM) return GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA1);
  if (propID == SB_KEYPROP_PKCS11_ID || propID == SB_KEYPROP_ID) return lazy(FKeyID, CKA_ID);
  if (propID == SB_KEYPROP_PKCS11_SUBJECT || propID == SB_KEYPROP_SUBJECT) return lazy(FKeySubject, CKA_SUBJECT);
  if (propID == SB_KEYPROP_EC_CURVE) return FCurveOID;
  if (propID == SB_KEYPROP_EC_Q) return FECQ;
  if (propID == SB_KEYPROP_EC_D) return FECD;
  if (propID == SB_KEYPROP_EC_QX) return FECQX;
  if (propID == SB_KEYPROP_EC_QY) return FECQY;
  if (propID == SB_KEYPROP_EC_COMPRESS_POINTS) return GetBufferFromBool(FECCompressPoints);
  if (propID == SB_KEYPROP_EC_HYBRID_POINTS) return GetBufferFromBool(FECHybridPoints);
  // The curve's parameters as far as this build knows them (a named curve's sizes).
  if (propID == SB_KEYPROP_EC_FIELD) return FCurveOID.empty() ? ByteArray{} : NormalizeCurveOID(FCurveOID);
  if (propID == SB_KEYPROP_EC_FIELD_TYPE_INT) return GetBufferFromInteger(static_cast<int32_t>(dp.GetFieldType()));
  if (propID == SB_KEYPROP_EC_FIELD_BITS) return GetBufferFromInteger(dp.GetFieldBits());
  if (propID == SB_KEYPROP_EC_SUBGROUP_BITS) return GetBufferFromInteger(dp.GetSubgroupBits());
  if (propID == SB_KEYPROP_EC_P) return dp.GetP();
  if (propID == SB_KEYPROP_EC_M) return dp.GetM() ? GetBufferFromInteger(dp.GetM()) : ByteArray{};
  if (propID == SB_KEYPROP_EC_A) return dp.GetA();
  if (propID == SB_KEYPROP_EC_B) return dp.GetB();
  if (propID == SB_KEYPROP_EC_N) return dp.GetN();
  if (propID == SB_KEYPROP_EC_H) return dp.GetH();
  if (propID == SB_KEYPROP_EC_SEED) return dp.GetSeed();
  if (propID == SB_KEYPROP_EC_X) return dp.GetX();
  if (propID == SB_KEYPROP_EC_Y) return dp.GetY();
  if (propID == SB_KEYPROP_EC_BP) {
    ByteArray bp;
    // The base point is encoded in the same compressed or full form as the key's own point.
    if (!dp.GetX().empty() && PointToBuffer(dp.GetX(), dp.GetY(), dp.GetFieldBytes(), FECCompressPoints, bp)) return bp;
    return {};
  }
  // A property not known here falls through to the caller's default; SetKeyProp passes over
  // unknown ones in silence.
  return defaultValue;
}

void TElPKCS11CryptoKey::SetKeyProp(const ByteArray& propID, const ByteArray& value) {
  auto handle = [&] { return static_cast<CK_ULONG_VALUE>(GetInt64PropFromBuffer(value)); };
  // Values given without a token object behind them make a public key held in memory.
  auto inMemory = [&] {
    // With a token object bound, a value set by hand changes the host copy but not where the key
    // is said to live.
    if (!FHandle && !FPubHandle) FInMemoryPublicKey = true;
  };
  // Handles given are of the session's present numbering; on the same ones again (a certificate
  // bound anew after an on-demand opening) what their objects are was kept already.
  auto bound = [&](bool changed) {
    TElPKCS11SessionInfo* s = Provider()->BracketedSession();
    if (changed || !s || FEra != s->ObjectEra()) RecordObjects();
  };
  if (propID == SB_KEYPROP_PKCS11_KEY_HANDLE) {
    CK_ULONG_VALUE h = handle();
    // An object the key made itself goes before the key binds elsewhere; the new one stays.
    if (h != FHandle) DropObject();
    // Compared again after DropObject may have zeroed the handle. If the key made object 5 and 9
    // is set, 5 is destroyed and 9 differs from 0, so the new object is recorded.
    const bool changed = h != FHandle;
    FHandle = h;
    bound(changed);
    // Session and handle may be set in either order: whichever comes second finds both present and
    // loads the values.
    if (FSessionHandle && FHandle) ReloadPublicKeyInfo();
  } else if (propID == SB_KEYPROP_PKCS11_SESSION_HANDLE) {
    const CK_ULONG_VALUE h = handle();
    const bool changed = h != FSessionHandle;
    FSessionHandle = h;
    bound(changed);
    if (FSessionHandle && FHandle) ReloadPublicKeyInfo();
  } else if (propID == SB_KEYPROP_PKCS11_PUBKEY_HANDLE) {
    const CK_ULONG_VALUE h = handle();
    const bool changed = h != FPubHandle;
    FPubHandle = h;
    bound(changed);
    // A public handle alone is enough here, since the readers fall back to it when the main object
    // shows nothing.
    if (FSessionHandle && (FHandle || FPubHandle)) ReloadPublicKeyInfo();
  } else if (propID == SB_KEYPROP_RSA_RAWKEY) {
    FRawPublicKey = GetBoolFromBuffer(value);
  } else if (propID == SB_KEYPROP_DSA_P) {
    // P, Q and G do not rebuild the blob, which carries Y alone; setting Y below does.
    FDSAP = TrimParam(value);
  } else if (propID == SB_KEYPROP_DSA_Q) {
    FDSAQ = TrimParam(value);
  } else if (propID == SB_KEYPROP_DSA_G) {
    FDSAG = TrimParam(value);
  } else if (propID == SB_KEYPROP_DSA_Y) {
    FDSAY = TrimParam(value);
    RecalculatePublicKeyBlob();
    inMemory();
  } else if (propID == SB_KEYPROP_PKCS11_ID || propID == SB_KEYPROP_ID) {
    // Fills the cache GetKeyProp looks in first, so a value set here is returned instead of the
    // token's.
    FKeyID = value;
  } else if (propID == SB_KEYPROP_PKCS11_SUBJECT || propID == SB_KEYPROP_SUBJECT) {
    FKeySubject = value;
  } else if (propID == SB_KEYPROP_EC_CURVE) {
    FCurveOID = value;
    // Curve and point may arrive in either order. Setting the curve splits a point already held by
    // the new field size.
    UpdateECDomainParameters();
  } else if (propID == SB_KEYPROP_EC_Q) {
    FECQ = value;
    UpdateECDomainParameters();
    RecalculatePublicKeyBlob();
    inMemory();
  } else if (propID == SB_KEYPROP_EC_D) {
    ReleaseArray(FECD, true);
    FECD = value;
  }
}

}  // namespace selvaro
