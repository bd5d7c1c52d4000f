// The public-key operation objects: the buffer operations with their two-call size rule, the
// provider choice, and the RSA contexts opened on the provider that owns the key.
#include <algorithm>
#include <cstring>

#include "security/base/SBConstants.h"
#include "security/base/SBEncoding.h"
#include "security/base/SBStrUtils.h"
#include "security/crypto/SBCryptoProvManager.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/crypto/SBRSA.h"
#include "security/pki/SBRDN.h"

namespace selvaro {

namespace {

// The largest RSA modulus the software core accepts. A key that reports no size gets this as its
// estimate, so that a size query stays an upper bound and never has to run the operation.
constexpr int32_t kMaxRSAOutputBytes = 16384 / 8;

[[noreturn]] void Fail(const char* message) { throw EElPublicKeyCryptoError(message); }

ByteSpan Span(const void* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) return {};
  return ByteSpan(static_cast<const uint8_t*>(buffer), static_cast<size_t>(size));
}

}  // namespace

int32_t ConvertOpType(TSBPublicKeyOperation operation) {
  switch (operation) {
    case TSBPublicKeyOperation::pkoEncrypt: return SB_OPTYPE_ENCRYPT;
    case TSBPublicKeyOperation::pkoDecrypt: return SB_OPTYPE_DECRYPT;
    case TSBPublicKeyOperation::pkoSign: return SB_OPTYPE_SIGN;
    case TSBPublicKeyOperation::pkoSignDetached: return SB_OPTYPE_SIGN_DETACHED;
    case TSBPublicKeyOperation::pkoVerify: return SB_OPTYPE_VERIFY;
    case TSBPublicKeyOperation::pkoVerifyDetached: return SB_OPTYPE_VERIFY_DETACHED;
    case TSBPublicKeyOperation::pkoDecryptKey: return SB_OPTYPE_KEY_DECRYPT;
  }
  return SB_OPTYPE_NONE;
}

// ---- TElPublicKeyCrypto ------------------------------------------------------------------------------

TElPublicKeyCrypto::TElPublicKeyCrypto(TElCustomCryptoProvider* prov) : FCryptoProvider(prov) {}

TElPublicKeyCrypto::TElPublicKeyCrypto(TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov)
    : FCryptoProvider(prov), FCryptoProviderManager(manager) {}

TElPublicKeyCrypto::~TElPublicKeyCrypto() {
  try {
    ReleaseContext();
  } catch (...) {
    // A provider that refuses its own context at teardown leaves nothing we could do.
  }
}

void TElPublicKeyCrypto::SetKeyMaterial(TElPublicKeyMaterial* value) {
  if (!FBusy) FKeyMaterial = value;
}

void TElPublicKeyCrypto::SetInputIsHash(bool value) {
  if (FBusy) return;
  FInputIsHash = value;
  if (FContext) FContext->SetContextProp(SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(value));
}

int32_t TElPublicKeyCrypto::GetHashAlgorithm() {
  if (FBusy) return 0x7FFF;
  if (FContext) {
    const ByteArray oid = FContext->GetContextProp(SB_CTXPROP_HASH_ALGORITHM, {});
    FHashAlg = oid.empty() ? 0x7FFF : GetHashAlgorithmByOID(oid);
  }
  return FHashAlg;
}

void TElPublicKeyCrypto::SetHashAlgorithm(int32_t value) {
  if (FBusy) return;
  FHashAlg = value;
  if (FContext) FContext->SetContextProp(SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(value));
}

bool TElPublicKeyCrypto::GetSupportsEncryption() { Fail("Unsupported operation"); }
bool TElPublicKeyCrypto::GetSupportsSigning() { Fail("Unsupported operation"); }

void TElPublicKeyCrypto::AdjustContextProps(TElRelativeDistinguishedName& params) {
  params.Add(SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(FInputIsHash), 0);
}

