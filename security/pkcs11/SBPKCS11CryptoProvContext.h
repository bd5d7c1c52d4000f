// The state of one operation on a token: its key, mechanism, the data gathered by the Update
// calls and the value signed or verified. Made by the provider's Init operations and handed back
// with ReleaseCryptoContext.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "security/base/SBConstants.h"
#include "security/crypto/SBCryptoProv.h"
#include "security/pkcs11/SBPKCS11CryptoProv.h"

namespace selvaro {

enum TSBPKCS11CryptoContextType : int32_t { cctUndefined, cctSymCrypto, cctPKICrypto, cctHash, cctHMAC };
enum TSBPKCS11CryptoContextOperation : int32_t {
  ccoUndefined, ccoEncrypt, ccoDecrypt, ccoSign, ccoVerify, ccoSignDetached, ccoVerifyDetached, ccoHash
};

class TElPKCS11AlgorithmInfo;

// The sessions a provider's operations run in. A PKCS#11 session carries one operation at a
// time, from its Init call to the call that ends it, so an operation holds a session of its own
// for that span: the provider's session when no other operation holds it, else another session
// of the same slot (kept for the next operation; closed after each one in on-demand mode, where
// the module may be finalised between uses). When the token opens no more sessions, the
// operation waits for one that another thread's operation gives back.
class TElPKCS11OperationSessions {
 public:
  struct TSeat {
    CK_ULONG_VALUE Handle = 0;
    uint64_t Id = 0;  // 0: none held
  };
  // A session for one operation of the provider (whose session is main, on slotID). Raises "the
  // token session is closed" once the provider is closed, and the module's refusal to open a
  // session when every session in use is this thread's own (no other would come back).
  TSeat Take(TElPKCS11CryptoProvider& provider, CK_ULONG_VALUE main, CK_ULONG_VALUE slotID);
  // The calling thread continues the seat's operation: the seat is its own from now on.
  void Continue(const TSeat& seat);
  // The operation in the seat's session has ended (keep: as far as anyone can tell; a session
  // of our own whose operation may still be open is closed instead of kept, and the provider's
  // own serves no more operations).
  void Give(const TSeat& seat, TElPKCS11CryptoProvider& provider, bool keep);
  // The provider closes: operations waiting for a session give up.
  void Wake();
  // Closes the sessions of our own, idle or held (before the provider's session closes or its
  // module is given back); seats held until now give nothing back.
  void CloseAll(TElPKCS11Module* module);

 private:
  struct THeld {
    CK_ULONG_VALUE Handle;
    uint64_t Id;
    // The thread that took it or last continued its operation (TElPKCS11ObjectEraLock::ThisThread).
    uint64_t Holder;
  };
  std::mutex FLock;
  std::condition_variable FFreed;
  uint64_t FSerial = 0;
  // The provider's own session while an operation holds it (Id 0 when free).
  THeld FMain{0, 0, {}};
  // The provider's session when an operation in it could not be ended: later ones use others.
  CK_ULONG_VALUE FMainStuck = 0;
  std::vector<THeld> FHeld;  // sessions of our own in use
  std::vector<CK_ULONG_VALUE> FIdle;
};

// The mechanism table's plain signature entry for the algorithm and its hash-and-sign entry for
// the hash, each only when the slot offers its mechanism (null otherwise).
void GetSupportedSignatureAlgorithms(TElPKCS11CryptoProvider& provider, TElPKCS11SlotInfo* slot, int32_t algorithm,
                                     int32_t hashAlgorithm, const TElPKCS11AlgorithmInfo*& plain,
                                     const TElPKCS11AlgorithmInfo*& hashSign);

class TElPKCS11CryptoContext : public TElCustomCryptoContext {
 public:
  // Applies the context properties of params, takes the provider's session and prepares the
  // mechanism (raising 88081 when the table has none for a symmetric, encryption or hash context).
  TElPKCS11CryptoContext(int32_t algorithm, int32_t mode, TElCustomCryptoKey* key,
                         TSBPKCS11CryptoContextOperation operation, TElPKCS11CryptoProvider* prov,
                         TElRelativeDistinguishedName* params);
  ~TElPKCS11CryptoContext() override;

  int32_t GetAlgorithm() override { return FAlgorithm; }
  int32_t GetAlgorithmClass() override;
  int32_t GetKeySize() override { return FKey ? FKey->GetBits() : 0; }
  void SetKeySize(int32_t value) override;
  int32_t GetBlockSize() override;
  void SetBlockSize(int32_t value) override;
  int32_t GetDigestSize() override;
  void SetDigestSize(int32_t value) override;
  int32_t GetMode() override { return 0; }
  void SetMode(int32_t value) override;
  int32_t GetPadding() override { return 0; }
  void SetPadding(int32_t) override {}
  ByteArray GetContextProp(const ByteArray& propID, const ByteArray& defaultValue = {}) override;
  void SetContextProp(const ByteArray& propID, const ByteArray& value) override;
  std::unique_ptr<TElCustomCryptoContext> Clone(TElRelativeDistinguishedName* params = nullptr) override;
  // The signature size the token gives for the key (a DER DSA or ECDSA signature at its
  // largest), the key's byte length plus one otherwise.
  int64_t EstimateOutputSize(int64_t inSize) override;

