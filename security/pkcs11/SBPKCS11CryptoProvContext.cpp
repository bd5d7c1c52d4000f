/*
 * Runs signing, verification, encryption, decryption and hashing on a PKCS#11 token. An Init call
 * builds a context, which picks a mechanism and, for signatures over unhashed data, opens a digest
 * on the host; Update calls feed the token or gather input here, and Final calls end the operation
 * or run it as one single-part call. Around its token calls an entry point holds a seat in a
 * session, then a shared hold on the token's era, then the token lock, in that order. FActiveFinal
 * carries the state between calls: it names the function that would end the operation now open in
 * the session, and is negative when there is none. Cleanup and the relogin callback rely on it to
 * leave no operation behind in a session that is used again.
 */
#include "security/pkcs11/SBPKCS11CryptoProvContext.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "security/asn1/SBRDN.h"
#include "security/base/SBConstants.h"
#include "security/base/SBStrUtils.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBCryptoAlgorithms.h"
#include "security/crypto/SBCryptoProvManager.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBDigestInfo.h"
#include "security/crypto/SBPublicKeyMaterials.h"
#include "security/pkcs11/SBPKCS11AlgorithmConverter.h"
#include "security/pkcs11/internal/PKCS11Functions.h"
#include "security/pkcs11/internal/PKCS11Secrets.h"
#include "security/pkcs11/internal/PKCS11ObjectCalls.h"
#include "security/pkcs11/internal/PKCS11ProviderErrors.h"