void TElPublicKeyCrypto::SignInit(bool) { Fail("Unsupported operation"); }
void TElPublicKeyCrypto::SignUpdate(const void*, int32_t) { Fail("Unsupported operation"); }
void TElPublicKeyCrypto::SignFinal() { Fail("Unsupported operation"); }
void TElPublicKeyCrypto::EncryptInit() { Fail("Unsupported operation"); }
void TElPublicKeyCrypto::EncryptUpdate(const void*, int32_t) { Fail("Unsupported operation"); }
void TElPublicKeyCrypto::EncryptFinal() { Fail("Unsupported operation"); }
void TElPublicKeyCrypto::DecryptInit() { Fail("Unsupported operation"); }
void TElPublicKeyCrypto::DecryptUpdate(const void*, int32_t) { Fail("Unsupported operation"); }
void TElPublicKeyCrypto::DecryptFinal() { Fail("Unsupported operation"); }
void TElPublicKeyCrypto::VerifyInit(bool, const void*, int32_t) { Fail("Unsupported operation"); }
void TElPublicKeyCrypto::VerifyUpdate(const void*, int32_t) { Fail("Unsupported operation"); }
TSBPublicKeyVerificationResult TElPublicKeyCrypto::VerifyFinal() { Fail("Unsupported operation"); }
int32_t TElPublicKeyCrypto::EstimateOutputSize(const void*, int32_t, TSBPublicKeyOperation) {
  Fail("Unsupported operation");
}

void TElPublicKeyCrypto::WriteToOutput(const void* buffer, int32_t size) {
  const ByteSpan data = Span(buffer, size);
  if (FOutputEncoding == TSBPublicKeyCryptoEncoding::pkeBase64) {
    const std::string text = Base64EncodeToString(data, false);
    FOutput.insert(FOutput.end(), text.begin(), text.end());
  } else {
    FOutput.insert(FOutput.end(), data.begin(), data.end());
  }
}

TElCustomCryptoProvider* TElPublicKeyCrypto::GetSuitableCryptoProvider(TSBPublicKeyOperation operation,
                                                                       int32_t algorithm,
                                                                       TElRelativeDistinguishedName* params) {
  const int32_t code = ConvertOpType(operation);
  TElCustomCryptoKey* key = FKeyMaterial != nullptr ? FKeyMaterial->CryptoKey() : nullptr;
  TElCustomCryptoProvider* keyProv = FKeyMaterial != nullptr ? FKeyMaterial->CryptoProvider() : nullptr;
  if (FCryptoProvider != nullptr && FCryptoProvider->IsOperationSupported(code, algorithm, 0, key, params)) {
    return FCryptoProvider;
  }
  if (FCryptoProviderManager != nullptr) {
    if (keyProv != nullptr && FCryptoProviderManager->IsProviderAllowed(keyProv) &&
        keyProv->IsOperationSupported(code, algorithm, 0, key, params)) {
      return keyProv;
    }
    return FCryptoProviderManager->GetSuitableProvider(code, algorithm, 0, key, params);
  }
  if (keyProv != nullptr && keyProv->IsOperationSupported(code, algorithm, 0, key, params)) return keyProv;
  return DefaultCryptoProviderManager().GetSuitableProvider(code, algorithm, 0, key, params);
}

void TElPublicKeyCrypto::ReleaseContext() {
  if (!FContext) return;
  TElCustomCryptoProvider* prov = FContext->CryptoProvider();
  if (prov != nullptr) {
    prov->ReleaseCryptoContext(FContext);
  }
  FContext.reset();
}

void TElPublicKeyCrypto::DecodeInput(const void* buffer, int32_t size) {
  const ByteSpan data = Span(buffer, size);
  if (FInputEncoding == TSBPublicKeyCryptoEncoding::pkeBinary) {
    FInputSpool.assign(data.begin(), data.end());
    return;
  }
  ByteArray compact;
  for (uint8_t c : data) {
    if (c > 0x20) compact.push_back(c);
  }
  if (Base64DecodeToArray(compact, FInputSpool) != BASE64_DECODE_OK) Fail("Invalid Base64 encoding");
}