  int32_t GetUsedHashFunction() const { return FHashAlgorithm; }
  // The PSS salt length the context names; -1 for the hash's length.
  int32_t SaltSize() const { return FSaltSize; }
  ByteArray GetUsedHashFunctionOID() const;
  TElPKCS11Module* GetModule() const;
  TElPKCS11SessionInfo* GetSession() const;
  TSBPKCS11CryptoContextType ContextType() const { return FContextType; }
  TSBPKCS11CryptoContextOperation Operation() const { return FOperation; }
  // The hash-and-sign mechanism the context signs or verifies with, -1 when the host hashes.
  int64_t SpecSignMechanism() const { return FSpecSignMechanism; }
  TElPKCS11CryptoKey* TokenKey() const { return dynamic_cast<TElPKCS11CryptoKey*>(FKey); }
  CK_ULONG_VALUE SessionHandle() const { return FSessionHandle; }
  // Takes a token call's answer for the operation the context began, raising its error: an error
  // other than a too small buffer ends the operation, and so does success of a completing call.
  void CheckCall(int32_t function, CK_ULONG_VALUE rv, bool completes);
  // The session the context's token calls go to: held from the operation's Init to its end.
  // TakeSession before the token lock; SettleSession when an entry point returns or raises ends
  // a one-part operation whose call never came and gives the session back once no operation is
  // open in it.
  void TakeSession();
  void SettleSession();
  // An entry point's call holds the token's era lock shared for its length only (TOperationScope):
  // a login or logout between two calls of an operation gets through, and the next call either
  // goes on where the module kept the operation (with the key it began with: no handle is named
  // again) or raises the module's refusal saying the token was logged out or in meanwhile.
  void BeginCall();
  void EndCall();

 private:
  friend class TElPKCS11CryptoProvider;
  void Init(TElRelativeDistinguishedName* params);
  void PrepareOperation();
  // What the destructor gives back (also when Init fails half way).
  void Cleanup();
  // A PKCS#11 v2 operation ends only by its final call or an error: one begun on the token and
  // left (the caller gave up, an error came between) is ended here, so the session stays usable.
  // False when the operation may still be open on the token.
  bool EndActiveOperation();
  void GiveSession(bool keep);
  // The handle of the key object the token call names, as the session numbers its objects now;
  // called with the session held (TakeSession).
  CK_ULONG_VALUE ActualKeyHandle();
  // The value a signature covers: the spooled hash, or the host hash's result, with the
  // DigestInfo prefix for RSA when asked.
  const ByteArray& SignSource();
  // The mechanism for the token call, with its parameter (PSS, OAEP, an IV) laid out.
  void* MechanismPointer(CK_ULONG_VALUE mechanism, const ByteArray& parameter);
  // Input kept for the final call; TakeInput hashes it on the host first unless it is a hash.
  void Spool(const void* buffer, int32_t size);
  void TakeInput(const void* buffer, int32_t size);

  std::shared_ptr<TElPKCS11CryptoProvider> FProviderHold;
  int32_t FAlgorithm = 0;
  TElCustomCryptoKey* FKey = nullptr;
  CK_ULONG_VALUE FActualKeyHandle = 0;
  bool FReleaseKeyHandle = false;
  bool FReleaseKeyObject = false;
  ByteArray FSpool;
  ByteArray FSignSource;
  TSBPKCS11CryptoContextType FContextType = cctUndefined;
  int32_t FHashAlgorithm = SB_ALGORITHM_DGST_SHA1;
  bool FInputIsHash = false;
  ByteArray FHashFuncOID;
  TElCustomCryptoProvider* FHashProvider = nullptr;
  std::unique_ptr<TElCustomCryptoContext> FHashContext;
  TSBPKCS11CryptoContextOperation FOperation = ccoUndefined;
  bool FUseAlgorithmPrefix = true;
  bool FUseOAEP = false, FUsePSS = false;
  int32_t FMode = 0;
  int32_t FSaltSize = -1;  // PSS salt; -1: the hash's length
  int32_t FMGFAlgorithm = 0;
  ByteArray FStrLabel;  // OAEP label
  // The session of the token calls: the provider's (FMainSession) unless an operation holds
  // another (FSeat).
  CK_ULONG_VALUE FSessionHandle = 0;
  CK_ULONG_VALUE FMainSession = 0;
  CK_ULONG_VALUE FSlotID = 0;
  TElPKCS11OperationSessions::TSeat FSeat;
  // The token's login count (the session's ObjectEra) the open operation was begun in, and
  // whether a login or logout came between its calls since.
  uint64_t FOperationEra = 0;
  bool FEraCrossed = false;
  // A login or logout on the token ended the open operation between its calls: every later call
  // is refused. The token's era lock the operation is enlisted with while it is open.
  std::atomic<bool> FEndedByRelogin{false};
  std::shared_ptr<TElPKCS11ObjectEraLock> FEnlistedWith;
  std::unique_ptr<SB_CK_MECHANISM> FMechanism;
  ByteArray FMechanismParameter;
  std::unique_ptr<TElDynStruct> FMechanismParamRecord;
  int64_t FSpecSignMechanism = -1;
  ByteArray FSignature;
  bool FOperationDone = false;
  int32_t FOperationResult = -1;
  bool FTracked = false;
  bool FSessionAcquired = false;
  int32_t FActiveFinal = -1;  // the call that ends a begun token operation; -1 none
};

}  // namespace selvaro