namespace selvaro {

using namespace pkcs11;

namespace {

constexpr int32_t kRSA = SB_ALGORITHM_PK_RSA;
constexpr int32_t kDSA = SB_ALGORITHM_PK_DSA;

bool IsEC(int32_t algorithm) { return algorithm == SB_ALGORITHM_PK_EC || algorithm == SB_ALGORITHM_PK_ECDSA; }

// Being noreturn, it can close an if/else chain whose other branches assign the mechanism and the
// size, so the code after the chain runs with both set.
[[noreturn]] void CannotSign(int32_t algorithm) {
  Raise(SB_CRYPTOPROV_ERROR_INVALID_ALGORITHM,
        FormatErrorMessage("Certificate algorithm (%d) does not support signing", {algorithm}));
}

// A magnitude at exactly width bytes: the last width bytes, zeros in front when shorter.
ByteArray FitLeft(const ByteArray& v, size_t width) {
  // The bytes are cut or padded at the front because the values are big-endian. At width 20 a
  // 21-byte value loses its first byte, and a 19-byte value gets one zero in front.
  if (v.size() >= width) return ByteArray(v.end() - static_cast<std::ptrdiff_t>(width), v.end());
  ByteArray out(width - v.size(), 0);
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

// The DER signature of r and s (the halves of a token's DSA or ECDSA answer).
ByteArray DERSignature(const ByteArray& r, const ByteArray& s) {
  // The encoder runs twice: with a null output it reports the size, then it writes. The size is
  // clamped at zero before the cast, since a negative int32_t turned into size_t would ask for an
  // enormous buffer.
  int32_t size = 0;
  EncodeSignature(r.data(), static_cast<int32_t>(r.size()), s.data(), static_cast<int32_t>(s.size()), nullptr, size);
  ByteArray out(static_cast<size_t>(std::max(size, 0)));
  if (size <= 0 || !EncodeSignature(r.data(), static_cast<int32_t>(r.size()), s.data(), static_cast<int32_t>(s.size()),
                                    out.data(), size))
    Raise(SB_PKCS11_ERROR_OPERATION_FAILED, "Primitive operation failed");
  // The second call sets size again, so the buffer is cut to what was really written.
  out.resize(static_cast<size_t>(size));
  return out;
}

// The Update size protocol of public-key contexts: without an output buffer a size query that
// reports 1 byte and consumes nothing; otherwise the input is taken and 0 bytes are reported.
template <class Take>
void PublicKeyUpdate(void* outBuffer, int32_t& outSize, Take take) {
  // The pointer alone tells a size query from the real call. A caller must therefore pass a
  // non-null buffer to have its data taken, although nothing is written to it; an answer of 1
  // rather than 0 gives it a reason to allocate one.
  if (!outBuffer) {
    outSize = 1;
    return;
  }
  take();
  outSize = 0;
}

// The largest DER signature two values of width bytes make.
int32_t DERSignatureSize(size_t width) {
  // With the top bit set, a DER INTEGER needs an extra zero byte in front, so values of all 0xFF
  // give the longest encoding. For width 20 each INTEGER takes 2 + 21 = 23 bytes, and the sequence
  // 2 + 46 = 48; for width 32 the result is 72. Width 0 is raised to 1 so that there is a value to
  // encode.
  ByteArray top(std::max<size_t>(width, 1), 0xFF);
  return static_cast<int32_t>(DERSignature(top, top).size());
}

}  // namespace

// The table's plain signature entry for the algorithm and its hash-and-sign entry for the hash,
// each only when the slot offers its mechanism.
void GetSupportedSignatureAlgorithms(TElPKCS11CryptoProvider& provider, TElPKCS11SlotInfo* slot, int32_t algorithm,
                                     int32_t hashAlgorithm, const TElPKCS11AlgorithmInfo*& plain,
                                     const TElPKCS11AlgorithmInfo*& hashSign) {
  // Both results are pointers to rows of the shared table, so callers must not free them. Null
  // means either that the table has no such entry or that the slot lacks the mechanism; callers
  // cannot tell the two apart.
  auto& table = PKCS11AlgorithmConverter();
  auto offered = [&](int32_t index) -> const TElPKCS11AlgorithmInfo* {
    if (index < 0) return nullptr;
    const TElPKCS11AlgorithmInfo& row = table.GetAlgorithmInfo(index);
    return provider.MechanismAvailable(slot, row.Mechanism) ? &row : nullptr;
  };
  plain = offered(table.Find(algorithm, 0, SB_OPTYPE_SIGN_DETACHED, true));
  hashSign = offered(table.FindSignatureAlgorithmInfo(algorithm, hashAlgorithm));
}

namespace {

// An operation call's answer: errors other than a too small buffer end a begun operation, and so
// does success of a call that completes it.
void Continued(TElPKCS11CryptoContext& c, int32_t function, CK_RV rv);
void Ended(TElPKCS11CryptoContext& c, int32_t function, CK_RV rv);

}  // namespace

// --- The context ---

TElPKCS11CryptoContext::TElPKCS11CryptoContext(int32_t algorithm, int32_t mode, TElCustomCryptoKey* key,
                                               TSBPKCS11CryptoContextOperation operation,
                                               TElPKCS11CryptoProvider* prov, TElRelativeDistinguishedName* params)
    : TElCustomCryptoContext(prov),
      FProviderHold(prov->weak_from_this().lock()),
      FAlgorithm(algorithm),
      FKey(key),
      FOperation(operation),
      FMode(mode),
      FSessionHandle(prov->SessionHandle()) {
  // Init can raise, and an object whose constructor raises gets no destructor call. Init therefore
  // runs Cleanup itself once it has acquired the session.
  Init(params);
}

TElPKCS11CryptoContext::~TElPKCS11CryptoContext() { Cleanup(); }

// Brings the session back to a state without an open operation by making the call that would end
// it and dropping the output. True means that the session can serve another operation; false means
// that an operation may still be open in it, and GiveSession must then not offer it again.
bool TElPKCS11CryptoContext::EndActiveOperation() {
  if (FActiveFinal < 0) return true;
  const int32_t function = FActiveFinal;
  // Cleared before the attempt, so that a second call, from Cleanup after SettleSession for
  // example, does not try to end the same operation again. The result is reported through the
  // return value alone.
  FActiveFinal = -1;
  auto* p = static_cast<TElPKCS11CryptoProvider*>(FProvider);
  if (p->Closed() || !p->FModule) return false;
  // Whatever the final call gives (a signature, a last block of plain text) is thrown away.
  ByteArray sink(8192);
  auto length = static_cast<pkcs11::CK_ULONG>(sink.size());
  // Any answer but a too small buffer ends an operation (PKCS#11 v2).
  bool ended = false;
  // The token lock is taken inside the try block because taking it can raise as well as the call.
  // A module without the entry leaves ended at false.
  try {
    TElPKCS11CryptoProvider::TTokenLock lock(p);
    void* entry = p->FModule->Function(function);
    // One-part functions take input and output while the Final functions take output alone, so the
    // stored function number also decides which signature the entry is cast to.
    if (entry && (function == fiC_Sign || function == fiC_Encrypt || function == fiC_Decrypt)) {
      // A single-part operation ends by its one call, whether it works on the byte or refuses it.
      const uint8_t byte = 0;
      ended = reinterpret_cast<FnCryptOnePart>(entry)(FSessionHandle, &byte, 1, sink.data(), &length) !=
              CKR_BUFFER_TOO_SMALL;
    } else if (entry) {
      ended = reinterpret_cast<FnFinal>(entry)(FSessionHandle, sink.data(), &length) != CKR_BUFFER_TOO_SMALL;
    }
  } catch (const ERadadeRadizavoError&) {
    // The session closed meanwhile: the operation went with it.
    ended = true;
  }
  ReleaseArray(sink, true);
  return ended;
}

// Gives the key handle for an Init call made now. Without a stored handle the answer is zero, as
// for a plain digest, and OptionallyAuthenticateOperation then returns at once.
CK_ULONG_VALUE TElPKCS11CryptoContext::ActualKeyHandle() {
  // A copy the context made itself is its own; the key's handle found when the context was made
  // may be of a numbering before a login or logout since.
  if (FReleaseKeyHandle || !FActualKeyHandle) return FActualKeyHandle;
  TElPKCS11CryptoKey* key = TokenKey();
  return key ? key->Handle() : FActualKeyHandle;
}

// Keeps FActiveFinal in step with the module before raising. CKR_OK on an update leaves the
// operation open, CKR_OK on a completing call ends it, CKR_BUFFER_TOO_SMALL leaves it open in both
// cases, and other errors end it. If the state were cleared after the raise, the scope's settling
// would call into an operation that the module has already ended.
void TElPKCS11CryptoContext::CheckCall(int32_t function, CK_ULONG_VALUE rv, bool completes) {
  // Read before the block below resets it, as the choice of error message depends on it.
  const bool crossed = FEraCrossed;
  if (rv != CKR_BUFFER_TOO_SMALL && (completes || rv != CKR_OK)) {
    FActiveFinal = -1;
    FEraCrossed = false;
  }
  if (crossed && rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL)
    throw EElPKCS11Error(static_cast<int32_t>(rv),
                         "The PKCS#11 module " + GetModule()->Name() + " ended the operation: its token was logged " +
                             "out or in since the operation began (" + GetPKCS11ErrorNameByCode(rv) +
                             " in function " + GetPKCS11FunctionNameByCode(function) + "); begin it again");
  PKCS11CheckError(function, rv);
}

// Gives the context a session to work in. An operation of several parts keeps its seat between
// calls, so a later call just records the current thread as its holder; otherwise a new seat is
// taken, which may wait for another thread, and FSessionHandle moves to that session.
void TElPKCS11CryptoContext::TakeSession() {
  auto* p = static_cast<TElPKCS11CryptoProvider*>(FProvider);
  if (FSeat.Id) {
    p->FOperationSessions->Continue(FSeat);
    return;
  }
  TElPKCS11CryptoProvider::TUse use(p);
  FSeat = p->FOperationSessions->Take(*p, FMainSession, FSlotID);
  FSessionHandle = FSeat.Handle;
}

// Must run with the era held shared, as TOperationScope does it: a login or logout then cannot be
// setting FEndedByRelogin or changing the era at the same moment.
void TElPKCS11CryptoContext::BeginCall() {
  auto* p = static_cast<TElPKCS11CryptoProvider*>(FProvider);
  if (FEndedByRelogin)
    throw EElPKCS11Error(static_cast<int32_t>(CKR_OPERATION_NOT_INITIALIZED),
                         "The PKCS#11 module " + GetModule()->Name() +
                             " ended the operation: its token was logged out or in since the operation began "
                             "(the operation was ended before it); begin it again");
  const uint64_t era = p->TokenEra();
  // With no operation open the current era becomes the one that the coming operation belongs to.
  // With one open, a different era means a login or logout in between; the call still goes to the
  // module, and CheckCall uses the mark to explain a refusal.
  if (FActiveFinal < 0) FOperationEra = era;
  else if (era != FOperationEra) FEraCrossed = true;
}

// Keeps the enlistment matched to the state after the call: an operation left open between calls
// is enlisted with the token's era lock, and a finished one is taken off. Must follow
// SettleSession, which can still clear FActiveFinal.
void TElPKCS11CryptoContext::EndCall() {
  if (FActiveFinal < 0) FEraCrossed = false;
  auto* p = static_cast<TElPKCS11CryptoProvider*>(FProvider);
  std::shared_ptr<TElPKCS11ObjectEraLock> era = FActiveFinal >= 0 ? p->EraLock() : nullptr;
  // Covers both steady cases: still open under the same era lock, and neither open nor enlisted
  // (both null). In the other cases the old enlistment goes first, so the context is listed with
  // one lock at a time.
  if (era == FEnlistedWith) return;
  if (FEnlistedWith) FEnlistedWith->Delist(this);
  FEnlistedWith = std::move(era);
  // Open between its calls: a login or logout on the token ends it first (it holds the token
  // alone meanwhile, so no call of the operation runs).
  if (FEnlistedWith)
    FEnlistedWith->Enlist(this, [this] {
      // The operation may have ended before the callback gets its turn; marking the context then
      // would make BeginCall refuse it without cause. The callback captures this, which is why
      // Cleanup delists the context before it tears anything down.
      if (FActiveFinal < 0) return;
      EndActiveOperation();
      FEndedByRelogin = true;
    });
}

// Returns the seat, if there is one. The argument keep tells whether the session is free of an
// open operation; if not, an extra session is closed and the main one is put aside.
void TElPKCS11CryptoContext::GiveSession(bool keep) {
  if (!FSeat.Id) return;
  auto* p = static_cast<TElPKCS11CryptoProvider*>(FProvider);
  // The context forgets the seat before handing it back, because another thread may hold that
  // session as soon as Give has run. Later uses of FSessionHandle, such as destroying the key copy
  // in Cleanup, then go to the main session.
  const TElPKCS11OperationSessions::TSeat seat = FSeat;
  FSeat = {};
  FSessionHandle = FMainSession;
  p->FOperationSessions->Give(seat, *p, keep);
}

// Decides at the end of an entry point whether the context keeps its session. After C_DigestInit,
// for example, FActiveFinal names C_DigestFinal, so the seat stays until HashFinal; after a
// completed C_Sign it is negative and the seat goes back.
void TElPKCS11CryptoContext::SettleSession() {
  bool ended = true;
  // A one-part operation begun by an entry point ends with it, also when its call never came.
  if (FActiveFinal == fiC_Sign || FActiveFinal == fiC_Encrypt || FActiveFinal == fiC_Decrypt)
    ended = EndActiveOperation();
  if (FActiveFinal < 0) GiveSession(ended);
}

// Undoes what Init, PrepareOperation and the entry points set up, in an order that matters. It
// runs from the destructor and after a failed Init, so each step checks a flag or pointer and
// skips what was never reached.
void TElPKCS11CryptoContext::Cleanup() {
  auto* p = static_cast<TElPKCS11CryptoProvider*>(FProvider);
  // Waits while a login or logout ends the operation.
  if (FEnlistedWith) FEnlistedWith->Delist(this);
  FEnlistedWith.reset();
  // The argument is evaluated first, and has to be: ending the operation needs the seat's session
  // handle, which GiveSession replaces with the main one.
  GiveSession(EndActiveOperation());
  // Before the session is given back: an on-demand session opened again has other handles.
  if (FReleaseKeyHandle && FActualKeyHandle && !p->Closed()) {
    try {
      TElPKCS11CryptoProvider::TTokenLock lock(p);
      DestroyTokenObject(p->FModule, FSessionHandle, FActualKeyHandle);
    } catch (const ERadadeRadizavoError&) {
      // A session object goes with its session in any case.
    }
  }
  FReleaseKeyHandle = false;
  if (FSessionAcquired) p->ReleaseSession();
  FSessionAcquired = false;
  // Only a public key object derived for this context is released here; a key passed in by the
  // caller stays the caller's. FKey is emptied first, so the context has no pointer to an object
  // that is about to go.
  if (FReleaseKeyObject && FKey) {
    std::unique_ptr<TElCustomCryptoKey> owned(FKey);
    FKey = nullptr;
    p->ReleaseKey(owned);
  }
  // Still set when the operation was dropped before SignSource finished the digest.
  if (FHashContext && FHashProvider) FHashProvider->ReleaseCryptoContext(FHashContext);
  // Removes the plain pointer that the provider's list holds. ClearContexts resets the flag, and
  // the context then does not touch a list it is no longer in.
  if (FTracked) p->ForgetContext(this);
}

// The params are applied before PrepareOperation because it reads them: whether the input is a
// hash, which hash is used, and whether PSS or OAEP is asked for decide what gets prepared.
void TElPKCS11CryptoContext::Init(TElRelativeDistinguishedName* params) {
  if (IsPublicKeyAlgorithm(FAlgorithm)) FContextType = cctPKICrypto;
  else if (IsSymmetricKeyAlgorithm(FAlgorithm)) FContextType = cctSymCrypto;
  else if (IsHashAlgorithm(FAlgorithm)) FContextType = cctHash;
  else if (IsMACAlgorithm(FAlgorithm)) FContextType = cctHMAC;
  if (params)
    for (int32_t i = 0; i < params->GetCount(); ++i) SetContextProp(params->GetOIDs(i), params->GetValues(i));
  auto* p = static_cast<TElPKCS11CryptoProvider*>(FProvider);
  p->CheckDriverAvailability();
  TElPKCS11Module* m = p->FModule;
  // The mechanism record is laid out for the module's own alignment, pointer size and long size,
  // which is why it is built from the module and not as a plain struct.
  FMechanism = std::make_unique<SB_CK_MECHANISM>(m->PlatformAlignment(), m->PlatformPointerSize(),
                                                 m->PlatformLongIntSize());
  // An on-demand session is opened for the operation, under a handle of its own.
  p->AcquireSession();
  // Set after the acquiring call, so that a failure in it does not lead to a release. From here on
  // a failure must pass through Cleanup, or the session would stay acquired.
  FSessionAcquired = true;
  try {
    TElPKCS11SessionInfo* session = p->Session();
    // FMainSession remembers the provider's session; FSessionHandle moves to another one while the
    // context has a seat in an extra session and comes back to this value afterwards.
    FSessionHandle = FMainSession = session->Handle();
    FSlotID = session->Slot()->SlotID();
    PrepareOperation();
  } catch (...) {
    Cleanup();
    throw;
  }
}

TElPKCS11Module* TElPKCS11CryptoContext::GetModule() const {
  return static_cast<TElPKCS11CryptoProvider*>(FProvider)->RequireModule();
}

// Goes by FSessionHandle. PrepareOperation calls it before a seat is taken, while the handle is
// still that of the provider's main session.
TElPKCS11SessionInfo* TElPKCS11CryptoContext::GetSession() const {
  TElPKCS11SessionInfo* s = FSessionHandle ? GetModule()->GetSessionByHandle(FSessionHandle) : nullptr;
  if (!s) Raise(SB_PKCS11_ERROR_SESSION_NOT_FOUND, "PKCS#11 session not found");
  return s;
}

// Chooses mechanism, key handle and host hashing without starting an operation on the token.
// Signing or verifying a ready hash matches none of the branches: SignPKI and VerifyFinal choose
// the mechanism for it themselves.
void TElPKCS11CryptoContext::PrepareOperation() {
  auto* p = static_cast<TElPKCS11CryptoProvider*>(FProvider);
  auto& table = PKCS11AlgorithmConverter();
  TElPKCS11CryptoKey* key = TokenKey();
  if ((FOperation == ccoSignDetached || FOperation == ccoVerifyDetached) && !FInputIsHash) {
    // The token's hash-and-sign mechanisms all pad by PKCS#1 v1.5, and verification always hashes
    // here: only a PKCS#1 signature may leave the hashing to the token.
    if (FOperation == ccoSignDetached && !FUsePSS) {
      const TElPKCS11AlgorithmInfo* plain = nullptr;
      const TElPKCS11AlgorithmInfo* hashSign = nullptr;
      GetSupportedSignatureAlgorithms(*p, GetSession()->Slot(), FAlgorithm, FHashAlgorithm, plain, hashSign);
      // Hashing on the host is preferred: with both mechanisms on offer and the option off,
      // FSpecSignMechanism stays negative and C_Sign later gets the finished hash. The token
      // hashes when it has no plain mechanism or when the option forces it. The field is signed
      // because zero is itself a mechanism number and cannot stand for none.
      if (hashSign && (!plain || p->PKCS11Options().ForceUseForIndirectHashingOperations))
        FSpecSignMechanism = static_cast<int64_t>(hashSign->Mechanism);
    }
    // Hashed here as well when the token hashes: its signature is checked against the digest.
    FHashProvider = p->ReturnCryptoProviderManager().GetSuitableProvider(SB_OPTYPE_HASH, FHashAlgorithm, 0, nullptr,
                                                                         nullptr);
    FHashContext = FHashProvider->HashInit(FHashAlgorithm, nullptr);
    return;
  }
  if ((FOperation == ccoEncrypt || FOperation == ccoDecrypt) && FContextType == cctSymCrypto) {
    // Decryption looks up the encryption entry too: PKCS#11 uses one mechanism for both
    // directions, and the Init function called later sets the direction.
    int32_t index = table.Find(FAlgorithm, FMode, SB_OPTYPE_ENCRYPT, FMode == 0 || FMode == 2);
    if (index < 0) UnsupportedAlgorithm(FAlgorithm);
    const TElPKCS11AlgorithmInfo& row = table.GetAlgorithmInfo(index);
    if (key && key->IsGenericSecret()) {
      // A generic secret is copied into a key object of the cipher's own type. That copy belongs
      // to the context, so the flag makes Cleanup destroy it and makes ActualKeyHandle return it
      // without asking the key again.
      FActualKeyHandle = key->CreateRealSymmetricKeyCopy(FAlgorithm, FMode);
      FReleaseKeyHandle = true;
    } else if (key) {
      FActualKeyHandle = key->Handle();
    }
    FMechanism->mechanism = row.Mechanism;
    // For this mode the key's IV becomes the mechanism parameter, which OpenCipherContext passes
    // on at the Init call. The IV has to be set on the key before the context is made.
    if (row.Mode == 2 && FKey) FMechanismParameter = FKey->GetIV();
    return;
  }
  if ((FOperation == ccoEncrypt || FOperation == ccoDecrypt) && FContextType == cctPKICrypto) {
    // Encryption needs the public half. Given a private key, GetPublic yields a new object; given
    // a key that is already public, it yields nothing and sets isSelf, and the key is used as it
    // is.
    if (FOperation == ccoEncrypt && key) {
      bool isSelf = false;
      std::unique_ptr<TElPKCS11CryptoKey> pub = key->GetPublic(isSelf);
      if (pub) {
        // The context takes ownership and sets the flag before asking for the handle below, so
        // that a failure there still gets the object released through Cleanup. The variable key is
        // read again because it pointed to the private key.
        FKey = pub.release();
        FReleaseKeyObject = true;
        key = TokenKey();
      } else if (!isSelf) {
        Raise(SB_PKCS11_ERROR_WRONG_OBJECT_CLASS, "Object is not a private key");
      }
      FActualKeyHandle = key->Handle();
    }
    int32_t index = table.Find(FAlgorithm, FMode, SB_OPTYPE_ENCRYPT, false);
    if (index < 0) UnsupportedAlgorithm(FAlgorithm);
    // The table entry is required even when OAEP replaces its mechanism, so an algorithm missing
    // from the table is refused under both schemes.
    FMechanism->mechanism = FUseOAEP ? CK_ULONG_VALUE(CKM_RSA_PKCS_OAEP) : table.GetAlgorithmInfo(index).Mechanism;
    return;
  }
  if (FOperation == ccoHash) {
    int32_t index = table.Find(FAlgorithm, 0, SB_OPTYPE_HASH, false);
    if (index < 0) UnsupportedAlgorithm(FAlgorithm);
    FMechanism->mechanism = table.GetAlgorithmInfo(index).Mechanism;
    // Only a keyed hash over a generic secret stores a handle. For a plain digest it stays unset,
    // and C_DigestInit takes no key.
    if (FContextType == cctHMAC && key && key->IsGenericSecret()) FActualKeyHandle = key->Handle();
  }
}

int32_t TElPKCS11CryptoContext::GetAlgorithmClass() { return FProvider->GetAlgorithmClass(FAlgorithm); }
void TElPKCS11CryptoContext::SetKeySize(int32_t) {
  Raise(SB_CRYPTOPROV_ERROR_READONLY_PROPERTY, "Cannot modify read-only property");
}
int32_t TElPKCS11CryptoContext::GetBlockSize() { Raise(SB_PKCS11_ERROR_FEATURE_NOT_AVAILABLE, "Unsupported feature"); }
void TElPKCS11CryptoContext::SetBlockSize(int32_t) {
  Raise(SB_PKCS11_ERROR_FEATURE_NOT_AVAILABLE, "Unsupported feature");
}
int32_t TElPKCS11CryptoContext::GetDigestSize() { Raise(SB_PKCS11_ERROR_FEATURE_NOT_AVAILABLE, "Unsupported feature"); }
void TElPKCS11CryptoContext::SetDigestSize(int32_t) {
  Raise(SB_PKCS11_ERROR_FEATURE_NOT_AVAILABLE, "Unsupported feature");
}
void TElPKCS11CryptoContext::SetMode(int32_t) { Raise(0, "Cannot modify read-only property"); }
std::unique_ptr<TElCustomCryptoContext> TElPKCS11CryptoContext::Clone(TElRelativeDistinguishedName*) {
  Raise(SB_CRYPTOPROV_ERROR_CANNOT_CLONE_CONTEXT, "Cannot clone a context");
}

// A property that is unknown, or a salt size that was not set (negative), gives the caller's
// default. A salt size of 0 is a real setting and is returned.
ByteArray TElPKCS11CryptoContext::GetContextProp(const ByteArray& propID, const ByteArray& defaultValue) {
  if (propID == SB_CTXPROP_HASH_ALGORITHM) return GetOIDByHashAlgorithm(FHashAlgorithm);
  if (propID == SB_CTXPROP_INPUT_IS_HASH) return GetBufferFromBool(FInputIsHash);
  if (propID == SB_CTXPROP_HASH_FUNC_OID) return FHashFuncOID;
  if (propID == SB_CTXPROP_USE_ALGORITHM_PREFIX) return GetBufferFromBool(FUseAlgorithmPrefix);
  if (propID == SB_CTXPROP_ALGORITHM_SCHEME)
    return FUseOAEP ? SB_ALGSCHEME_OAEP : FUsePSS ? SB_ALGSCHEME_PSS : SB_ALGSCHEME_PKCS1;
  if (propID == SB_CTXPROP_SALT_SIZE && FSaltSize >= 0) return GetBufferFromInteger(FSaltSize);
  if (propID == SB_CTXPROP_STR_LABEL) return FStrLabel;
  return defaultValue;
}

// Meant mainly for the params applied in Init. A hash algorithm set later no longer changes the
// digest that PrepareOperation has already opened, although it does change what
// GetUsedHashFunctionOID reports. Property IDs that are not listed here are passed over silently.
void TElPKCS11CryptoContext::SetContextProp(const ByteArray& propID, const ByteArray& value) {
  if (propID == SB_CTXPROP_HASH_ALGORITHM) {
    FHashAlgorithm = GetHashAlgorithmByOID(value);
  } else if (propID == SB_CTXPROP_INPUT_IS_HASH) {
    FInputIsHash = GetBoolFromBuffer(value);
  } else if (propID == SB_CTXPROP_HASH_FUNC_OID) {
    FHashFuncOID = value;
  } else if (propID == SB_CTXPROP_USE_ALGORITHM_PREFIX) {
    FUseAlgorithmPrefix = GetBoolFromBuffer(value);
  } else if (propID == SB_CTXPROP_ALGORITHM_SCHEME) {
    // The two flags are changed together so that OAEP and PSS are never both on; with both off the
    // scheme is PKCS#1 v1.5. An unknown scheme raises and leaves the flags as they were.
    if (value == SB_ALGSCHEME_PKCS1) FUseOAEP = FUsePSS = false;
    else if (value == SB_ALGSCHEME_OAEP) FUseOAEP = true, FUsePSS = false;
    else if (value == SB_ALGSCHEME_PSS) FUsePSS = true, FUseOAEP = false;
    else Raise(SB_PKCS11_ERROR_UNSUPPORTED_PROP_VALUE, "Unsupported property value (" + HexUpper(value) + ")");
  } else if (propID == SB_CTXPROP_SALT_SIZE) {
    FSaltSize = GetIntegerPropFromBuffer(value, -1);
  } else if (propID == SB_CTXPROP_STR_LABEL) {
    FStrLabel = value;
  }
}

// An OID set explicitly goes before the one derived from the hash algorithm. It only names the
// hash inside the DigestInfo; the digest computed still follows FHashAlgorithm.
ByteArray TElPKCS11CryptoContext::GetUsedHashFunctionOID() const {
  return FHashFuncOID.empty() ? GetOIDByHashAlgorithm(FHashAlgorithm) : FHashFuncOID;
}

// Gives an upper estimate, not the exact size. A 2048-bit RSA key gives 2048 / 8 + 1 = 257, one
// more than needed; the added byte is what covers sizes that are no multiple of 8, as 1023 / 8 + 1
// = 128.
int64_t TElPKCS11CryptoContext::EstimateOutputSize(int64_t inSize) {
  const int32_t bits = GetKeySize();
  if (FContextType == cctSymCrypto) return inSize + 32;
  if (FContextType == cctHash || FContextType == cctHMAC) return std::max(GetDigestSizeBits(FAlgorithm) / 8, 1);
  if (FOperation == ccoSignDetached && FAlgorithm == kDSA) {
    TElPKCS11CryptoKey* key = TokenKey();
    return DERSignatureSize(key && key->SubprimeLength() ? static_cast<size_t>(key->SubprimeLength()) : 20);
  }
  // Allows room for r, s and their DER framing: 256 bits give (255 / 8) * 2 + 50 = 112, while the
  // longest encoding takes 72. An unknown key size falls back to 4096. SignPKI uses the same
  // formula, so the two must change together.
  if (FOperation == ccoSignDetached && IsEC(FAlgorithm)) return bits < 1 ? 4096 : ((bits - 1) / 8) * 2 + 50;
  return bits / 8 + 1;
}

// The bytes to sign or verify, made once and kept. SignFinal is typically called twice, for the
// size and for the signature, and a digest can be finished just once. The first call therefore
// closes the input: data hashed here is no longer accepted afterwards, even if that call was a
// size query.
const ByteArray& TElPKCS11CryptoContext::SignSource() {
  if (!FSignSource.empty()) return FSignSource;
  if (FInputIsHash) {
    FSignSource = FSpool;
  } else if (FHashContext) {
    FSignSource = FHashProvider->HashFinal(FHashContext.get());
    FHashProvider->ReleaseCryptoContext(FHashContext);
  }
  // PSS encodes the bare hash; DSA and ECDSA sign it as it is.
  if (FUseAlgorithmPrefix && FAlgorithm == kRSA && !FUsePSS && !FSignSource.empty())
    FSignSource = TElPKCS11CryptoProvider::AddAlgorithmPrefix(GetUsedHashFunctionOID(), FSignSource);
  return FSignSource;
}

// Loads the context's mechanism record and returns the pointer for an Init call. The record points
// into FMechanismParameter, so the parameter is kept in the context rather than in a caller's
// temporary; the pointer is good until the next call overwrites both. An empty parameter is passed
// as null with length 0.
void* TElPKCS11CryptoContext::MechanismPointer(CK_ULONG_VALUE mechanism, const ByteArray& parameter) {
  FMechanism->mechanism = mechanism;
  // OpenCipherContext passes this very member as the argument, so the assignment may be to itself,
  // which a vector allows.
  FMechanismParameter = parameter;
  FMechanism->pParameter = FMechanismParameter.empty() ? nullptr : FMechanismParameter.data();
  FMechanism->ulParameterLen = FMechanismParameter.size();
  return FMechanism->GetPointer();
}

// Collects input for operations that the token does in a single call. The pieces are joined in the
// order of the Update calls, and the Final call sees them as one block.
void TElPKCS11CryptoContext::Spool(const void* buffer, int32_t size) {
  ByteArray in = BytesOf(buffer, size);
  FSpool.insert(FSpool.end(), in.begin(), in.end());
}

void TElPKCS11CryptoContext::TakeInput(const void* buffer, int32_t size) {
  // Once SignSource has released the hash context, further data has nowhere to go and is ignored.
  // Empty pieces are skipped, as they do not change a digest.
  if (FInputIsHash) Spool(buffer, size);
  else if (FHashContext && buffer && size > 0) FHashProvider->HashUpdate(FHashContext.get(), buffer, size);
}

// --- The sessions operations run in ---

std::shared_ptr<TElPKCS11OperationSessions> NewOperationSessions() {
  return std::make_shared<TElPKCS11OperationSessions>();
}

TElPKCS11OperationSessions::TSeat TElPKCS11OperationSessions::Take(TElPKCS11CryptoProvider& provider,
                                                                   CK_ULONG_VALUE main, CK_ULONG_VALUE slotID) {
  // Finds a session without an open operation, trying in turn the provider's main one, one left
  // idle by an earlier operation, and a newly opened one. If the token refuses to open more, it
  // waits for another thread to give one back. Each seat gets a fresh serial number as its
  // identity, because a module may reuse a session handle, and a late Give must not hit the new
  // holder.
  const uint64_t self = TElPKCS11ObjectEraLock::ThisThread();
  std::unique_lock<std::mutex> lock(FLock);
  std::exception_ptr refused;
  const auto seated = [&](CK_ULONG_VALUE handle, uint64_t id) -> TSeat { return {handle, id}; };
  for (;;) {
    // Checked in each round, since the provider can be closed while this thread opens a session or
    // waits without the lock.
    if (provider.Closed()) SessionClosed();
    // A main session left with an operation that could not be ended is passed over. It is compared
    // by handle, so a main session opened anew under another handle is used again.
    if (!FMain.Id && main != FMainStuck) {
      FMain = {main, ++FSerial, self};
      return seated(main, FMain.Id);
    }
    if (!FIdle.empty()) {
      FHeld.push_back({FIdle.back(), ++FSerial, self});
      FIdle.pop_back();
      return seated(FHeld.back().Handle, FHeld.back().Id);
    }
    if (!refused) {
      // Opened outside the lock: operations that end meanwhile give their sessions back.
      lock.unlock();
      CK_ULONG handle = 0;
      TElPKCS11Module* m = provider.Module();
      // Without the read-write flag this is a read-only session, which is enough to use existing
      // keys. In PKCS#11 the login state is shared by all sessions an application has with a
      // token, so no login is needed here.
      const CK_RV rv = m->Fn<FnOpenSession>(fiC_OpenSession)(static_cast<CK_ULONG>(slotID), CKF_SERIAL_SESSION,
                                                             nullptr, nullptr, &handle);
      lock.lock();
      if (rv == CKR_OK) {
        FHeld.push_back({handle, ++FSerial, self});
        return seated(handle, FHeld.back().Id);
      }
      // The refusal is kept and not raised yet: whether it is final depends on who holds the other
      // sessions. The loop starts again first, because one may have come back while the lock was
      // open.
      try {
        PKCS11CheckError(fiC_OpenSession, rv);
      } catch (...) {
        refused = std::current_exception();
      }
      continue;
    }
    // The token opens no more sessions: wait for one that another thread's operation gives back;
    // this thread's own would never come. An operation handed on to another thread is that
    // thread's once it has continued it.
    const bool others = (FMain.Id && FMain.Holder != self) ||
                        std::any_of(FHeld.begin(), FHeld.end(), [&](const THeld& h) { return h.Holder != self; });
    // If every session in use belongs to this thread, waiting would block it forever, so the
    // token's refusal is raised instead.
    if (!others) std::rethrow_exception(refused);
    // A wakeup promises nothing, since another waiter may have been faster. The loop looks again,
    // and clearing refused allows one more attempt to open a session. Example: on a token that
    // allows a single session, thread B is refused while A has the main one; when A gives it back,
    // B wakes, finds FMain free and takes it.
    FFreed.wait(lock);
    refused = nullptr;
  }
}

// Moves the seat to the calling thread, which keeps the deadlock test in Take right when an
// operation is begun in one thread and continued in another. A seat that CloseAll has dropped
// matches nothing and is left alone.
void TElPKCS11OperationSessions::Continue(const TSeat& seat) {
  const uint64_t self = TElPKCS11ObjectEraLock::ThisThread();
  std::lock_guard<std::mutex> lock(FLock);
  if (seat.Id == FMain.Id) {
    FMain.Holder = self;
    return;
  }
  for (THeld& h : FHeld)
    if (h.Id == seat.Id) h.Holder = self;
}

// Frees the seat and wakes the waiting threads. The main session is not closed here, as it belongs
// to the provider; with keep false its handle is remembered so that Take passes it over.
void TElPKCS11OperationSessions::Give(const TSeat& seat, TElPKCS11CryptoProvider& provider, bool keep) {
  std::lock_guard<std::mutex> lock(FLock);
  if (seat.Id == FMain.Id) {
    if (!keep) FMainStuck = FMain.Handle;
    FMain = {0, 0, {}};
  } else {
    auto it = std::find_if(FHeld.begin(), FHeld.end(), [&](const THeld& h) { return h.Id == seat.Id; });
    // Closed with the provider's session meanwhile.
    if (it == FHeld.end()) return;
    const CK_ULONG_VALUE handle = it->Handle;
    FHeld.erase(it);
    TElPKCS11Module* m = provider.Module();
    // A reusable session is parked for the next Take, except in on-demand mode, where extra
    // sessions are closed at once. One with an operation still open is closed in both modes, which
    // ends that operation along with it.
    if (keep && !m->OnDemandMode()) {
      FIdle.push_back(handle);
    } else if (auto close = reinterpret_cast<FnCloseSession>(m->Function(fiC_CloseSession))) {
      close(static_cast<CK_ULONG>(handle));
    }
  }
  FFreed.notify_all();
}

// Taking the lock before notifying matters. A thread in Take that has seen the provider open holds
// this lock until it is really waiting, so the notice cannot fall into the gap between its check
// and its wait.
void TElPKCS11OperationSessions::Wake() {
  std::lock_guard<std::mutex> lock(FLock);
  FFreed.notify_all();
}

// Closes the extra sessions, including those that contexts still hold seats in, and forgets the
// main one without closing it. A context that later gives back such a seat finds no matching
// number and does no harm to a successor. With a null module only the bookkeeping is reset.
void TElPKCS11OperationSessions::CloseAll(TElPKCS11Module* module) {
  std::lock_guard<std::mutex> lock(FLock);
  auto close = module ? reinterpret_cast<FnCloseSession>(module->Function(fiC_CloseSession)) : nullptr;
  if (close) {
    for (const THeld& h : FHeld) close(static_cast<CK_ULONG>(h.Handle));
    for (CK_ULONG_VALUE h : FIdle) close(static_cast<CK_ULONG>(h));
  }
  FHeld.clear();
  FIdle.clear();
  FMain = {0, 0, {}};
  FMainStuck = 0;
  FFreed.notify_all();
}

namespace {

// An entry point's hold on the context's session: taken before the token lock, settled when the
// entry point returns or raises. The token's era lock is held shared for the entry point's call
// alone (after the session: a thread waiting for a session another thread gives back holds no
// share a logout would wait for).
class TOperationScope {
 public:
  // Takes the seat first, then the era, then checks the context. If TakeSession raises there is
  // nothing to undo; if a later step raises, the handler settles the session itself, because the
  // destructor does not run for a half-built object.
  explicit TOperationScope(TElPKCS11CryptoContext& context) : FContext(context) {
    FContext.TakeSession();
    auto* p = static_cast<TElPKCS11CryptoProvider*>(FContext.CryptoProvider());
    try {
      FEra.emplace(p->EraLock());
      FContext.BeginCall();
    } catch (...) {
      FEra.reset();
      FContext.SettleSession();
      throw;
    }
  }
  ~TOperationScope() {
    // Both steps run while FEra is still held, as members are destroyed after the destructor's
    // body. A login or logout therefore cannot slip in between the token call and the enlistment
    // that would let it end the operation. Callers declare the scope before their TTokenLock, so
    // the token lock is released before this runs.
    FContext.SettleSession();
    FContext.EndCall();
  }
  TOperationScope(const TOperationScope&) = delete;
  TOperationScope& operator=(const TOperationScope&) = delete;