template <class Init, class Update, class Final>
void TElPublicKeyCrypto::RunBuffered(Init init, Update update, Final final) {
  FOutput.clear();
  init();
  // Final runs after a failed Update too, so that no context outlives the operation; the
  // Update's error is the one the caller sees.
  std::exception_ptr updateError;
  try {
    update();
  } catch (...) {
    updateError = std::current_exception();
  }
  try {
    final();
  } catch (...) {
    ReleaseContext();
    if (updateError) std::rethrow_exception(updateError);
    throw;
  }
  if (updateError) {
    ReleaseContext();
    std::rethrow_exception(updateError);
  }
}

void TElPublicKeyCrypto::SignDetached(const void* inBuffer, int32_t inSize, void* outBuffer, int32_t& outSize) {
  if (FBusy) Fail("Async operation pending");
  if (!GetSupportsSigning()) Fail("Unsupported operation");
  if (FKeyMaterial == nullptr || !FKeyMaterial->SecretKey()) Fail("Secret key not found");
  if (!FKeyMaterial->Valid()) Fail("The key is invalid");
  if (FInputIsHash) {
    const ByteSpan data = Span(inBuffer, inSize);
    FInputSpool.assign(data.begin(), data.end());
  } else {
    DecodeInput(inBuffer, inSize);
  }
  int32_t estimate = EstimateOutputSize(FInputSpool.data(), static_cast<int32_t>(FInputSpool.size()),
                                        TSBPublicKeyOperation::pkoSignDetached);
  if (FOutputEncoding == TSBPublicKeyCryptoEncoding::pkeBase64) estimate = ((estimate + 2) / 3) * 4;
  if (outSize < estimate) {
    if (outSize != 0) Fail("Output buffer is too small");
    outSize = estimate;
    return;
  }
  RunBuffered([&] { SignInit(true); },
              [&] { SignUpdate(FInputSpool.data(), static_cast<int32_t>(FInputSpool.size())); },
              [&] { SignFinal(); });
  if (outSize < static_cast<int32_t>(FOutput.size())) Fail("Internal error");
  outSize = static_cast<int32_t>(FOutput.size());
  if (!FOutput.empty()) std::memcpy(outBuffer, FOutput.data(), FOutput.size());
}

void TElPublicKeyCrypto::Encrypt(const void* inBuffer, int32_t inSize, void* outBuffer, int32_t& outSize) {
  if (FBusy) Fail("Async operation pending");
  if (!GetSupportsEncryption()) Fail("Unsupported operation");
  if (FKeyMaterial == nullptr || !FKeyMaterial->PublicKey()) Fail("Public key not found");
  DecodeInput(inBuffer, inSize);
  int32_t estimate = EstimateOutputSize(FInputSpool.data(), static_cast<int32_t>(FInputSpool.size()),
                                        TSBPublicKeyOperation::pkoEncrypt);
  if (FOutputEncoding == TSBPublicKeyCryptoEncoding::pkeBase64) estimate = ((estimate + 2) / 3) * 4;
  if (outSize < estimate) {
    if (outSize != 0) Fail("Output buffer is too small");
    outSize = estimate;
    return;
  }
  RunBuffered([&] { EncryptInit(); },
              [&] { EncryptUpdate(FInputSpool.data(), static_cast<int32_t>(FInputSpool.size())); },
              [&] { EncryptFinal(); });
  if (outSize < static_cast<int32_t>(FOutput.size())) Fail("Internal error");
  outSize = static_cast<int32_t>(FOutput.size());
  if (!FOutput.empty()) std::memcpy(outBuffer, FOutput.data(), FOutput.size());
}

