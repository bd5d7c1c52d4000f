// The operation context of the platform-key provider (signing, verification, encryption,
// decryption, hashing), the hash table its private-key operations know, and the raising helpers
// the provider's modules share.
#pragma once

#include <memory>
#include <string>

#include "platform/wincrypt/SelvaroWinCrypt.h"
#include "security/base/SBStrUtils.h"
#include "security/crypto/SBCryptoAlgorithms.h"
#include "security/crypto/SBCryptoProv.h"
#include "security/winstore/SBWin32CryptoProvider.h"
#include "security/winstore/SBWin32CryptoProviderKey.h"

namespace selvaro {

enum TSBWin32CryptoContextType : int32_t { cctUndefined, cctSymCrypto, cctPKICrypto, cctHash };
enum TSBWin32CryptoContextOperation : int32_t {
  ccoUndefined, ccoEncrypt, ccoDecrypt, ccoSign, ccoVerify, ccoSignDetached, ccoVerifyDetached, ccoHash
};

// The fixed signature buffer estimate: large enough for any key.
inline constexpr int32_t kWin32SignatureEstimate = 16384;

class TElWin32CryptoContext : public TElCustomCryptoContext {
 public:
  TElWin32CryptoContext(int32_t algorithm, int32_t mode, TElCustomCryptoKey* key, TSBWin32CryptoContextOperation operation,
                        TElWin32CryptoProvider* provider, TElRelativeDistinguishedName* params);
  // Releases the hash context through its provider and destroys the hash and key handles.
  ~TElWin32CryptoContext() override;

  int32_t GetAlgorithm() override { return FAlgorithm; }
  int32_t GetAlgorithmClass() override;
  int32_t GetKeySize() override;
  void SetKeySize(int32_t) override;
  int32_t GetBlockSize() override;
  void SetBlockSize(int32_t) override;
  int32_t GetDigestSize() override;
  void SetDigestSize(int32_t) override;
  int32_t GetMode() override { return 0; }
  void SetMode(int32_t) override;
  int32_t GetPadding() override { return FPadding; }
  // Symmetric contexts only (88074 "Not a symmetric cipher context").
  void SetPadding(int32_t value) override;
  ByteArray GetContextProp(const ByteArray& propID, const ByteArray& defaultValue = {}) override;
  void SetContextProp(const ByteArray& propID, const ByteArray& value) override;
  std::unique_ptr<TElCustomCryptoContext> Clone(TElRelativeDistinguishedName* params = nullptr) override;
  int64_t EstimateOutputSize(int64_t) override { return kWin32SignatureEstimate + 256; }

  TElWin32CryptoProvider& Win32Provider() const { return *static_cast<TElWin32CryptoProvider*>(FProvider); }
  // The key when it is this provider's kind of key, else none.
  TElWin32CryptoKey* Win32Key() const;
  // Takes input for a signature or verification: the hash itself, or the message for the hash
  // context.
  void TakeInput(const void* buffer, int32_t size);
  // FSignSource once: the spooled hash, or the hash context's digest.
  void FormSignSource();

  int32_t FAlgorithm = SB_ALGORITHM_UNKNOWN;
  TElCustomCryptoKey* FKey = nullptr;
  ByteArray FSpool;
  ByteArray FOtherSpool;
  ByteArray FSignSource;
  TSBWin32CryptoContextType FContextType = cctUndefined;
  int32_t FHashAlgorithm = SB_ALGORITHM_DGST_SHA1;
  bool FInputIsHash = false;
  ByteArray FHashFuncOID;
  std::unique_ptr<TElCustomCryptoContext> FHashContext;
  TSBWin32CryptoContextOperation FOperation = ccoUndefined;
  bool FUseOAEP = false;
  bool FUsePSS = false;
  HCRYPTPROV FProvHandle = 0;
  HCRYPTHASH FHashHandle = 0;
  HCRYPTHASH FExtraHashHandle = 0;
  HCRYPTKEY FKeyHandle = 0;
  HCRYPTKEY FMacKeyHandle = 0;  // the key an HMAC hash was created on, owned with it
  bool FOperationDone = false;
  int32_t FOperationResult = SB_VERIFY_FAILURE;
  ByteArray FSignature;
  int32_t FPadding = 1;
  bool FUseAlgorithmPrefix = true;
  bool FPlainECDSA = false;
  bool FSecCriticalDisposed = false;
  bool FTracked = false;  // in the provider's context list

 private:
  void Init(TElRelativeDistinguishedName* params);
  void PrepareOperation();
};

// ---- the private key's contexts for one operation ----

// The contexts one private-key operation holds: the certificate's (acquired now, or the key's
// cache), or the key's own. Given back when the operation ends, or kept by the key's cache when
// the provider caches them.
struct TKeyContexts {
  TElWin32CryptoKey& Key;
  HCRYPTPROV Prov = 0, AESProv = 0;
  NCRYPT_KEY_HANDLE CNGKey = 0;
  DWORD KeySpec = 0, AltKeySpec = 0;
  bool IsCNG = false;
  bool Owned = false;     // Prov (and CNGKey) were acquired for this operation
  bool AESOwned = false;  // so was AESProv

  explicit TKeyContexts(TElWin32CryptoKey& key) : Key(key) {}
  TKeyContexts(const TKeyContexts&) = delete;
  TKeyContexts& operator=(const TKeyContexts&) = delete;
  ~TKeyContexts();
};

// Where the operations reach into the key's cache.
struct TWin32KeyCache {
  // With sha2, also a PROV_RSA_AES context on the same container (CSP keys only).
  static void Acquire(TElWin32CryptoKey& key, bool sha2, TKeyContexts& contexts);
  static void Release(TKeyContexts& contexts);
};

// ---- the hash table of the private-key operations ----

// A hash's row of the algorithm table: Win32AlgId, CngName (null where CNG has none, as for
// SSL3's pair), DigestBits.
using TWin32HashInfo = TElCryptoAlgorithmInfo;
// The row of a hash algorithm that has an ALG_ID; 88081 "Unsupported hash algorithm (%d)" for
// any other.
const TWin32HashInfo& Win32HashInfo(int32_t hashAlgorithm);
// True for a hash that CryptoAPI computes only in a PROV_RSA_AES context (SHA-256/384/512).
bool IsSHA2Hash(int32_t hashAlgorithm);
// 88084 when the hash's length is not its algorithm's.
void CheckHashSize(const TWin32HashInfo& hash, size_t size);

// Sets a symmetric key's IV when it has at least the key's block length; false otherwise.
bool SetKeyIV(HCRYPTKEY key, const ByteArray& iv);

// ---- raising ----

[[noreturn]] void RaiseWin32(int32_t code, const std::string& message);
[[noreturn]] void RaiseWin32(int32_t code, int32_t supplementary, const std::string& message);
// 88265 "Win32 error: %d" with the error as number and supplementary code.
[[noreturn]] void RaiseWin32Error(DWORD error);
[[noreturn]] void RaiseLastWin32Error();
[[noreturn]] void RaiseUnsupportedOperation();
[[noreturn]] void RaiseFeatureNotAvailable();
// "Win32 error: %d" as the provider records a failed operation's text.
std::string Win32ErrorText(DWORD error);

}  // namespace selvaro