 private:
  TElPKCS11CryptoContext& FContext;
  // Optional so that it can be taken after the session, and dropped by hand when the constructor
  // fails.
  std::optional<TElPKCS11SharedEraHold> FEra;
};

}  // namespace

// --- Provider helpers ---

void TElPKCS11CryptoProvider::ListContext(TElPKCS11CryptoContext* context) {
  // Contexts are listed only when the option to store keys is on. The list holds plain pointers
  // and owns nothing; FTracked makes Cleanup remove the entry before the context goes away.
  if (!Options().StoreKeys()) return;
  TElWriteLock lock(FLock);
  FContexts.push_back(context);
  context->FTracked = true;
}

void TElPKCS11CryptoProvider::ForgetContext(TElPKCS11CryptoContext* context) {
  TElWriteLock lock(FLock);
  FContexts.erase(std::remove(FContexts.begin(), FContexts.end(), context), FContexts.end());
  context->FTracked = false;
}

// Empties the list without destroying the contexts, which belong to their callers. Clearing
// FTracked keeps them from asking to be removed later.
void TElPKCS11CryptoProvider::ClearContexts() {
  TElWriteLock lock(FLock);
  for (TElPKCS11CryptoContext* c : FContexts) c->FTracked = false;
  FContexts.clear();
}

int32_t TElPKCS11CryptoProvider::ContextCount() {
  TElReadLock lock(FLock);
  return static_cast<int32_t>(FContexts.size());
}

// Accepts only a context made by this very provider, as its session and key handles mean something
// only there. A null pointer fails the cast and is refused in the same way.
TElPKCS11CryptoContext& TElPKCS11CryptoProvider::OwnContext(TElCustomCryptoContext* context) {
  auto* c = dynamic_cast<TElPKCS11CryptoContext*>(context);
  if (!c || c->CryptoProvider() != this) InvalidContext();
  return *c;
}

namespace {

void Continued(TElPKCS11CryptoContext& c, int32_t function, CK_RV rv) { c.CheckCall(function, rv, false); }
void Ended(TElPKCS11CryptoContext& c, int32_t function, CK_RV rv) { c.CheckCall(function, rv, true); }

}  // namespace

// Wraps the hash in the DER DigestInfo that PKCS#1 v1.5 signatures cover. For SHA-256 that is a
// 19-byte prefix and the 32-byte hash, 51 bytes together.
ByteArray TElPKCS11CryptoProvider::AddAlgorithmPrefix(const ByteArray& hashOID, const ByteArray& hash) {
  return EncodeDigestInfo(hashOID, hash);
}

// PKCS#11 wants the context-specific login after the Init call and before the call that uses the
// key, so callers place this between the two. It does nothing without a PIN or key handle, or for
// a key that does not ask for a login at each use.
void TElPKCS11CryptoProvider::OptionallyAuthenticateOperation(CK_ULONG_VALUE keyHandle, CK_ULONG_VALUE session) {
  const UString& pin = PKCS11Options().OperationPIN;
  if (pin.empty() || !keyHandle || !FModule || FClosed) return;
  TElPKCS11SessionInfo* s = FModule->GetSessionByHandle(FSessionHandle);
  if (!s) return;
  // The login is the operation's: in the session it runs in.
  if (!session) session = s->Handle();
  // Callers already hold the token lock when they get here, so TTokenLock has to allow the same
  // thread to take it again.
  TTokenLock lock(this);
  if (!TElPKCS11Utils::GetBooleanAttribute(FModule, session, keyHandle, CKA_ALWAYS_AUTHENTICATE, false)) return;
  TPinBytes pinBytes(pin);
  CK_RV rv = FModule->Fn<FnLogin>(fiC_Login)(session, CKU_CONTEXT_SPECIFIC, pinBytes.Data(), pinBytes.Size());
  // An answer that no operation is open is let through, leaving it to the operation's own call to
  // report the state. Other errors are raised, and the caller's scope or Cleanup then ends the
  // operation that was begun.
  if (rv != CKR_OK && rv != CKR_OPERATION_NOT_INITIALIZED) PKCS11CheckError(fiC_Login, rv);
}

// Starts the signature at SignInit when the token does the hashing, since C_SignUpdate needs an
// open operation. Returns false when the host hashes; the token is then first used in SignFinal.
bool TElPKCS11CryptoProvider::InitSigningForImplicitHashing(TElPKCS11CryptoContext& c) {
  if (c.FSpecSignMechanism < 0) return false;
  TElPKCS11CryptoKey* key = c.TokenKey();
  TOperationScope scope(c);
  TTokenLock lock(this);
  const CK_ULONG_VALUE handle = key->PrivateKeyHandle();
  void* mech = c.MechanismPointer(static_cast<CK_ULONG_VALUE>(c.FSpecSignMechanism), {});
  PKCS11CheckError(fiC_SignInit, FModule->Fn<FnCryptInit>(fiC_SignInit)(c.FSessionHandle, mech, handle));
  // Recorded directly after the successful Init call and before the login, which can raise:
  // without it the open operation would be unknown to the cleanup. As it names a Final function,
  // the scope leaves the seat with the context for the updates to come.
  c.FActiveFinal = fiC_SignFinal;
  OptionallyAuthenticateOperation(handle, c.FSessionHandle);
  return true;
}

std::unique_ptr<TElCustomCryptoContext> TElPKCS11CryptoProvider::OpenContext(int32_t algorithm, int32_t mode,
                                                                           TElCustomCryptoKey* key,
                                                                           int32_t operation,
                                                                           TElRelativeDistinguishedName* params) {
  TUse use(this);
  auto context = std::make_unique<TElPKCS11CryptoContext>(algorithm, mode, key,
                                                          static_cast<TSBPKCS11CryptoContextOperation>(operation),
                                                          this, params);
  // Listed after construction, so a context whose constructor raised never gets into the list.
  ListContext(context.get());
  return context;
}

// --- Signing ---

std::unique_ptr<TElCustomCryptoContext> TElPKCS11CryptoProvider::SignInit(int32_t algorithm, TElCustomCryptoKey* key,
                                                                          bool detached,
                                                                          TElRelativeDistinguishedName* params,
                                                                          const TSBProgressFunc&, void*) {
  // Normalised first, because both the support check and the context compare the algorithm with
  // fixed constants.
  algorithm = NormalizeAlgorithmConstant(algorithm);
  if (!IsOperationSupported(SB_OPTYPE_SIGN_DETACHED, algorithm, 0, key, params)) UnsupportedOperation();
  if (!detached) FeatureNotAvailable();
  // Later steps use the token key's private handle without testing for null, so a key of another
  // kind has to be stopped here.
  if (!dynamic_cast<TElPKCS11CryptoKey*>(key)) Raise(SB_CRYPTOPROV_ERROR_INVALID_KEY_MATERIAL, "Invalid key material");
  std::unique_ptr<TElCustomCryptoContext> context = OpenContext(algorithm, 0, key, ccoSignDetached, params);
  // If this raises, the unique_ptr destroys the context, and Cleanup ends whatever was begun and
  // gives the session back.
  InitSigningForImplicitHashing(OwnContext(context.get()));
  return context;
}

std::unique_ptr<TElCustomCryptoContext> TElPKCS11CryptoProvider::SignInit(const ByteArray& algOID, const ByteArray&,
                                                                          TElCustomCryptoKey* key, bool detached,
                                                                          TElRelativeDistinguishedName* params,
                                                                          const TSBProgressFunc& f, void* d) {
  return SignInit(GetAlgorithmByOID(algOID), key, detached, params, f, d);
}

void TElPKCS11CryptoProvider::SignUpdate(TElCustomCryptoContext* context, const void* inBuffer, int32_t inSize,
                                         void* outBuffer, int32_t& outSize, TElRelativeDistinguishedName*,
                                         const TSBProgressFunc&, void*) {
  TUse use(this);
  TElPKCS11CryptoContext& c = OwnContext(context);
  if (c.FContextType != cctPKICrypto) return;
  // A size query leaves the data untaken, so the caller repeats it with a buffer. When the token
  // hashes, the same bytes go both to the host's digest and to the token, as the later check of
  // the signature needs the digest here.
  PublicKeyUpdate(outBuffer, outSize, [&] {
    if (!inBuffer || inSize <= 0) return;
    c.TakeInput(inBuffer, inSize);
    if (!c.FInputIsHash && c.FSpecSignMechanism >= 0) {
      TOperationScope scope(c);
      TTokenLock lock(this);
      Continued(c, fiC_SignUpdate, FModule->Fn<FnUpdate>(fiC_SignUpdate)(c.FSessionHandle,
                                                                         static_cast<const uint8_t*>(inBuffer),
                                                                         static_cast<CK_ULONG>(inSize)));
    }
  });
}

void TElPKCS11CryptoProvider::SignFinal(TElCustomCryptoContext* context, void* buffer, int32_t& size,
                                        TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  TUse use(this);
  TElPKCS11CryptoContext& c = OwnContext(context);
  if (c.FContextType != cctPKICrypto) return;
  // On the first call this finishes the digest. The reference is to the copy cached in the
  // context, so a size query followed by the real call signs the same bytes.
  const ByteArray& source = c.SignSource();
  int32_t needed = 0;
  // With a null buffer SignPKI only computes the room needed and starts nothing on the token. A
  // caller may thus ask for the size and then abandon the context without leaving a signature half
  // made.
  SignPKI(c, source, nullptr, needed);
  if (!buffer) {
    size = needed > 0 ? needed : 1;
    return;
  }
  if (size < needed) BufferTooSmall();
  if (!SignPKI(c, source, buffer, size)) Raise(SB_PKCS11_ERROR_OPERATION_FAILED, "Signing failed");
}

namespace {

// The lengths a signature of the context's key has. orderBytes: the length of r and of s (0 when
// not known).
std::string SignatureLengths(TElPKCS11CryptoContext& c, size_t orderBytes) {
  // Builds text for error messages only. The byte count rounds up: 2048 bits give 256 bytes, 1023
  // bits give 128.
  const int32_t bits = c.GetKeySize();
  if (c.GetAlgorithm() == kRSA)
    return bits < 1 ? "an RSA key of unknown size cannot tell its signature's length"
                    : "a " + std::to_string(bits) + "-bit RSA key's signature has 1 to " +
                          std::to_string((bits + 7) / 8) + " bytes";
  const std::string kind = c.GetAlgorithm() == kDSA ? "a DSA" : "an ECDSA";
  return orderBytes ? kind + " signature with this key has " + std::to_string(2 * orderBytes) + " bytes (r and s of " +
                          std::to_string(orderBytes) + " each)"
                    : kind + " signature is r and s of one length side by side";
}

// Whose signature the context makes, as the length errors name it.
std::string SignatureOwner(TElPKCS11CryptoContext& c) {
  TElPKCS11CryptoKey* key = c.TokenKey();
  return key ? key->VerificationKey().Owner : std::string("a key that is not a token key");
}

// An answer of a length no signature of the key has, or of no length at all
// (CK_UNAVAILABLE_INFORMATION), refused with the module, the call and whose signature it was to be.
[[noreturn]] void WrongSignatureLength(TElPKCS11CryptoContext& c, int32_t function, CK_ULONG length,
                                       size_t orderBytes) {
  const std::string module = "The PKCS#11 module " + c.GetModule()->Name();
  const std::string call = " in function " + GetPKCS11FunctionNameByCode(function) + " for " + SignatureOwner(c) +
                           ", where " + SignatureLengths(c, orderBytes);
  // Tested apart because the constant is the largest CK_ULONG; printed as a length it would be a
  // meaningless huge number.
  if (length == static_cast<CK_ULONG>(CK_UNAVAILABLE_INFORMATION_VALUE))
    Raise(SB_PKCS11_ERROR_OPERATION_FAILED,
          module + " gave no length (CK_UNAVAILABLE_INFORMATION) for the signature" + call);
  Raise(SB_PKCS11_ERROR_OPERATION_FAILED, module + " answered a " + std::to_string(length) + "-byte signature" + call);
}

// A signature call answered CKR_BUFFER_TOO_SMALL though it was given room for any signature of
// the key: the module's error, named as the length errors are.
void CheckSignatureRoom(TElPKCS11CryptoContext& c, int32_t function, CK_RV rv, size_t room, size_t orderBytes) {
  // Has to come before Ended, which would raise the general error for the same answer. CheckCall
  // is not reached then, so FActiveFinal stays set and the operation still open in the module is
  // ended when the scope or the context is wound up.
  if (rv != CKR_BUFFER_TOO_SMALL) return;
  throw EElPKCS11Error(static_cast<int32_t>(rv),
                       "The PKCS#11 module " + c.GetModule()->Name() + " answered CKR_BUFFER_TOO_SMALL in function " +
                           GetPKCS11FunctionNameByCode(function) + " for " + SignatureOwner(c) + ", given room for " +
                           std::to_string(room) + " bytes, where " + SignatureLengths(c, orderBytes));
}

}  // namespace

bool TElPKCS11CryptoProvider::SignPKI(TElPKCS11CryptoContext& c, const ByteArray& input, void* outBuffer,
                                      int32_t& outSize) {
  // Returns false with the size in outSize when there is no buffer or too little room, and true
  // once the signature is written. In between it runs the token call, checks the length, converts
  // the answer to the caller's form and has the signature checked.
  CheckDriverAvailability();
  if (c.FUsePSS) return SignPKIPSS(c, input, outBuffer, outSize);
  TElPKCS11CryptoKey* key = c.TokenKey();
  const int32_t bits = c.GetKeySize();
  // A DSA key that does not tell its subprime length is taken to have a 160-bit one, that is 20
  // bytes. The length checks below do not rely on this guess: orderBytes stays 0 in that case.
  const size_t qLength = key && key->SubprimeLength() ? static_cast<size_t>(key->SubprimeLength()) : 20;
  CK_ULONG_VALUE mechanism = 0;
  int32_t needed = 0;
  if (c.FAlgorithm == kRSA) {
    mechanism = CKM_RSA_PKCS;
    // One byte above the length for sizes divisible by 8: a 2048-bit key gives 257, so an overlong
    // answer can still be recognised below.
    needed = bits / 8 + 1;
  } else if (c.FAlgorithm == kDSA) {
    mechanism = CKM_DSA;
    needed = DERSignatureSize(qLength);
  } else if (IsEC(c.FAlgorithm)) {
    mechanism = CKM_ECDSA;
    needed = bits < 1 ? 4096 : ((bits - 1) / 8) * 2 + 50;
  } else {
    CannotSign(c.FAlgorithm);
  }
  if (!outBuffer || outSize < needed) {
    outSize = needed;
    return false;
  }
  // Sized for the DER form, which is longer than the raw r and s that the token returns: for a
  // 256-bit curve there is room for 112 bytes and the answer has 64.
  ByteArray answer(static_cast<size_t>(needed));
  auto length = static_cast<CK_ULONG>(answer.size());
  const int32_t function = c.FSpecSignMechanism < 0 ? fiC_Sign : fiC_SignFinal;
  // Half the length of a raw DSA or ECDSA signature, 66 for a 521-bit curve. Zero means not known,
  // and then just an even length is required. RSA ignores the value.
  const size_t orderBytes = c.FAlgorithm == kDSA ? (key && key->SubprimeLength() ? qLength : 0)
                                                 : static_cast<size_t>(bits < 1 ? 0 : (bits + 7) / 8);
  // Held over the check of the signature as well, which runs in the same session.
  TOperationScope scope(c);
  {
    TTokenLock lock(this);
    CK_RV rv = CKR_OK;
    if (c.FSpecSignMechanism < 0) {
      const CK_ULONG_VALUE handle = key->PrivateKeyHandle();
      void* mech = c.MechanismPointer(mechanism, {});
      PKCS11CheckError(fiC_SignInit, FModule->Fn<FnCryptInit>(fiC_SignInit)(c.FSessionHandle, mech, handle));
      // Set before the login and the C_Sign call, so that a raise in between makes the scope end
      // the operation. Ended clears it again after a normal answer.
      c.FActiveFinal = fiC_Sign;
      OptionallyAuthenticateOperation(handle, c.FSessionHandle);
      rv = FModule->Fn<FnCryptOnePart>(fiC_Sign)(c.FSessionHandle, input.data(), input.size(), answer.data(), &length);
      // Comes before the general checks so that a missing PIN is named as the cause; Ended would
      // report just that the user is not logged in.
      ExplainMissingOperationPIN(c, fiC_Sign, rv, handle);
    } else {
      // The data went to the token in the C_SignUpdate calls, so only the signature is fetched
      // here. The input argument then serves solely for the check further down.
      rv = FModule->Fn<FnFinal>(fiC_SignFinal)(c.FSessionHandle, answer.data(), &length);
    }
    CheckSignatureRoom(c, function, rv, answer.size(), orderBytes);
    Ended(c, function, rv);
  }
  // The module's length is input: more than the buffer it was given, or a shape no signature of
  // this key has, is a failed signature rather than bytes passed on.
  if (length == 0 || length > answer.size()) WrongSignatureLength(c, function, length, orderBytes);
  answer.resize(length);
  // Two forms are kept: answer stays as the token gave it for CheckSignature, and out becomes what
  // the caller receives.
  ByteArray out = answer;
  if (c.FAlgorithm == kRSA) {
    // A token that drops leading zero octets: the signature is the modulus' length (RFC 8017).
    const auto modulusBytes = static_cast<size_t>((bits + 7) / 8);
    if (bits < 1 || answer.size() > modulusBytes) WrongSignatureLength(c, function, length, orderBytes);
    // For a 2048-bit key a 255-byte answer gets one zero in front and becomes 256 bytes. The test
    // above also keeps the subtraction from going below zero.
    out.insert(out.begin(), modulusBytes - answer.size(), 0);
  } else {
    // r and s side by side, each as long as the group order.
    if (answer.size() % 2 != 0 || (orderBytes && answer.size() != 2 * orderBytes))
      WrongSignatureLength(c, function, length, orderBytes);
    const auto half = static_cast<std::ptrdiff_t>(answer.size() / 2);
    out = DERSignature(ByteArray(answer.begin(), answer.begin() + half), ByteArray(answer.begin() + half, answer.end()));
  }
  if (out.size() > static_cast<size_t>(outSize)) BufferTooSmall();
  // A token that hashes signs the DigestInfo of its hash, whatever the context asked for the prefix.
  const bool tokenHashed = c.FSpecSignMechanism >= 0 && c.FAlgorithm == kRSA && !c.FUseAlgorithmPrefix;
  // Done before the copy, so if it raises the caller's buffer has not been touched. When the token
  // hashed and no prefix was asked for, input is the bare hash, and the DigestInfo is added here
  // to match what was signed.
  CheckSignature(c, tokenHashed ? AddAlgorithmPrefix(c.GetUsedHashFunctionOID(), input) : input, answer, out);
  std::memcpy(outBuffer, out.data(), out.size());
  outSize = static_cast<int32_t>(out.size());
  return true;
}

namespace {

// The PSS or OAEP parameter record for the context's hash, MGF1 with the same hash: a hash
// whose table row names no digest mechanism or MGF1 variant is unsupported.
template <class Record>
Record HashParams(TElPKCS11Module* m, int32_t hash) {
  // The table row supplies both the hash mechanism and the MGF1 variant. The record is then built
  // with the module's own struct layout, because the module reads it as raw memory.
  const TElCryptoAlgorithmInfo* info = HashAlgorithmInfo(hash);
  if (info == nullptr || info->Kind != TSBAlgorithmKind::Hash || !info->P11Mechanism || !info->P11MGF)
    UnsupportedAlgorithm(hash);
  Record r(m->PlatformAlignment(), m->PlatformPointerSize(), m->PlatformLongIntSize());
  r.hashAlg = info->P11Mechanism;
  r.mgf = info->P11MGF;
  return r;
}

// CK_RSA_PKCS_PSS_PARAMS: the salt as long as the hash unless the context names another length.
ByteArray PSSParameter(TElPKCS11Module* m, const TElPKCS11CryptoContext& c) {
  auto params = HashParams<SB_CK_RSA_PKCS_PSS_PARAMS>(m, c.GetUsedHashFunction());
  // A salt length of 0 counts as named, which is why negative stands for unset. With SHA-256 and
  // nothing set, the salt is 256 / 8 = 32 bytes.
  params.sLen = c.SaltSize() >= 0 ? static_cast<CK_ULONG_VALUE>(c.SaltSize())
                                  : static_cast<CK_ULONG_VALUE>(GetDigestSizeBits(c.GetUsedHashFunction()) / 8);
  return params.Serialize();
}

// CK_RSA_PKCS_OAEP_PARAMS pointing at the label, which must live as long as the image is used.
ByteArray OAEPParameter(TElPKCS11Module* m, int32_t hash, ByteArray& label) {
  // The label is taken by reference because the serialized record contains a pointer to its bytes.
  // Both callers pass the context's own label, which outlives the token call. An empty label is
  // given as null with length 0.
  auto oaep = HashParams<SB_CK_RSA_PKCS_OAEP_PARAMS>(m, hash);
  oaep.source = CKZ_DATA_SPECIFIED;
  oaep.pSourceData = label.empty() ? nullptr : label.data();
  oaep.ulSourceDataLen = label.size();
  return oaep.Serialize();
}

}  // namespace

// The token's own PSS mechanism over the hash: a token key never shows its private value, so the
// padding cannot be made on the host.
bool TElPKCS11CryptoProvider::SignPKIPSS(TElPKCS11CryptoContext& c, const ByteArray& input, void* outBuffer,
                                         int32_t& outSize) {
  // Follows the same protocol as SignPKI: false and the size without enough room, true when the
  // signature is written. The mechanism needs RSA, so other algorithms are refused even for a size
  // query.
  if (c.FAlgorithm != kRSA) CannotSign(c.FAlgorithm);
  const int32_t needed = c.GetKeySize() / 8 + 1;
  if (!outBuffer || outSize < needed) {
    outSize = needed;
    return false;
  }
  TElPKCS11CryptoKey* key = c.TokenKey();
  ByteArray answer(static_cast<size_t>(needed));
  auto length = static_cast<CK_ULONG>(answer.size());
  TOperationScope scope(c);
  TTokenLock lock(this);
  const CK_ULONG_VALUE handle = key->PrivateKeyHandle();
  // The hash goes to the token bare, since SignSource leaves out the DigestInfo for PSS; the
  // parameter tells the token which hash it was and how long the salt is.
  void* mech = c.MechanismPointer(CKM_RSA_PKCS_PSS, PSSParameter(FModule, c));
  PKCS11CheckError(fiC_SignInit, FModule->Fn<FnCryptInit>(fiC_SignInit)(c.FSessionHandle, mech, handle));
  c.FActiveFinal = fiC_Sign;
  OptionallyAuthenticateOperation(handle, c.FSessionHandle);
  const CK_RV rv = FModule->Fn<FnCryptOnePart>(fiC_Sign)(c.FSessionHandle, input.data(), input.size(), answer.data(),
                                                        &length);
  ExplainMissingOperationPIN(c, fiC_Sign, rv, handle);
  CheckSignatureRoom(c, fiC_Sign, rv, answer.size(), 0);
  Ended(c, fiC_Sign, rv);
  // The buffer can be one byte longer than the modulus, so the answer is compared with both. A
  // shorter one is padded below as in SignPKI: 255 bytes for a 2048-bit key become 256.
  const auto modulusBytes = static_cast<size_t>((c.GetKeySize() + 7) / 8);
  if (length == 0 || length > answer.size() || length > modulusBytes) WrongSignatureLength(c, fiC_Sign, length, 0);
  answer.resize(length);
  answer.insert(answer.begin(), modulusBytes - answer.size(), 0);
  CheckSignature(c, input, answer, answer);
  std::memcpy(outBuffer, answer.data(), answer.size());
  outSize = static_cast<int32_t>(answer.size());
  return true;
}

// --- Verification ---

std::unique_ptr<TElCustomCryptoContext> TElPKCS11CryptoProvider::VerifyInit(int32_t algorithm, TElCustomCryptoKey* key,
                                                                            const void* sigBuffer, int32_t sigSize,
                                                                            TElRelativeDistinguishedName* params,
                                                                            const TSBProgressFunc&, void*) {
  algorithm = NormalizeAlgorithmConstant(algorithm);
  if (!IsOperationSupported(SB_OPTYPE_VERIFY_DETACHED, algorithm, 0, key, params)) UnsupportedOperation();
  auto* tokenKey = dynamic_cast<TElPKCS11CryptoKey*>(key);
  if (!tokenKey) Raise(SB_CRYPTOPROV_ERROR_INVALID_KEY_MATERIAL, "Invalid key material");
  bool isSelf = false;
  // Verification needs a public key. If a separate public object is derived from the given key it
  // is used and later released by the context; otherwise the given key itself is used and stays
  // the caller's.
  std::unique_ptr<TElPKCS11CryptoKey> derived = tokenKey->GetPublic(isSelf);
  TElCustomCryptoKey* used = derived ? derived.get() : key;
  // A failure here reaches the caller: a verification that could not start has no verdict.
  auto context = std::make_unique<TElPKCS11CryptoContext>(algorithm, 0, used, ccoVerifyDetached, this, params);
  // Ownership moves only now that the constructor has succeeded. Had it raised, derived would
  // still own the key and free it; releasing it earlier would have lost it.
  if (derived) {
    derived.release();
    context->FReleaseKeyObject = true;
  }
  // The signature is kept as a copy, because it is needed again only in VerifyFinal, when the
  // caller's buffer may be gone.
  context->FSignature = BytesOf(sigBuffer, sigSize);
  ListContext(context.get());
  return context;
}

std::unique_ptr<TElCustomCryptoContext> TElPKCS11CryptoProvider::VerifyInit(const ByteArray& algOID, const ByteArray&,
                                                                            TElCustomCryptoKey* key,
                                                                            const void* sigBuffer, int32_t sigSize,
                                                                            TElRelativeDistinguishedName* params,
                                                                            const TSBProgressFunc& f, void* d) {
  return VerifyInit(GetAlgorithmByOID(algOID), key, sigBuffer, sigSize, params, f, d);
}

void TElPKCS11CryptoProvider::VerifyUpdate(TElCustomCryptoContext* context, const void* inBuffer, int32_t inSize,
                                           void* outBuffer, int32_t& outSize, TElRelativeDistinguishedName*,
                                           const TSBProgressFunc&, void*) {
  TUse use(this);
  TElPKCS11CryptoContext& c = OwnContext(context);
  if (c.FContextType != cctPKICrypto) return;
  // A ready hash is gathered as it comes, other data goes to the host's digest. The token takes no
  // part before VerifyFinal.
  PublicKeyUpdate(outBuffer, outSize, [&] { c.TakeInput(inBuffer, inSize); });
}

int32_t TElPKCS11CryptoProvider::VerifyFinal(TElCustomCryptoContext* context, void*, int32_t& size,
                                             TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  TUse use(this);
  TElPKCS11CryptoContext& c = OwnContext(context);
  if (c.FContextType != cctPKICrypto) InvalidContext();
  size = 0;
  // The verdict is kept and repeated for further calls, so the token is asked once per context.
  if (c.FOperationDone) return c.FOperationResult;
  CheckDriverAvailability();
  const ByteArray& source = c.SignSource();
  TElPKCS11CryptoKey* key = c.TokenKey();
  const int32_t bits = c.GetKeySize();
  ByteArray signature = c.FSignature;
  CK_ULONG_VALUE mechanism = CKM_RSA_PKCS;
  ByteArray parameter;
  // Splits the DER signature into r and s: the first call reports the sizes, the second fills the
  // buffers. A signature that cannot be split raises and gives no verdict.
  auto rs = [&](ByteArray& r, ByteArray& s) {
    int32_t rSize = 0, sSize = 0;
    const auto sigSize = static_cast<int32_t>(signature.size());
    DecodeSignature(signature.data(), sigSize, nullptr, rSize, nullptr, sSize);
    r.resize(static_cast<size_t>(std::max(rSize, 0)));
    s.resize(static_cast<size_t>(std::max(sSize, 0)));
    if (rSize <= 0 || sSize <= 0 || !DecodeSignature(signature.data(), sigSize, r.data(), rSize, s.data(), sSize))
      Raise(SB_PKCS11_ERROR_BAD_SIGNATURE_FORMAT, "Bad signature formatting");
  };
  if (c.FAlgorithm == kRSA) {
    if (c.FUsePSS) {
      mechanism = CKM_RSA_PKCS_PSS;
      parameter = PSSParameter(FModule, c);
    }
  } else if (c.FAlgorithm == kDSA) {
    ByteArray r, s;
    rs(r, s);
    // Each value at the subprime's length (20 bytes for a 160-bit q, 28 or 32 for the larger ones).
    const size_t width = key && key->SubprimeLength() ? static_cast<size_t>(key->SubprimeLength()) : 20;
    // The token expects r and s side by side at equal, fixed lengths, whereas DER stores each as
    // short as it goes. With a 20-byte q, an r of 19 bytes gets one zero in front, so that s
    // begins at offset 20.
    signature = FitLeft(r, width);
    ByteArray sw = FitLeft(s, width);
    signature.insert(signature.end(), sw.begin(), sw.end());
    mechanism = CKM_DSA;
  } else if (IsEC(c.FAlgorithm)) {
    ByteArray r, s;
    rs(r, s);
    // Without a known key size there is no width to fit to, and the two values are joined as they
    // were decoded. For a 521-bit curve the width is (521 + 7) / 8 = 66.
    if (bits >= 1) {
      const auto width = static_cast<size_t>((bits + 7) / 8);
      r = FitLeft(r, width);
      s = FitLeft(s, width);
    }
    signature = r;
    signature.insert(signature.end(), s.begin(), s.end());
    mechanism = CKM_ECDSA;
  } else {
    CannotSign(c.FAlgorithm);
  }
  CK_RV rv = CKR_OK;
  {
    TOperationScope scope(c);
    TTokenLock lock(this);
    void* mech = c.MechanismPointer(mechanism, parameter);
    // FActiveFinal is not set for verification: C_Verify follows at once and ends the operation
    // whatever it answers, so nothing stays open for the scope to end.
    rv = FModule->Fn<FnCryptInit>(fiC_VerifyInit)(c.FSessionHandle, mech, key->Handle());
    PKCS11CheckError(fiC_VerifyInit, rv);
    // The answer is not passed to Ended, because a signature that does not match is a result here
    // and not an error to raise.
    rv = FModule->Fn<FnVerify>(fiC_Verify)(c.FSessionHandle, source.data(), source.size(), signature.data(),
                                           signature.size());
  }
  if (rv == CKR_SIGNATURE_LEN_RANGE) Raise(SB_PKCS11_ERROR_SIGNATURE_TOO_LONG, "Signature value is too long");
  // Reached for each answer but the length error, which raises above and leaves no stored verdict.
  // A mismatch gives the invalid-signature result, and other module errors become a general
  // failure instead of an exception.
  c.FOperationDone = true;
  c.FOperationResult = rv == CKR_OK ? SB_VERIFY_SUCCESS : rv == CKR_SIGNATURE_INVALID ? SB_VERIFY_INVALID_SIGNATURE
                                                                                       : SB_VERIFY_FAILURE;
  return c.FOperationResult;
}

// --- Encryption and decryption ---

// A symmetric cipher runs in parts from its Init on; a public-key one is a single call, which its
// Final call begins and ends.
std::unique_ptr<TElCustomCryptoContext> TElPKCS11CryptoProvider::OpenCipherContext(bool encrypt, int32_t algorithm,
                                                                                 int32_t mode, TElCustomCryptoKey* key,
                                                                                 TElRelativeDistinguishedName* params) {
  algorithm = NormalizeAlgorithmConstant(algorithm);
  if (!IsOperationSupported(encrypt ? SB_OPTYPE_ENCRYPT : SB_OPTYPE_DECRYPT, algorithm, mode, key, params))
    UnsupportedOperation();
  std::unique_ptr<TElCustomCryptoContext> context =
      OpenContext(algorithm, mode, key, encrypt ? ccoEncrypt : ccoDecrypt, params);
  TElPKCS11CryptoContext& c = OwnContext(context.get());
  // A public-key context is returned without touching the token; its Update calls just gather
  // input.
  if (c.FContextType != cctSymCrypto) return context;
  const int32_t init = encrypt ? fiC_EncryptInit : fiC_DecryptInit;
  // Declared after context and before the lock, so on leaving, the lock goes first, then the scope
  // settles, and the context is destroyed last if something raised. On success the scope still
  // refers to a living object, since returning moves the pointer and not the context.
  TOperationScope scope(c);
  TTokenLock lock(this);
  // The mechanism and any IV were stored by PrepareOperation; this call only puts them into the
  // form the module reads.
  void* mech = c.MechanismPointer(c.FMechanism->mechanism, c.FMechanismParameter);
  PKCS11CheckError(init, FModule->Fn<FnCryptInit>(init)(c.FSessionHandle, mech, c.ActualKeyHandle()));
  // Marks the cipher as open across calls, so the context keeps its session until the Final call
  // or Cleanup. The two directions have different Final functions, and ending the operation with
  // the wrong one would leave it open.
  c.FActiveFinal = encrypt ? fiC_EncryptFinal : fiC_DecryptFinal;
  return context;
}

std::unique_ptr<TElCustomCryptoContext> TElPKCS11CryptoProvider::EncryptInit(int32_t algorithm, int32_t mode,
                                                                             TElCustomCryptoKey* key,
                                                                             TElRelativeDistinguishedName* params,
                                                                             const TSBProgressFunc&, void*) {
  return OpenCipherContext(true, algorithm, mode, key, params);
}

std::unique_ptr<TElCustomCryptoContext> TElPKCS11CryptoProvider::EncryptInit(const ByteArray& algOID,
                                                                             const ByteArray&, int32_t mode,
                                                                             TElCustomCryptoKey* key,
                                                                             TElRelativeDistinguishedName* params,
                                                                             const TSBProgressFunc& f, void* d) {
  return EncryptInit(GetAlgorithmByOID(algOID), mode, key, params, f, d);
}

std::unique_ptr<TElCustomCryptoContext> TElPKCS11CryptoProvider::DecryptInit(int32_t algorithm, int32_t mode,
                                                                             TElCustomCryptoKey* key,
                                                                             TElRelativeDistinguishedName* params,
                                                                             const TSBProgressFunc&, void*) {
  return OpenCipherContext(false, algorithm, mode, key, params);
}

std::unique_ptr<TElCustomCryptoContext> TElPKCS11CryptoProvider::DecryptInit(const ByteArray& algOID,
                                                                             const ByteArray&, int32_t mode,
                                                                             TElCustomCryptoKey* key,
                                                                             TElRelativeDistinguishedName* params,
                                                                             const TSBProgressFunc& f, void* d) {
  return DecryptInit(GetAlgorithmByOID(algOID), mode, key, params, f, d);
}

namespace {

// The length a module answered, checked: with a buffer never more than it holds; a size query's
// answer must fit the caller's size type.
int32_t CheckedLength(int32_t function, CK_ULONG length, bool withBuffer, int32_t capacity) {
  // A module can report any number, even with CKR_OK, so it is checked before it becomes an
  // int32_t. A buffer of 16 bytes with a reported 17 raises, as does any length above 0x7FFFFFFF.
  if ((withBuffer && length > static_cast<CK_ULONG>(std::max(capacity, 0))) || length > 0x7FFFFFFFul)
    AnswerTooLong(GetPKCS11FunctionNameByCode(function));
  return static_cast<int32_t>(length);
}

// A symmetric part through the token: a size query without an output buffer, else the call.

void SymmetricUpdate(TElPKCS11Module* m, TElPKCS11CryptoContext& c, int32_t function, const void* in, int32_t inSize,
                     void* out, int32_t& outSize) {
  // A null output with length 0 makes the module report the size without consuming the input. With
  // a buffer that is too small the operation stays open, as CheckCall treats that answer apart,
  // and the caller can repeat the same part with more room.
  auto length = static_cast<CK_ULONG>(out ? std::max(outSize, 0) : 0);
  Continued(c, function, m->Fn<FnCryptUpdate>(function)(c.SessionHandle(), static_cast<const uint8_t*>(in),
                                                        static_cast<CK_ULONG>(std::max(inSize, 0)),
                                                        static_cast<uint8_t*>(out), &length));
  const int32_t answered = CheckedLength(function, length, out != nullptr, outSize);
  // A query answers at least 1, so the caller has cause to allocate a buffer; with none, the next
  // call would again be taken for a query and the data would not be processed.
  outSize = out ? answered : std::max(answered, 1);
}

void SymmetricFinal(TElPKCS11Module* m, TElPKCS11CryptoContext& c, int32_t function, void* out, int32_t& size) {
  // The same size protocol as for an update. With a buffer the call completes the operation and
  // frees the session; if the buffer proves too small, the operation stays open for another try.
  auto length = static_cast<CK_ULONG>(out ? std::max(size, 0) : 0);
  CK_RV rv = m->Fn<FnFinal>(function)(c.SessionHandle(), static_cast<uint8_t*>(out), &length);
  // A size query (no buffer) leaves the operation open.
  if (out) Ended(c, function, rv);
  else Continued(c, function, rv);
  const int32_t answered = CheckedLength(function, length, out != nullptr, size);
  size = out ? answered : std::max(answered, 1);
}

}  // namespace

void TElPKCS11CryptoProvider::EncryptUpdate(TElCustomCryptoContext* context, const void* inBuffer, int32_t inSize,
                                            void* outBuffer, int32_t& outSize, TElRelativeDistinguishedName*,
                                            const TSBProgressFunc&, void*) {
  TUse use(this);
  TElPKCS11CryptoContext& c = OwnContext(context);
  if (c.FContextType == cctSymCrypto) {
    TOperationScope scope(c);
    TTokenLock lock(this);
    SymmetricUpdate(FModule, c, fiC_EncryptUpdate, inBuffer, inSize, outBuffer, outSize);
  } else if (c.FContextType == cctPKICrypto) {
    // Nothing is encrypted yet: RSA works on one block, so the parts are joined and go to the
    // token in EncryptFinal.
    PublicKeyUpdate(outBuffer, outSize, [&] { c.Spool(inBuffer, inSize); });
  }
}

void TElPKCS11CryptoProvider::EncryptFinal(TElCustomCryptoContext* context, void* buffer, int32_t& size,
                                           TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  TUse use(this);
  TElPKCS11CryptoContext& c = OwnContext(context);
  if (c.FContextType == cctSymCrypto) {
    TOperationScope scope(c);
    TTokenLock lock(this);
    SymmetricFinal(FModule, c, fiC_EncryptFinal, buffer, size);
    return;
  }
  if (c.FContextType != cctPKICrypto) return;
  // The size comes from the key, so that a size query leaves no operation open on the token.
  const int32_t needed = std::max((c.GetKeySize() + 7) / 8, 1);
  if (!buffer) {
    size = needed;
    return;
  }
  if (size < needed) BufferTooSmall();
  ByteArray parameter = c.FUseOAEP ? OAEPParameter(FModule, c.FHashAlgorithm, c.FStrLabel) : ByteArray{};
  TOperationScope scope(c);
  TTokenLock lock(this);
  void* mech = c.MechanismPointer(c.FMechanism->mechanism, parameter);
  PKCS11CheckError(fiC_EncryptInit,
                   FModule->Fn<FnCryptInit>(fiC_EncryptInit)(c.FSessionHandle, mech, c.ActualKeyHandle()));
  // Set before the call, so that a raise before Ended has run leaves the scope able to end the
  // operation. ActualKeyHandle is asked just above, at the moment of use, so a login or logout
  // since the context was made does not leave a stale handle.
  c.FActiveFinal = fiC_Encrypt;
  auto length = static_cast<CK_ULONG>(size);
  Ended(c, fiC_Encrypt, FModule->Fn<FnCryptOnePart>(fiC_Encrypt)(c.FSessionHandle, c.FSpool.data(), c.FSpool.size(),
                                                                  static_cast<uint8_t*>(buffer), &length));
  // An RSA cipher text is as long as the modulus: more is an error, fewer octets get their
  // leading zeros back.
  const auto answered = static_cast<size_t>(CheckedLength(fiC_Encrypt, length, true, needed));
  if (c.FAlgorithm == kRSA && answered > 0 && answered < static_cast<size_t>(needed)) {
    auto* out = static_cast<uint8_t*>(buffer);
    // The ranges overlap, so memmove is required, and it must run before the zeros are written
    // over the front. With 255 bytes answered out of 256, the text moves up by one and one zero
    // goes in front. There is room, since size was checked against needed.
    std::memmove(out + (needed - answered), out, answered);
    std::memset(out, 0, static_cast<size_t>(needed) - answered);
    size = needed;
    return;
  }
  size = static_cast<int32_t>(answered);
}

void TElPKCS11CryptoProvider::DecryptUpdate(TElCustomCryptoContext* context, const void* inBuffer, int32_t inSize,
                                            void* outBuffer, int32_t& outSize, TElRelativeDistinguishedName*,
                                            const TSBProgressFunc&, void*) {
  TUse use(this);
  TElPKCS11CryptoContext& c = OwnContext(context);
  if (c.FContextType == cctSymCrypto) {
    TOperationScope scope(c);
    TTokenLock lock(this);
    SymmetricUpdate(FModule, c, fiC_DecryptUpdate, inBuffer, inSize, outBuffer, outSize);
  } else if (c.FContextType == cctPKICrypto) {
    PublicKeyUpdate(outBuffer, outSize, [&] { c.Spool(inBuffer, inSize); });
  } else {
    // Here another kind of context raises, whereas EncryptUpdate ignores it.
    UnsupportedOperation();
  }
}

void TElPKCS11CryptoProvider::DecryptFinal(TElCustomCryptoContext* context, void* buffer, int32_t& size,
                                           TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  TUse use(this);
  TElPKCS11CryptoContext& c = OwnContext(context);
  if (c.FContextType == cctPKICrypto) {
    // The scheme flag alone decides between the two RSA paths; both end in DecryptOnToken and
    // differ in mechanism, parameter and the size they report.
    if (c.FUseOAEP) DecryptPKIOAEP(c, buffer, size);
    else DecryptPKI(c, buffer, size);
  } else if (c.FContextType == cctSymCrypto) {
    TOperationScope scope(c);
    TTokenLock lock(this);
    SymmetricFinal(FModule, c, fiC_DecryptFinal, buffer, size);
  } else {
    size = 0;
  }
}

namespace {

// RSA input fitted to the key's byte length: zeros in front of a short one, a long one loses
// leading zeros while it is longer.
void NormalizeSource(ByteArray& input, size_t keyBytes) {
  // An unknown key length leaves the input as it is. For a 256-byte key, 255 bytes get one zero in
  // front and 257 bytes beginning with a zero lose it; if the first byte is not zero the input
  // stays too long, so no significant byte is dropped.
  if (keyBytes == 0) return;
  if (input.size() < keyBytes) input.insert(input.begin(), keyBytes - input.size(), 0);
  while (input.size() > keyBytes && input.front() == 0) input.erase(input.begin());
}

}  // namespace

void TElPKCS11CryptoProvider::DecryptPKI(TElPKCS11CryptoContext& c, void* outBuffer, int32_t& outSize) {
  // PKCS#1 v1.5 takes no parameter, and the buffer asked for is as long as the input.
  DecryptOnToken(c, CKM_RSA_PKCS, {}, false, outBuffer, outSize);
}

// The token's own OAEP mechanism: a token key never shows its private value, so the padding
// cannot be undone on the host.
void TElPKCS11CryptoProvider::DecryptPKIOAEP(TElPKCS11CryptoContext& c, void* outBuffer, int32_t& outSize) {
  CheckDriverAvailability();
  // The parameter points to the label kept in the context, which stays in place until the token
  // call is over.
  DecryptOnToken(c, CKM_RSA_PKCS_OAEP, OAEPParameter(FModule, c.FHashAlgorithm, c.FStrLabel), true, outBuffer, outSize);
}

// RSA decryption of the spooled input, fitted to the key's length when the option asks; the size
// needed is the input's length, or the key's whole length for OAEP.
void TElPKCS11CryptoProvider::DecryptOnToken(TElPKCS11CryptoContext& c, CK_ULONG_VALUE mechanism,
                                             const ByteArray& parameter, bool wholeKey, void* outBuffer,
                                             int32_t& outSize) {
  CheckDriverAvailability();
  if (c.FAlgorithm != kRSA)
    Raise(SB_CRYPTOPROV_ERROR_INVALID_ALGORITHM,
          FormatErrorMessage("Certificate algorithm (%d) does not support encryption", {c.FAlgorithm}));
  TElPKCS11CryptoKey* key = c.TokenKey();
  // Works on a copy, so a size query and the real call after it both start from the same gathered
  // input, and fitting the length is not applied twice.
  ByteArray input = c.FSpool;
  const auto keyBytes = static_cast<size_t>((c.GetKeySize() + 7) / 8);
  if (PKCS11Options().NormalizeSourceLength) NormalizeSource(input, keyBytes);
  // With a 2048-bit key, OAEP asks for 2048 / 8 + 1 = 257 bytes and PKCS#1 v1.5 for the length of
  // the input, typically 256. An empty input still gives 1.
  const int32_t needed = std::max(wholeKey ? c.GetKeySize() / 8 + 1 : static_cast<int32_t>(input.size()), 1);
  if (!outBuffer) {
    outSize = needed;
    return;
  }
  // Decided before any token call, so a caller with too little room can come back with a larger
  // buffer, and the gathered input is still there.
  if (outSize < needed) {
    // No RSA cipher text is longer than the modulus: a key-sized buffer is not what is wrong.
    if (keyBytes && input.size() > keyBytes)
      Raise(SB_PKCS11_ERROR_OPERATION_FAILED, "The input is longer than the key (" + std::to_string(input.size()) +
                                                  " bytes for a " + std::to_string(keyBytes) + "-byte key)");
    BufferTooSmall();
  }
  TOperationScope scope(c);
  TTokenLock lock(this);
  void* mech = c.MechanismPointer(mechanism, parameter);
  PKCS11CheckError(fiC_DecryptInit, FModule->Fn<FnCryptInit>(fiC_DecryptInit)(c.FSessionHandle, mech, key->Handle()));
  // From here until Ended an exception leaves the operation marked as open, and the scope then
  // ends it. The login in between is one step that can raise.
  c.FActiveFinal = fiC_Decrypt;
  OptionallyAuthenticateOperation(key->Handle(), c.FSessionHandle);
  auto length = static_cast<CK_ULONG>(outSize);
  const CK_RV rv = FModule->Fn<FnCryptOnePart>(fiC_Decrypt)(c.FSessionHandle, input.data(), input.size(),
                                                           static_cast<uint8_t*>(outBuffer), &length);
  // Runs before Ended so that a key lacking its operation PIN gets the specific message.
  ExplainMissingOperationPIN(c, fiC_Decrypt, rv, key->Handle());
  Ended(c, fiC_Decrypt, rv);
  // A plain text never holds more than the cipher text, nor more than the buffer given.
  outSize = CheckedLength(fiC_Decrypt, length, true, std::min(outSize, needed));
  // Nor more than the padding leaves of the key's length (RFC 8017: k - 11 for PKCS#1 v1.5,
  // k - 2 hLen - 2 for OAEP): bytes past that were never written by the module.
  const auto hashBytes = static_cast<size_t>(std::max(GetDigestSizeBits(c.FHashAlgorithm) / 8, 0));
  // For a 256-byte key PKCS#1 v1.5 leaves 256 - 11 = 245 bytes, and OAEP with SHA-256 leaves 256 -
  // (2 * 32 + 2) = 190.
  const size_t overhead = mechanism == CKM_RSA_PKCS_OAEP ? 2 * hashBytes + 2 : 11;
  // Tested before subtracting, since both values are unsigned: a key shorter than its padding
  // would otherwise seem to allow an enormous plain text. With an unknown key length the check
  // below is skipped.
  const size_t most = keyBytes > overhead ? keyBytes - overhead : 0;
  if (keyBytes && static_cast<size_t>(outSize) > most)
    Raise(SB_PKCS11_ERROR_OPERATION_FAILED,
          "The PKCS#11 module reported a " + std::to_string(outSize) + "-byte plain text in function C_Decrypt, where a " +
              std::to_string(keyBytes) + "-byte RSA key's " +
              (mechanism == CKM_RSA_PKCS_OAEP ? "OAEP" : "PKCS#1 v1.5") + " padding leaves at most " +
              std::to_string(most));
}

// A key that asks for a login before each use, and no operation PIN to give it: the module's
// "not logged in" says why.
void TElPKCS11CryptoProvider::ExplainMissingOperationPIN(TElPKCS11CryptoContext& c, int32_t function, CK_ULONG_VALUE rv,
                                                         CK_ULONG_VALUE keyHandle) {
  // Returns without doing anything unless the module said that the user is not logged in and no
  // operation PIN is configured; the caller's general check then handles the answer. The attribute
  // is read only in that rare case, so a normal operation makes no extra token call.
  if (rv != CKR_USER_NOT_LOGGED_IN || !PKCS11Options().OperationPIN.empty()) return;
  if (!TElPKCS11Utils::GetBooleanAttribute(FModule, c.FSessionHandle, keyHandle, CKA_ALWAYS_AUTHENTICATE, false)) return;
  // The refusing call has already ended the operation, and the throw below bypasses Ended, so the
  // mark is cleared here. Otherwise the scope would try to end an operation that no longer exists.
  c.FActiveFinal = -1;
  throw EElPKCS11Error(static_cast<int32_t>(rv),
                       "The key asks for its PIN before each use (CKA_ALWAYS_AUTHENTICATE) and no operation PIN was "
                       "given: " + GetPKCS11FunctionNameByCode(function) + " answered CKR_USER_NOT_LOGGED_IN");
}

// --- Hashing ---

std::unique_ptr<TElCustomCryptoContext> TElPKCS11CryptoProvider::HashInit(int32_t algorithm, TElCustomCryptoKey* key,
                                                                          TElRelativeDistinguishedName* params,
                                                                          const TSBProgressFunc&, void*) {
  algorithm = NormalizeAlgorithmConstant(algorithm);
  if (!IsOperationSupported(SB_OPTYPE_HASH, algorithm, 0, key, params)) UnsupportedOperation();
  std::unique_ptr<TElCustomCryptoContext> context = OpenContext(algorithm, 0, key, ccoHash, params);
  TElPKCS11CryptoContext& c = OwnContext(context.get());
  TOperationScope scope(c);
  TTokenLock lock(this);
  void* mech = c.MechanismPointer(c.FMechanism->mechanism, {});
  // PKCS#11 has no separate functions for a MAC: it is computed through the signing calls with a
  // secret key, while a plain hash uses the digest calls without a key. HashUpdate and HashFinal
  // make the same distinction and must agree with the functions used here.
  if (c.FContextType == cctHMAC) {
    PKCS11CheckError(fiC_SignInit, FModule->Fn<FnCryptInit>(fiC_SignInit)(c.FSessionHandle, mech, c.ActualKeyHandle()));
    c.FActiveFinal = fiC_SignFinal;
  } else {
    PKCS11CheckError(fiC_DigestInit, FModule->Fn<FnDigestInit>(fiC_DigestInit)(c.FSessionHandle, mech));
    c.FActiveFinal = fiC_DigestFinal;
  }
  // For a plain digest the key handle is zero and this returns at once; for a MAC it logs in if
  // the key asks for it. FActiveFinal is already set, so a refused login does not leave the
  // operation behind.
  OptionallyAuthenticateOperation(c.ActualKeyHandle(), c.FSessionHandle);
  return context;
}

std::unique_ptr<TElCustomCryptoContext> TElPKCS11CryptoProvider::HashInit(const ByteArray& algOID, const ByteArray&,
                                                                          TElCustomCryptoKey* key,
                                                                          TElRelativeDistinguishedName* params,
                                                                          const TSBProgressFunc& f, void* d) {
  int32_t algorithm = GetAlgorithmByOID(algOID);
  // Raised here, while the OID is still at hand for the message; the overload below knows just the
  // number.
  if (algorithm == SB_ALGORITHM_UNKNOWN)
    Raise(SB_CRYPTOPROV_ERROR_UNSUPPORTED_ALGORITHM, "Unsupported algorithm (" + ToUTF8(OIDToStr(algOID)) + ")");
  return HashInit(algorithm, key, params, f, d);
}

void TElPKCS11CryptoProvider::HashUpdate(TElCustomCryptoContext* context, const void* buffer, int32_t size,
                                         TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  TUse use(this);
  TElPKCS11CryptoContext& c = OwnContext(context);
  if (c.FContextType != cctHash && c.FContextType != cctHMAC) InvalidContext();
  // The function must belong to the family that HashInit started, or the module would find no such
  // operation open. A negative size is passed as an empty part.
  const int32_t function = c.FContextType == cctHash ? fiC_DigestUpdate : fiC_SignUpdate;
  TOperationScope scope(c);
  TTokenLock lock(this);
  Continued(c, function, FModule->Fn<FnUpdate>(function)(c.FSessionHandle, static_cast<const uint8_t*>(buffer),
                                                         static_cast<CK_ULONG>(std::max(size, 0))));
}

ByteArray TElPKCS11CryptoProvider::HashFinal(TElCustomCryptoContext* context, TElRelativeDistinguishedName*,
                                             const TSBProgressFunc&, void*) {
  TUse use(this);
  TElPKCS11CryptoContext& c = OwnContext(context);
  if (c.FContextType != cctHash && c.FContextType != cctHMAC) InvalidContext();
  // Sized from the algorithm, 32 bytes for a 256-bit hash, with at least one byte so that data()
  // is a real buffer and the call is not taken for a size query.
  ByteArray digest(static_cast<size_t>(std::max(GetDigestSizeBits(c.FAlgorithm) / 8, 1)));
  auto length = static_cast<CK_ULONG>(digest.size());
  const int32_t function = c.FContextType == cctHash ? fiC_DigestFinal : fiC_SignFinal;
  TOperationScope scope(c);
  TTokenLock lock(this);
  // Completes the operation, after which the scope gives the session back.
  Ended(c, function, FModule->Fn<FnFinal>(function)(c.FSessionHandle, digest.data(), &length));
  // The module may report fewer bytes than expected, and the result is cut to that. The minimum
  // keeps a larger number from growing the result with bytes the module did not write.
  digest.resize(std::min<size_t>(length, digest.size()));
  return digest;
}

void TElPKCS11CryptoProvider::ReleaseCryptoContext(std::unique_ptr<TElCustomCryptoContext>& context) {
  // Called for its check alone: a null or foreign context raises before anything is destroyed.
  OwnContext(context.get());
  // The context may hold the last reference to this provider.
  auto self = weak_from_this().lock();
  // The context is destroyed while self is alive; self goes at the end of the function, so the
  // provider is not deleted in the middle of its own method or during the context's Cleanup, which
  // still uses it.
  context.reset();
}

}  // namespace selvaro