void TElPublicKeyCrypto::Decrypt(const void* inBuffer, int32_t inSize, void* outBuffer, int32_t& outSize) {
  if (FBusy) Fail("Async operation pending");
  if (!GetSupportsEncryption()) Fail("Unsupported operation");
  if (FKeyMaterial == nullptr || !FKeyMaterial->SecretKey()) Fail("Secret key not found");
  if (!FKeyMaterial->Valid()) Fail("The key is invalid");
  DecodeInput(inBuffer, inSize);
  int32_t estimate = EstimateOutputSize(FInputSpool.data(), static_cast<int32_t>(FInputSpool.size()),
                                        TSBPublicKeyOperation::pkoDecrypt);
  if (FOutputEncoding == TSBPublicKeyCryptoEncoding::pkeBase64) estimate = ((estimate + 2) / 3) * 4;
  if (outSize < estimate) {
    if (outSize != 0) Fail("Output buffer is too small");
    outSize = estimate;
    return;
  }
  RunBuffered([&] { DecryptInit(); },
              [&] { DecryptUpdate(FInputSpool.data(), static_cast<int32_t>(FInputSpool.size())); },
              [&] { DecryptFinal(); });
  if (outSize < static_cast<int32_t>(FOutput.size())) Fail("Internal error");
  outSize = static_cast<int32_t>(FOutput.size());
  if (!FOutput.empty()) std::memcpy(outBuffer, FOutput.data(), FOutput.size());
}

TSBPublicKeyVerificationResult TElPublicKeyCrypto::VerifyDetached(const void* inBuffer, int32_t inSize,
                                                                  const void* sigBuffer, int32_t sigSize) {
  if (FBusy) Fail("Async operation pending");
  if (!GetSupportsSigning()) Fail("Unsupported operation");
  if (FKeyMaterial == nullptr || !FKeyMaterial->PublicKey()) Fail("Public key not found");
  if (FInputIsHash) {
    const ByteSpan data = Span(inBuffer, inSize);
    FInputSpool.assign(data.begin(), data.end());
  } else {
    DecodeInput(inBuffer, inSize);
  }
  TSBPublicKeyVerificationResult result = TSBPublicKeyVerificationResult::pkvrFailure;
  try {
    VerifyInit(true, sigBuffer, sigSize);
  } catch (const EElCryptoProviderInvalidSignatureError&) {
    return TSBPublicKeyVerificationResult::pkvrInvalidSignature;
  }
  RunBuffered([] {}, [&] { VerifyUpdate(FInputSpool.data(), static_cast<int32_t>(FInputSpool.size())); },
              [&] { result = VerifyFinal(); });
  return result;
}

// ---- TElRSAPublicKeyCrypto ---------------------------------------------------------------------------

namespace {

[[noreturn]] void UnsupportedOID(const ByteArray& oid) {
  const ByteArray dotted = StrToUTF8(OIDToStr(oid));
  throw EElPublicKeyCryptoError("Unsupported algorithm: " + std::string(dotted.begin(), dotted.end()));
}

bool IsRSACertAlgorithm(int32_t alg) {
  switch (alg) {
    case 0: case 1: case 2: case 3: case 7: case 8: case 9: case 10: case 13: case 33:
      return true;
    default:
      return (alg >= 48 && alg <= 51) || (alg >= 62 && alg <= 69);
  }
}

}  // namespace

TElRSAPublicKeyCrypto::TElRSAPublicKeyCrypto(int32_t alg, TElCustomCryptoProviderManager* manager,
                                             TElCustomCryptoProvider* prov)
    : TElPublicKeyCrypto(manager, prov) {
  RegisterBuiltInRSA();
  Reset();
  FHashFuncOID.clear();
  FOID.clear();
  // rsaEncryption and its hash variants, and the RSA public-key code itself.
  if (IsRSACertAlgorithm(alg) || alg == 0x7401) {
    FSupportsSigning = true;
    FSupportsEncryption = true;
    FCryptoType = TSBRSAPublicKeyCryptoType::rsapktPKCS1;
    if (alg == 0x7401) {
      FOID = SB_OID_RSAENCRYPTION;
    } else {
      FOID = GetOIDByPKAlgorithm(alg);
      if (FOID.empty()) FOID = GetOIDBySigAlgorithm(alg);
    }
  } else if (alg == 11) {
    FSupportsSigning = true;
    FOID = SB_OID_RSAPSS;
    FCryptoType = TSBRSAPublicKeyCryptoType::rsapktPSS;
  } else if (alg == 12) {
    FSupportsEncryption = true;
    FOID = SB_OID_RSAOAEP;
    FCryptoType = TSBRSAPublicKeyCryptoType::rsapktOAEP;
  }
  if (FOID.empty()) {
    throw EElPublicKeyCryptoError(FormatErrorMessage("Unsupported algorithm: %d", {alg}));
  }
  FHashAlg = (alg == 0x7401 || alg == 0 || alg == 11 || alg == 12) ? 0x7FFF : GetHashAlgorithmBySigAlgorithm(alg);
}

TElRSAPublicKeyCrypto::TElRSAPublicKeyCrypto(const ByteArray& oid, TElCustomCryptoProviderManager* manager,
                                             TElCustomCryptoProvider* prov)
    : TElPublicKeyCrypto(manager, prov) {
  RegisterBuiltInRSA();
  Reset();
  FOID = oid;
  if (oid == ByteArray(SB_OID_RSAPSS)) {
    FSupportsSigning = true;
    FCryptoType = TSBRSAPublicKeyCryptoType::rsapktPSS;
  } else if (oid == ByteArray(SB_OID_RSAOAEP)) {
    FSupportsEncryption = true;
    FCryptoType = TSBRSAPublicKeyCryptoType::rsapktOAEP;
  } else if (oid == ByteArray(SB_OID_RSAENCRYPTION) || GetSigAlgorithmByOID(oid) != 0x7FFF) {
    const int32_t sigAlg = GetSigAlgorithmByOID(oid);
    if (!(oid == ByteArray(SB_OID_RSAENCRYPTION)) && !IsRSACertAlgorithm(sigAlg)) {
      UnsupportedOID(oid);
    }
    FSupportsSigning = true;
    FSupportsEncryption = true;
    FCryptoType = TSBRSAPublicKeyCryptoType::rsapktPKCS1;
    if (!(oid == ByteArray(SB_OID_RSAENCRYPTION))) FHashAlg = GetHashAlgorithmBySigAlgorithm(sigAlg);
  } else {
    UnsupportedOID(oid);
  }
}

TElRSAPublicKeyCrypto::TElRSAPublicKeyCrypto(TElCustomCryptoProvider* prov)
    : TElRSAPublicKeyCrypto(0, nullptr, prov) {}

TElRSAPublicKeyCrypto::TElRSAPublicKeyCrypto(TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov)
    : TElRSAPublicKeyCrypto(0, manager, prov) {}

void TElRSAPublicKeyCrypto::Reset() {
  FSupportsEncryption = false;
  FSupportsSigning = false;
  FInputIsHash = false;
  FUseAlgorithmPrefix = true;
  FCryptoType = TSBRSAPublicKeyCryptoType::rsapktPKCS1;
  FInputEncoding = TSBPublicKeyCryptoEncoding::pkeBinary;
  FOutputEncoding = TSBPublicKeyCryptoEncoding::pkeBinary;
  FHashFuncOID.clear();
}

bool TElRSAPublicKeyCrypto::IsAlgorithmSupported(int32_t alg) {
  return (alg >= 0 && alg <= 3) || (alg >= 7 && alg <= 12) || (alg >= 48 && alg <= 51) || (alg >= 62 && alg <= 69) ||
         alg == 0x7401;
}

bool TElRSAPublicKeyCrypto::IsAlgorithmSupported(const ByteArray& oid) {
  if (oid == ByteArray(SB_OID_RSAENCRYPTION) || oid == ByteArray(SB_OID_RSAPSS) || oid == ByteArray(SB_OID_RSAOAEP)) {
    return true;
  }
  const int32_t sigAlg = GetSigAlgorithmByOID(oid);
  return sigAlg != 0x7FFF && IsRSACertAlgorithm(sigAlg);
}

void TElRSAPublicKeyCrypto::SetKeyMaterial(TElPublicKeyMaterial* value) {
  if (FBusy) return;
  if (value != nullptr && dynamic_cast<TElRSAKeyMaterial*>(value) == nullptr) Fail("Bad key material");
  FKeyMaterial = value;
}

void TElRSAPublicKeyCrypto::PushContextProp(const ByteArray& propID, const ByteArray& value) {
  if (FContext) FContext->SetContextProp(propID, value);
}

void TElRSAPublicKeyCrypto::SetCryptoType(TSBRSAPublicKeyCryptoType value) {
  if (FBusy) return;
  FCryptoType = value;
  FSupportsEncryption = value != TSBRSAPublicKeyCryptoType::rsapktPSS;
  FSupportsSigning = value != TSBRSAPublicKeyCryptoType::rsapktOAEP;
  switch (value) {
    case TSBRSAPublicKeyCryptoType::rsapktSSL3:
      PushContextProp(SB_CTXPROP_HASH_ALGORITHM, ByteArray(SB_OID_SSL3));
      break;
    case TSBRSAPublicKeyCryptoType::rsapktOAEP: PushContextProp(SB_CTXPROP_ALGORITHM_SCHEME, SB_ALGSCHEME_OAEP); break;
    case TSBRSAPublicKeyCryptoType::rsapktPSS: PushContextProp(SB_CTXPROP_ALGORITHM_SCHEME, SB_ALGSCHEME_PSS); break;
    default: PushContextProp(SB_CTXPROP_ALGORITHM_SCHEME, SB_ALGSCHEME_PKCS1); break;
  }
}

void TElRSAPublicKeyCrypto::SetUseAlgorithmPrefix(bool value) {
  if (FBusy) return;
  FUseAlgorithmPrefix = value;
  PushContextProp(SB_CTXPROP_USE_ALGORITHM_PREFIX, GetBufferFromBool(value));
}

void TElRSAPublicKeyCrypto::SetHashFuncOID(const ByteArray& value) {
  if (FBusy) return;
  FHashFuncOID = value;
  PushContextProp(SB_CTXPROP_HASH_FUNC_OID, value);
}

void TElRSAPublicKeyCrypto::AdjustContextProps(TElRelativeDistinguishedName& params) {
  TElPublicKeyCrypto::AdjustContextProps(params);
  params.Add(SB_CTXPROP_USE_ALGORITHM_PREFIX, GetBufferFromBool(FUseAlgorithmPrefix), 0);
  params.Add(SB_CTXPROP_HASH_FUNC_OID, FHashFuncOID, 0);
  if (FCryptoType == TSBRSAPublicKeyCryptoType::rsapktSSL3) {
    params.Add(SB_CTXPROP_HASH_ALGORITHM, ByteArray(SB_OID_SSL3), 0);
    return;
  }
  params.Add(SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(FHashAlg), 0);
  switch (FCryptoType) {
    case TSBRSAPublicKeyCryptoType::rsapktOAEP: params.Add(SB_CTXPROP_ALGORITHM_SCHEME, SB_ALGSCHEME_OAEP, 0); break;
    case TSBRSAPublicKeyCryptoType::rsapktPSS: params.Add(SB_CTXPROP_ALGORITHM_SCHEME, SB_ALGSCHEME_PSS, 0); break;
    default: params.Add(SB_CTXPROP_ALGORITHM_SCHEME, SB_ALGSCHEME_PKCS1, 0); break;
  }
}

std::unique_ptr<TElRelativeDistinguishedName> TElRSAPublicKeyCrypto::MakeContextProps() {
  auto params = std::make_unique<TElRelativeDistinguishedName>();
  AdjustContextProps(*params);
  return params;
}

TElRSAKeyMaterial* TElRSAPublicKeyCrypto::RSAMaterial(bool needSecret) const {
  auto* material = dynamic_cast<TElRSAKeyMaterial*>(FKeyMaterial);
  if (material == nullptr || (needSecret && !material->SecretKey())) Fail("Bad key material");
  return material;
}

void TElRSAPublicKeyCrypto::SignInit(bool detached) {
  if (!FSupportsSigning) Fail("Unsupported operation");
  TElRSAKeyMaterial* material = RSAMaterial(true);
  if (!detached) Fail("Only detached signatures are supported");
  FSpool.clear();
  auto params = MakeContextProps();
  TElCustomCryptoProvider* prov =
      GetSuitableCryptoProvider(TSBPublicKeyOperation::pkoSignDetached, 0x7401, params.get());
  FContext = prov->SignInit(0x7401, material->CryptoKey(), true, params.get(), {}, nullptr);
}

namespace {

// The provider's two-call Update: learn the count, grow the spool, write at its old end.
template <class Call>
void GrowBy(ByteArray& spool, Call call) {
  int32_t size = 0;
  call(nullptr, size);
  const size_t old = spool.size();
  spool.resize(old + static_cast<size_t>(std::max(size, 1)));
  int32_t written = std::max(size, 1);
  call(spool.data() + old, written);
  spool.resize(old + static_cast<size_t>(std::max(written, 0)));
}

}  // namespace

void TElRSAPublicKeyCrypto::SignUpdate(const void* buffer, int32_t size) {
  TElCustomCryptoProvider* prov = FContext->CryptoProvider();
  GrowBy(FSpool, [&](void* out, int32_t& outSize) {
    prov->SignUpdate(FContext.get(), buffer, size, out, outSize, nullptr, {}, nullptr);
  });
}

void TElRSAPublicKeyCrypto::SignFinal() {
  TElCustomCryptoProvider* prov = FContext->CryptoProvider();
  GrowBy(FSpool, [&](void* out, int32_t& outSize) {
    prov->SignFinal(FContext.get(), out, outSize, nullptr, {}, nullptr);
  });
  WriteToOutput(FSpool.data(), static_cast<int32_t>(FSpool.size()));
  ReleaseContext();
}

void TElRSAPublicKeyCrypto::EncryptInit() {
  TElRSAKeyMaterial* material = RSAMaterial(false);
  if (!FSupportsEncryption) Fail("Unsupported operation");
  FSpool.clear();
  auto params = MakeContextProps();
  TElCustomCryptoProvider* prov = GetSuitableCryptoProvider(TSBPublicKeyOperation::pkoEncrypt, 0x7401, params.get());
  FContext = prov->EncryptInit(0x7401, 0, material->CryptoKey(), params.get(), {}, nullptr);
}

void TElRSAPublicKeyCrypto::EncryptUpdate(const void* buffer, int32_t size) {
  TElCustomCryptoProvider* prov = FContext->CryptoProvider();
  GrowBy(FSpool, [&](void* out, int32_t& outSize) {
    prov->EncryptUpdate(FContext.get(), buffer, size, out, outSize, nullptr, {}, nullptr);
  });
}

void TElRSAPublicKeyCrypto::EncryptFinal() {
  TElCustomCryptoProvider* prov = FContext->CryptoProvider();
  GrowBy(FSpool, [&](void* out, int32_t& outSize) {
    prov->EncryptFinal(FContext.get(), out, outSize, nullptr, {}, nullptr);
  });
  WriteToOutput(FSpool.data(), static_cast<int32_t>(FSpool.size()));
  ReleaseContext();
}

void TElRSAPublicKeyCrypto::DecryptInit() {
  if (!FSupportsEncryption) Fail("Unsupported operation");
  TElRSAKeyMaterial* material = RSAMaterial(true);
  FSpool.clear();
  auto params = MakeContextProps();
  TElCustomCryptoProvider* prov = GetSuitableCryptoProvider(TSBPublicKeyOperation::pkoDecrypt, 0x7401, params.get());
  FContext = prov->DecryptInit(0x7401, 0, material->CryptoKey(), params.get(), {}, nullptr);
}

void TElRSAPublicKeyCrypto::DecryptUpdate(const void* buffer, int32_t size) {
  TElCustomCryptoProvider* prov = FContext->CryptoProvider();
  GrowBy(FSpool, [&](void* out, int32_t& outSize) {
    prov->DecryptUpdate(FContext.get(), buffer, size, out, outSize, nullptr, {}, nullptr);
  });
}

void TElRSAPublicKeyCrypto::DecryptFinal() {
  TElCustomCryptoProvider* prov = FContext->CryptoProvider();
  GrowBy(FSpool, [&](void* out, int32_t& outSize) {
    prov->DecryptFinal(FContext.get(), out, outSize, nullptr, {}, nullptr);
  });
  WriteToOutput(FSpool.data(), static_cast<int32_t>(FSpool.size()));
  ReleaseContext();
}

void TElRSAPublicKeyCrypto::VerifyInit(bool, const void* sigBuffer, int32_t sigSize) {
  TElRSAKeyMaterial* material = RSAMaterial(false);
  if (!material->PublicKey()) Fail("Bad key material");
  if (!FSupportsSigning) Fail("Unsupported operation");
  FSpool.clear();
  auto params = MakeContextProps();
  TElCustomCryptoProvider* prov =
      GetSuitableCryptoProvider(TSBPublicKeyOperation::pkoVerifyDetached, 0x7401, params.get());
  FContext = prov->VerifyInit(0x7401, material->CryptoKey(), sigBuffer, sigSize, params.get(), {}, nullptr);
}

void TElRSAPublicKeyCrypto::VerifyUpdate(const void* buffer, int32_t size) {
  TElCustomCryptoProvider* prov = FContext->CryptoProvider();
  GrowBy(FSpool, [&](void* out, int32_t& outSize) {
    prov->VerifyUpdate(FContext.get(), buffer, size, out, outSize, nullptr, {}, nullptr);
  });
}

TSBPublicKeyVerificationResult TElRSAPublicKeyCrypto::VerifyFinal() {
  TElCustomCryptoProvider* prov = FContext->CryptoProvider();
  int32_t size = 0;
  prov->VerifyFinal(FContext.get(), nullptr, size, nullptr, {}, nullptr);
  ByteArray tail(static_cast<size_t>(std::max(size, 1)));
  size = static_cast<int32_t>(tail.size());
  const int32_t verdict = prov->VerifyFinal(FContext.get(), tail.data(), size, nullptr, {}, nullptr);
  ReleaseContext();
  switch (verdict) {
    case SB_VERIFY_SUCCESS: return TSBPublicKeyVerificationResult::pkvrSuccess;
    case SB_VERIFY_INVALID_SIGNATURE: return TSBPublicKeyVerificationResult::pkvrInvalidSignature;
    case SB_VERIFY_KEY_NOT_FOUND: return TSBPublicKeyVerificationResult::pkvrKeyNotFound;
    default: return TSBPublicKeyVerificationResult::pkvrFailure;
  }
}

int32_t TElRSAPublicKeyCrypto::EstimateOutputSize(const void*, int32_t inSize, TSBPublicKeyOperation operation) {
  if ((operation == TSBPublicKeyOperation::pkoSign || operation == TSBPublicKeyOperation::pkoVerify) &&
      (FCryptoType == TSBRSAPublicKeyCryptoType::rsapktPKCS1 || FCryptoType == TSBRSAPublicKeyCryptoType::rsapktPSS)) {
    Fail("Only detached signatures are supported");
  }
  auto* material = dynamic_cast<TElRSAKeyMaterial*>(FKeyMaterial);
  if (material == nullptr) Fail("Bad key material");
  const int32_t bits = material->Bits();
  // A key that reports no size (some token keys) still gets a bound the signature never exceeds.
  const int32_t keyBytes = bits > 0 ? (bits + 7) / 8 : kMaxRSAOutputBytes;
  if (bits > 0 && (operation == TSBPublicKeyOperation::pkoEncrypt || operation == TSBPublicKeyOperation::pkoDecrypt) &&
      (bits >> 3) < inSize) {
    Fail("Input is too long");
  }
  if (bits > 0 && operation == TSBPublicKeyOperation::pkoSign && FInputIsHash && (bits >> 3) - 11 < inSize) {
    Fail("Input is too long");
  }
  return keyBytes;
}

}  // namespace selvaro
