// The public-key operation objects: the buffer operations with their two-call size rule, the
// provider choice, and the RSA contexts opened on the provider that owns the key.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "security/base/SBConstants.h"
#include "security/base/SBEncoding.h"
#include "security/base/SBStrUtils.h"
#include "security/crypto/SBCryptoProvManager.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/crypto/SBRSA.h"
#include "security/crypto/SBRSAKeyFormats.h"
#include "security/crypto/SBSymmetricCrypto.h"
#include "security/crypto/internal/RSADer.h"
#include "security/asn1/SBAlgorithmIdentifier.h"
#include "security/asn1/SBRDN.h"
#include "security/base/SBSizeQuery.h"
#include "security/crypto/internal/ProviderErrors.h"
#include "security/crypto/internal/PublicKeyWorkingThread.h"

namespace selvaro {

using providererrors::SpanOf;

namespace {

// The largest RSA modulus the software core accepts. A key that reports no size gets this as its
// estimate, so that a size query stays an upper bound and never has to run the operation.
constexpr int32_t kMaxRSAOutputBytes = 16384 / 8;

// Being noreturn, it can end functions that have a return type, such as GetSupportsSigning,
// without a return statement after it.
[[noreturn]] void Fail(const char* message) { throw EElPublicKeyCryptoError(message); }

}  // namespace

// The switch has no default, so a compiler can warn when an enumerator is added without a code. A
// value outside the enumeration drops through to SB_OPTYPE_NONE.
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

// Both pointers are only stored. GetSuitableCryptoProvider later tries the provider first and
// turns to the manager when the provider cannot do the operation.
TElPublicKeyCrypto::TElPublicKeyCrypto(TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov)
    : FCryptoProvider(prov), FCryptoProviderManager(manager) {}

// The worker is stopped before the context goes, because a running operation still uses it. Errors
// end here, since an exception that leaves a destructor terminates the program.
TElPublicKeyCrypto::~TElPublicKeyCrypto() {
  StopAsyncOperation();
  try {
    ReleaseContext();
  } catch (...) {
    // A provider that refuses its own context at teardown leaves nothing we could do.
  }
}

// Does nothing while an asynchronous operation is pending, so the key cannot change under the
// worker. The pointer is kept as given, and the material must outlive its use here.
void TElPublicKeyCrypto::SetKeyMaterial(TElPublicKeyMaterial* value) {
  if (!FBusy) FKeyMaterial = value;
}

// With a context open the value goes to it at once; without one it waits in the field until
// AdjustContextProps puts it among the properties of the next context.
void TElPublicKeyCrypto::SetInputIsHash(bool value) {
  if (FBusy) return;
  FInputIsHash = value;
  if (FContext) FContext->SetContextProp(SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(value));
}

// An open context has the last word: its property replaces the cached FHashAlg, and an empty
// property counts as unknown. So this getter can change the field. During an asynchronous
// operation the context is left alone and the answer is SB_ALGORITHM_UNKNOWN.
int32_t TElPublicKeyCrypto::GetHashAlgorithm() {
  if (FBusy) return SB_ALGORITHM_UNKNOWN;
  if (FContext) {
    const ByteArray oid = FContext->GetContextProp(SB_CTXPROP_HASH_ALGORITHM, {});
    FHashAlg = oid.empty() ? SB_ALGORITHM_UNKNOWN : GetHashAlgorithmByOID(oid);
  }
  return FHashAlg;
}

void TElPublicKeyCrypto::SetHashAlgorithm(int32_t value) {
  if (FBusy) return;
  FHashAlg = value;
  if (FContext) FContext->SetContextProp(SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(value));
}

// CheckOperation asks these before each operation, so a class that overrides neither is refused
// there with the same message as one that answers false.
bool TElPublicKeyCrypto::GetSupportsEncryption() { Fail("Unsupported operation"); }
bool TElPublicKeyCrypto::GetSupportsSigning() { Fail("Unsupported operation"); }

// Collects what a new context must know before any data reaches it. An override calls this first
// and then adds its own properties, as the RSA class does.
void TElPublicKeyCrypto::AdjustContextProps(TElRelativeDistinguishedName& params) {
  params.Add(SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(FInputIsHash), 0);
}

// A class overrides the Init, Update and Final of just those operations it can do; RunBuffered
// calls them in that order, and the rest keep raising the error.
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
// Needs an override in a class that computes, since AnswerSizeQuery and PrepareStream both call it
// before any Init.
int32_t TElPublicKeyCrypto::EstimateOutputSize(const void*, int32_t, TSBPublicKeyOperation) {
  Fail("Unsupported operation");
}

// The single exit for results. FDiscardOutput, set by RunBuffered after a failed Update, drops
// everything; otherwise the bytes go to the caller's stream if one is set, or else collect in
// FOutput for CopyOutput.
void TElPublicKeyCrypto::AppendOutput(const uint8_t* data, size_t size) {
  if (size == 0 || FDiscardOutput) return;
  if (FOutputIsStream && FOutputStream != nullptr) {
    FOutputStream->write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // A stream reports a failed write only through its state, so without this test a full disk
    // would pass for success.
    if (!*FOutputStream) Fail("Internal error");
  } else {
    FOutput.insert(FOutput.end(), data, data + size);
  }
}

// Binary output passes straight through. For Base64 the encoder state in FOutB64Ctx carries over
// between calls, so bytes that do not fill a group of three wait there until RunBuffered finalizes
// the encoding.
void TElPublicKeyCrypto::WriteToOutput(const void* buffer, int32_t size) {
  const ByteSpan data = SpanOf(buffer, size);
  if (FOutputEncoding != TSBPublicKeyCryptoEncoding::pkeBase64) {
    AppendOutput(data.data(), data.size());
    return;
  }
  if (data.empty()) return;
  int32_t textSize = B64EstimateEncodedSize(FOutB64Ctx, static_cast<int32_t>(data.size()));
  ByteArray text(static_cast<size_t>(std::max(textSize, 4)));
  textSize = static_cast<int32_t>(text.size());
  // If the first try fails, textSize is taken as the size the encoder wants, and the same data is
  // offered once more in a buffer of that size. A second failure is an error.
  if (!B64Encode(FOutB64Ctx, data.data(), static_cast<int32_t>(data.size()), text.data(), textSize)) {
    text.resize(static_cast<size_t>(std::max(textSize, 4)));
    textSize = static_cast<int32_t>(text.size());
    if (!B64Encode(FOutB64Ctx, data.data(), static_cast<int32_t>(data.size()), text.data(), textSize)) {
      Fail("Internal error");
    }
  }
  AppendOutput(text.data(), static_cast<size_t>(textSize));
}

// Chooses who does the work. The key and the properties go into every question, so a provider that
// knows the algorithm but not this key or padding is passed over.
TElCustomCryptoProvider* TElPublicKeyCrypto::GetSuitableCryptoProvider(TSBPublicKeyOperation operation,
                                                                       int32_t algorithm,
                                                                       TElRelativeDistinguishedName* params) {
  const int32_t code = ConvertOpType(operation);
  TElCustomCryptoKey* key = FKeyMaterial != nullptr ? FKeyMaterial->CryptoKey() : nullptr;
  TElCustomCryptoProvider* keyProv = FKeyMaterial != nullptr ? FKeyMaterial->CryptoProvider() : nullptr;
  // A provider set on the object comes first, but one that cannot do the operation is skipped
  // rather than treated as an error.
  if (FCryptoProvider != nullptr && FCryptoProvider->IsOperationSupported(code, algorithm, 0, key, params)) {
    return FCryptoProvider;
  }
  // A manager limits the choice: the key's own provider is preferred only if the manager allows
  // it, otherwise the manager picks. The default manager is not asked on this path, so the
  // restriction holds.
  if (FCryptoProviderManager != nullptr) {
    if (keyProv != nullptr && FCryptoProviderManager->IsProviderAllowed(keyProv) &&
        keyProv->IsOperationSupported(code, algorithm, 0, key, params)) {
      return keyProv;
    }
    return FCryptoProviderManager->GetSuitableProvider(code, algorithm, 0, key, params);
  }
  // Without a manager the provider that holds the key comes first, and the default manager is the
  // last resort.
  if (keyProv != nullptr && keyProv->IsOperationSupported(code, algorithm, 0, key, params)) return keyProv;
  return DefaultCryptoProviderManager().GetSuitableProvider(code, algorithm, 0, key, params);
}

// Does nothing here. ReleaseContext calls it while the context is still open, the last moment at
// which properties could be read back from it.
void TElPublicKeyCrypto::SaveContextProps() {}

// Can be called again at no cost, since an empty FContext returns at once. RunBuffered relies on
// this when Final has already released the context before an Update's error is raised.
void TElPublicKeyCrypto::ReleaseContext() {
  if (!FContext) return;
  SaveContextProps();
  TElCustomCryptoProvider* prov = FContext->CryptoProvider();
  if (prov != nullptr) {
    prov->ReleaseCryptoContext(FContext);
  }
  FContext.reset();
}

// Replaces the whole of FInputSpool, so nothing of an earlier operation's input remains. In Base64
// mode characters up to 0x20 are dropped before decoding: "QU I=" followed by a line break becomes
// "QUI=", which decodes to the two bytes "AB".
void TElPublicKeyCrypto::DecodeInput(const void* buffer, int32_t size) {
  const ByteSpan data = SpanOf(buffer, size);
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

// Runs one operation from Init to Final and decides what the caller sees of its output and errors.
// The buffer operations pass an Update that hands over FInputSpool at once; the stream operations
// pass one that loops over chunks.
template <class Init, class Update, class Final>
void TElPublicKeyCrypto::RunBuffered(Init init, Update update, Final final) {
  FOutput.clear();
  const bool base64 = FOutputEncoding == TSBPublicKeyCryptoEncoding::pkeBase64;
  // One line without breaks: the output is a value, not a text file.
  if (base64) B64InitializeEncoding(FOutB64Ctx, 0, emNone, false);
  // Init stands outside the try blocks: if it throws, neither Update nor Final runs and the error
  // goes straight to the caller.
  init();
  // Final runs after a failed Update too, so that no context outlives the operation; the
  // Update's error is the one the caller sees.
  std::exception_ptr updateError;
  try {
    update();
  } catch (...) {
    updateError = std::current_exception();
  }
  // What Final produces after a failed Update is no result: it must not reach a stream.
  FDiscardOutput = static_cast<bool>(updateError);
  // Final normally releases the context itself. If it throws before that, the release happens
  // here, and a stored Update error takes precedence over Final's own.
  try {
    final();
  } catch (...) {
    FDiscardOutput = false;
    ReleaseContext();
    if (updateError) std::rethrow_exception(updateError);
    throw;
  }
  // Must be cleared on both paths, or the next operation on this object would silently lose its
  // output.
  FDiscardOutput = false;
  // Final may succeed on partial input, yet the operation still counts as failed, so the stored
  // error is raised now.
  if (updateError) {
    ReleaseContext();
    std::rethrow_exception(updateError);
  }
  // Sends out the last, possibly padded group. A 256-byte result is 85 full groups and one byte
  // over; that byte becomes the last 4 of the 344 characters. This has to come after Final, whose
  // output is still being encoded until then.
  if (base64) {
    uint8_t tail[16];
    int32_t tailSize = static_cast<int32_t>(sizeof(tail));
    if (!B64FinalizeEncoding(FOutB64Ctx, tail, tailSize)) Fail("Internal error");
    AppendOutput(tail, static_cast<size_t>(tailSize));
  }
}

// Applies the two-call size rule and returns true when the call was only a query. With a 2048-bit
// RSA key the estimate is 256 bytes, or (256 + 2) / 3 * 4 = 344 in Base64. An outSize of 0 is then
// set to 344, 300 raises an error, and 344 or more lets the operation run. The test is against the
// upper bound, so a buffer that would just fit a shorter result is still refused.
bool TElPublicKeyCrypto::AnswerSizeQuery(TSBPublicKeyOperation estimateOperation, int32_t& outSize) {
  int32_t estimate = EstimateOutputSize(FInputSpool.data(), static_cast<int32_t>(FInputSpool.size()),
                                        estimateOperation);
  if (FOutputEncoding == TSBPublicKeyCryptoEncoding::pkeBase64) estimate = ((estimate + 2) / 3) * 4;
  if (outSize >= estimate) return false;
  if (outSize != 0) Fail("Output buffer is too small");
  outSize = estimate;
  return true;
}

// On entry outSize is the capacity, on return the length really used. AnswerSizeQuery has already
// compared the capacity with the estimate, so a result that does not fit means the estimate was
// too low. An empty result leaves outBuffer untouched.
void TElPublicKeyCrypto::CopyOutput(void* outBuffer, int32_t& outSize) {
  if (outSize < static_cast<int32_t>(FOutput.size())) Fail("Internal error");
  outSize = static_cast<int32_t>(FOutput.size());
  if (!FOutput.empty()) std::memcpy(outBuffer, FOutput.data(), FOutput.size());
}

// The gate in front of buffer and stream operations alike: first the busy flag, then what the
// class can do, then the key. It runs before any input is read, so a refused call leaves the
// streams where they were.
void TElPublicKeyCrypto::CheckOperation(TSBPublicKeyOperation operation) {
  if (FBusy) Fail("Async operation pending");
  switch (operation) {
    case TSBPublicKeyOperation::pkoEncrypt:
    case TSBPublicKeyOperation::pkoDecrypt:
      if (!GetSupportsEncryption()) Fail("Unsupported operation");
      break;
    // Signing and verifying share this branch, so GetSupportsSigning answers for both.
    default:
      if (!GetSupportsSigning()) Fail("Unsupported operation");
      break;
  }
  // Decrypting and signing need the secret half, and only they go on to test the key's validity.
  // Encrypting and verifying need just a public key.
  const bool needSecret = operation == TSBPublicKeyOperation::pkoDecrypt ||
                          operation == TSBPublicKeyOperation::pkoSign ||
                          operation == TSBPublicKeyOperation::pkoSignDetached;
  if (needSecret) {
    if (FKeyMaterial == nullptr || !FKeyMaterial->SecretKey()) Fail("Secret key not found");
    OptionallyCheckKeyMaterialValidity();
  } else if (FKeyMaterial == nullptr || !FKeyMaterial->PublicKey()) {
    Fail("Public key not found");
  }
}

// CheckOperation has already ruled out a null key when it calls this, so the first test matters
// only to a caller that has not.
void TElPublicKeyCrypto::OptionallyCheckKeyMaterialValidity() {
  if (FKeyMaterial == nullptr) Fail("Key not found");
  if (!FKeyMaterial->Valid()) Fail("The key is invalid");
}

// With asIs the bytes are copied without decoding, even in Base64 mode. The detached operations
// use this for a digest, which is raw binary: decoding it would drop bytes such as 0x0A and garble
// the rest.
void TElPublicKeyCrypto::SpoolInput(const void* buffer, int32_t size, bool asIs) {
  if (!asIs) {
    DecodeInput(buffer, size);
    return;
  }
  const ByteSpan data = SpanOf(buffer, size);
  FInputSpool.assign(data.begin(), data.end());
}

// The three buffer steps of an operation work on FInputSpool, which SpoolInput must have filled,
// and collect the result in FOutput.
void TElPublicKeyCrypto::InternalEncrypt() {
  RunBuffered([&] { EncryptInit(); },
              [&] { EncryptUpdate(FInputSpool.data(), static_cast<int32_t>(FInputSpool.size())); },
              [&] { EncryptFinal(); });
}

void TElPublicKeyCrypto::InternalDecrypt() {
  RunBuffered([&] { DecryptInit(); },
              [&] { DecryptUpdate(FInputSpool.data(), static_cast<int32_t>(FInputSpool.size())); },
              [&] { DecryptFinal(); });
}

// Differs from InternalSignDetached only in the flag given to SignInit, which asks for a signature
// that carries the data.
void TElPublicKeyCrypto::InternalSign() {
  RunBuffered([&] { SignInit(false); },
              [&] { SignUpdate(FInputSpool.data(), static_cast<int32_t>(FInputSpool.size())); },
              [&] { SignFinal(); });
}

void TElPublicKeyCrypto::InternalSignDetached() {
  RunBuffered([&] { SignInit(true); },
              [&] { SignUpdate(FInputSpool.data(), static_cast<int32_t>(FInputSpool.size())); },
              [&] { SignFinal(); });
}

// VerifyInit runs here, ahead of RunBuffered, so that a signature the provider rejects as
// malformed becomes the verdict pkvrInvalidSignature instead of an exception. Other errors, and
// those raised later, still reach the caller as exceptions.
template <class Init, class Update>
TSBPublicKeyVerificationResult TElPublicKeyCrypto::RunVerify(Init init, Update update) {
  TSBPublicKeyVerificationResult result = TSBPublicKeyVerificationResult::pkvrFailure;
  try {
    init();
  } catch (const EElCryptoProviderInvalidSignatureError&) {
    // RunBuffered, which normally clears the output, is not reached on this path; without this
    // line an earlier result would stay in FOutput.
    FOutput.clear();
    return TSBPublicKeyVerificationResult::pkvrInvalidSignature;
  }
  // The Init step is empty because VerifyInit has already run. The result starts as a failure and
  // changes only when VerifyFinal returns; if Update fails, RunBuffered throws and no verdict is
  // returned.
  RunBuffered([] {}, update, [&] { result = VerifyFinal(); });
  return result;
}

// No separate signature is passed, since here the input carries both the signature and the data.
TSBPublicKeyVerificationResult TElPublicKeyCrypto::InternalVerify() {
  return RunVerify([&] { VerifyInit(false, nullptr, 0); },
                   [&] { VerifyUpdate(FInputSpool.data(), static_cast<int32_t>(FInputSpool.size())); });
}

TSBPublicKeyVerificationResult TElPublicKeyCrypto::InternalVerifyDetached(const void* sigBuffer, int32_t sigSize) {
  // Without a signature a provider would take the data for one and verify that instead.
  if (sigBuffer == nullptr || sigSize <= 0) return TSBPublicKeyVerificationResult::pkvrInvalidSignature;
  return RunVerify([&] { VerifyInit(true, sigBuffer, sigSize); },
                   [&] { VerifyUpdate(FInputSpool.data(), static_cast<int32_t>(FInputSpool.size())); });
}

// The order matters: the key is checked first, the input is decoded so that its real length is
// known, and the size query is answered before any signing takes place. A caller that asks for the
// size passes the input again in the second call.
void TElPublicKeyCrypto::SignDetached(const void* inBuffer, int32_t inSize, void* outBuffer, int32_t& outSize) {
  CheckOperation(TSBPublicKeyOperation::pkoSignDetached);
  SpoolInput(inBuffer, inSize, FInputIsHash);
  if (AnswerSizeQuery(TSBPublicKeyOperation::pkoSignDetached, outSize)) return;
  // Directs the result to FOutput, from which CopyOutput takes it.
  FOutputIsStream = false;
  InternalSignDetached();
  CopyOutput(outBuffer, outSize);
}

// Unlike SignDetached it passes false to SpoolInput, so Base64 input is decoded whatever
// FInputIsHash says.
void TElPublicKeyCrypto::Sign(const void* inBuffer, int32_t inSize, void* outBuffer, int32_t& outSize) {
  CheckOperation(TSBPublicKeyOperation::pkoSign);
  SpoolInput(inBuffer, inSize, false);
  if (AnswerSizeQuery(TSBPublicKeyOperation::pkoSign, outSize)) return;
  FOutputIsStream = false;
  InternalSign();
  CopyOutput(outBuffer, outSize);
}

void TElPublicKeyCrypto::Encrypt(const void* inBuffer, int32_t inSize, void* outBuffer, int32_t& outSize) {
  CheckOperation(TSBPublicKeyOperation::pkoEncrypt);
  SpoolInput(inBuffer, inSize, false);
  if (AnswerSizeQuery(TSBPublicKeyOperation::pkoEncrypt, outSize)) return;
  FOutputIsStream = false;
  InternalEncrypt();
  CopyOutput(outBuffer, outSize);
}

// The bound is usually larger than the result: with a 2048-bit RSA key the caller offers 256
// bytes, and for a five-byte message CopyOutput lowers outSize to 5.
void TElPublicKeyCrypto::Decrypt(const void* inBuffer, int32_t inSize, void* outBuffer, int32_t& outSize) {
  CheckOperation(TSBPublicKeyOperation::pkoDecrypt);
  SpoolInput(inBuffer, inSize, false);
  if (AnswerSizeQuery(TSBPublicKeyOperation::pkoDecrypt, outSize)) return;
  FOutputIsStream = false;
  InternalDecrypt();
  CopyOutput(outBuffer, outSize);
}

TSBPublicKeyVerificationResult TElPublicKeyCrypto::Verify(const void* inBuffer, int32_t inSize, void* outBuffer,
                                                          int32_t& outSize) {
  CheckOperation(TSBPublicKeyOperation::pkoVerify);
  SpoolInput(inBuffer, inSize, false);
  // The size of what a signature can carry is that of a detached signature.
  if (AnswerSizeQuery(TSBPublicKeyOperation::pkoSignDetached, outSize)) {
    // On a size query this value is no verdict, as nothing has been verified yet; only the call
    // with a large enough buffer gives one.
    return TSBPublicKeyVerificationResult::pkvrFailure;
  }
  FOutputIsStream = false;
  const TSBPublicKeyVerificationResult result = InternalVerify();
  CopyOutput(outBuffer, outSize);
  return result;
}

// There is no output and so no size query. Operation and key errors are raised first; a missing
// signature is answered with a verdict, before the input is copied.
TSBPublicKeyVerificationResult TElPublicKeyCrypto::VerifyDetached(const void* inBuffer, int32_t inSize,
                                                                  const void* sigBuffer, int32_t sigSize) {
  CheckOperation(TSBPublicKeyOperation::pkoVerifyDetached);
  if (sigBuffer == nullptr || sigSize <= 0) return TSBPublicKeyVerificationResult::pkvrInvalidSignature;
  SpoolInput(inBuffer, inSize, FInputIsHash);
  FOutputIsStream = false;
  return InternalVerifyDetached(sigBuffer, sigSize);
}

// ---- Stream operations -----------------------------------------------------------------------------

namespace {

// Streams are read and fed in chunks of this size.
constexpr int64_t kStreamChunk = 0x40000;

// The bytes left in a seekable stream; -1 when the stream cannot tell.
int64_t Remaining(std::istream& stream) {
  // Measures by seeking to the end and back, so the read position is the same afterwards. If tellg
  // fails, the stream is not moved at all.
  const std::streampos pos = stream.tellg();
  if (pos == std::streampos(-1)) return -1;
  stream.seekg(0, std::ios::end);
  const std::streampos end = stream.tellg();
  stream.seekg(pos);
  return std::max<int64_t>(0, static_cast<int64_t>(end - pos));
}

// A count of 0 or less means the rest of the stream, and a -1 from Remaining is passed on as
// "length unknown".
int64_t StreamCount(std::istream& stream, int32_t count) { return count > 0 ? count : Remaining(stream); }

// An unknown length is read as INT64_MAX, which leaves the end of the stream to stop the loop. A
// stream that ends before count bytes is no error; the shorter data is returned.
ByteArray ReadAll(std::istream& stream, int32_t count) {
  const int64_t total = StreamCount(stream, count);
  ByteArray data;
  ByteArray chunk(static_cast<size_t>(kStreamChunk));
  for (int64_t left = total < 0 ? INT64_MAX : total; left > 0;) {
    stream.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(std::min(left, kStreamChunk)));
    const auto got = static_cast<size_t>(stream.gcount());
    if (got == 0) break;
    data.insert(data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    left -= static_cast<int64_t>(got);
  }
  return data;
}

// A stream operation's output goes to the caller's stream for its duration, also on errors.
class StreamOutputScope {
 public:
  // Holds references to the operation object's own fields, so AppendOutput sees the new target at
  // once.
  StreamOutputScope(std::ostream*& stream, bool& isStream, std::ostream& target) : FStream(stream), FIsStream(isStream) {
    FStream = &target;
    FIsStream = true;
  }
  // Resets to no stream rather than to earlier values, so these scopes must not be nested on one
  // object. It also keeps the object from holding a pointer to a stream the caller may destroy.
  ~StreamOutputScope() {
    FStream = nullptr;
    FIsStream = false;
  }
  StreamOutputScope(const StreamOutputScope&) = delete;
  StreamOutputScope& operator=(const StreamOutputScope&) = delete;

 private:
  std::ostream*& FStream;
  bool& FIsStream;
};

}  // namespace

// Passes a stream to update piece by piece, decoding Base64 on the way if asked. A stream of
// 600000 bytes with decode off gives updates of 262144, 262144 and 75712 bytes. As in ReadAll, a
// negative count reads to the end and an early end is accepted.
template <class Update>
void TElPublicKeyCrypto::FeedStream(std::istream& stream, int64_t count, bool decode, Update update) {
  // The decoder state lasts over the whole stream, so a group of four characters cut by a chunk
  // boundary is completed with the next chunk.
  if (decode) B64InitializeDecoding(FInB64Ctx, false);
  ByteArray chunk(static_cast<size_t>(kStreamChunk));
  ByteArray text, plain;
  for (int64_t left = count < 0 ? INT64_MAX : count; left > 0;) {
    // A cancelled asynchronous operation stops between chunks.
    if (FWorkingThread && FWorkingThread->Terminated()) AsyncOperationCanceled();
    stream.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(std::min(left, kStreamChunk)));
    const auto got = static_cast<size_t>(stream.gcount());
    if (got == 0) break;
    left -= static_cast<int64_t>(got);
    if (!decode) {
      // The cast cannot overflow, since got is at most the chunk size.
      update(chunk.data(), static_cast<int32_t>(got));
      continue;
    }
    // Line breaks and blanks between groups are no part of the data.
    text.clear();
    for (size_t i = 0; i < got; ++i) {
      if (chunk[i] > 0x20) text.push_back(chunk[i]);
    }
    // A chunk of nothing but line breaks and blanks has no characters for the decoder.
    if (text.empty()) continue;
    // Four characters give three bytes, so 262144 characters need 196608. The extra 8 leave room
    // for an incomplete last group and for characters kept from the chunk before.
    plain.resize(text.size() / 4 * 3 + 8);
    auto plainSize = static_cast<int32_t>(plain.size());
    if (!B64Decode(FInB64Ctx, text.data(), static_cast<int32_t>(text.size()), plain.data(), plainSize)) {
      Fail("Invalid Base64 encoding");
    }
    if (plainSize > 0) update(plain.data(), plainSize);
  }
  // The decoder may still hold bytes of the last group, so they are fetched and passed on here; a
  // text it cannot finish is reported as invalid.
  if (decode) {
    uint8_t tail[8];
    int32_t tailSize = static_cast<int32_t>(sizeof(tail));
    if (!B64FinalizeDecoding(FInB64Ctx, tail, tailSize)) Fail("Invalid Base64 encoding");
    if (tailSize > 0) update(tail, tailSize);
  }
}

// Splits an operation in two: checks and counting happen now, so their errors reach the caller at
// once, while the returned function does the actual work when it is called. It holds the object
// and both streams by address, so all three must outlive it.
std::function<void()> TElPublicKeyCrypto::PrepareStream(TSBPublicKeyOperation operation, std::istream& inStream,
                                                       std::ostream& outStream, int32_t count) {
  CheckOperation(operation);
  const bool base64 = FInputEncoding == TSBPublicKeyCryptoEncoding::pkeBase64;
  bool decode = base64;
  int64_t total = count;
  // The estimates in this switch are not kept; EstimateOutputSize is called for the exceptions it
  // raises, such as "Input is too long", before the streams are read.
  switch (operation) {
    case TSBPublicKeyOperation::pkoEncrypt:
    case TSBPublicKeyOperation::pkoDecrypt:
      // Base64 text carries three bytes in four characters; the check is on the bytes.
      EstimateOutputSize(nullptr, base64 ? count / 4 * 3 : count, operation);
      total = StreamCount(inStream, count);
      break;
    default:
      total = StreamCount(inStream, count);
      // The stream length is 64-bit and the estimate takes 32 bits, so it is clamped: an unknown
      // length of -1 becomes 0, and anything above INT32_MAX becomes INT32_MAX.
      EstimateOutputSize(nullptr, static_cast<int32_t>(std::clamp<int64_t>(total, 0, INT32_MAX)), operation);
      // A digest is taken as it stands; only data is decoded.
      if (operation == TSBPublicKeyOperation::pkoSignDetached) decode = base64 && !FInputIsHash;
      break;
  }
  // Streams cannot be copied into a lambda, so their addresses are captured by value. The
  // reference parameters themselves end when this method returns.
  std::ostream* out = &outStream;
  std::istream* in = &inStream;
  return [this, operation, in, out, total, decode] {
    // The scope starts when the function runs, not when it is prepared, and its destructor also
    // ends the redirection when an exception passes through.
    StreamOutputScope scope(FOutputStream, FOutputIsStream, *out);
    // Wraps each Update method so that FeedStream needs to know nothing about the operation it
    // feeds.
    const auto feed = [&](auto update) { FeedStream(*in, total, decode, update); };
    switch (operation) {
      case TSBPublicKeyOperation::pkoEncrypt:
        RunBuffered([&] { EncryptInit(); }, [&] { feed([&](const void* b, int32_t n) { EncryptUpdate(b, n); }); },
                    [&] { EncryptFinal(); });
        break;
      case TSBPublicKeyOperation::pkoDecrypt:
        RunBuffered([&] { DecryptInit(); }, [&] { feed([&](const void* b, int32_t n) { DecryptUpdate(b, n); }); },
                    [&] { DecryptFinal(); });
        break;
      // Covers both signing forms; the comparison tells SignInit which of the two is wanted.
      default:
        RunBuffered([&] { SignInit(operation == TSBPublicKeyOperation::pkoSignDetached); },
                    [&] { feed([&](const void* b, int32_t n) { SignUpdate(b, n); }); }, [&] { SignFinal(); });
        break;
    }
  };
}

// The counterpart of PrepareStream for signatures that carry their data. It is separate because
// its function returns a verdict. Data recovered from the signature goes to outStream through
// AppendOutput.
std::function<TSBPublicKeyVerificationResult()> TElPublicKeyCrypto::PrepareVerify(std::istream& inStream,
                                                                                   std::ostream& outStream,
                                                                                   int32_t count) {
  CheckOperation(TSBPublicKeyOperation::pkoVerify);
  const bool decode = FInputEncoding == TSBPublicKeyCryptoEncoding::pkeBase64;
  const int64_t total = StreamCount(inStream, count);
  std::istream* in = &inStream;
  std::ostream* out = &outStream;
  return [this, in, out, total, decode] {
    StreamOutputScope scope(FOutputStream, FOutputIsStream, *out);
    return RunVerify([&] { VerifyInit(false, nullptr, 0); },
                     [&] { FeedStream(*in, total, decode, [&](const void* b, int32_t n) { VerifyUpdate(b, n); }); });
  };
}

std::function<TSBPublicKeyVerificationResult()> TElPublicKeyCrypto::PrepareVerifyDetached(std::istream& inStream,
                                                                                           std::istream& sigStream,
                                                                                           int32_t sigCount,
                                                                                           int32_t inCount) {
  CheckOperation(TSBPublicKeyOperation::pkoVerifyDetached);
  // The signature is read in full and as raw bytes, because VerifyInit needs it before the first
  // data chunk. Sharing it lets copies of the returned function use the same bytes.
  auto signature = std::make_shared<const ByteArray>(ReadAll(sigStream, sigCount));
  const bool decode = !FInputIsHash && FInputEncoding == TSBPublicKeyCryptoEncoding::pkeBase64;
  // With an empty signature the verdict is already settled, so the data stream is not even
  // measured.
  const int64_t total = signature->empty() ? 0 : StreamCount(inStream, inCount);
  std::istream* in = &inStream;
  return [this, in, signature, total, decode] {
    if (signature->empty()) return TSBPublicKeyVerificationResult::pkvrInvalidSignature;
    // No output stream belongs to a detached verification, so anything produced would collect in
    // FOutput.
    FOutputIsStream = false;
    return RunVerify([&] { VerifyInit(true, signature->data(), static_cast<int32_t>(signature->size())); },
                     [&] { FeedStream(*in, total, decode, [&](const void* b, int32_t n) { VerifyUpdate(b, n); }); });
  };
}

// Prepares and runs in one expression. The function object is gone when the statement ends, so the
// caller's streams are not referred to any longer.
void TElPublicKeyCrypto::Encrypt(std::istream& inStream, std::ostream& outStream, int32_t count) {
  PrepareStream(TSBPublicKeyOperation::pkoEncrypt, inStream, outStream, count)();
}

void TElPublicKeyCrypto::Decrypt(std::istream& inStream, std::ostream& outStream, int32_t count) {
  PrepareStream(TSBPublicKeyOperation::pkoDecrypt, inStream, outStream, count)();
}

void TElPublicKeyCrypto::Sign(std::istream& inStream, std::ostream& outStream, int32_t count) {
  PrepareStream(TSBPublicKeyOperation::pkoSign, inStream, outStream, count)();
}

void TElPublicKeyCrypto::SignDetached(std::istream& inStream, std::ostream& outStream, int32_t count) {
  PrepareStream(TSBPublicKeyOperation::pkoSignDetached, inStream, outStream, count)();
}

TSBPublicKeyVerificationResult TElPublicKeyCrypto::Verify(std::istream& inStream, std::ostream& outStream,
                                                          int32_t count) {
  return PrepareVerify(inStream, outStream, count)();
}

// The signature's count comes before the data's count, unlike the order in which one might add
// them; for both, 0 or less reads to the end of the stream.
TSBPublicKeyVerificationResult TElPublicKeyCrypto::VerifyDetached(std::istream& inStream, std::istream& sigStream,
                                                                  int32_t sigCount, int32_t inCount) {
  return PrepareVerifyDetached(inStream, sigStream, sigCount, inCount)();
}

// By default parameters are neither read nor written, and the call passes without an error. The
// RSA class overrides both.
void TElPublicKeyCrypto::LoadParameters(TElAlgorithmIdentifier*) {}
void TElPublicKeyCrypto::SaveParameters(TElAlgorithmIdentifier*) {}

std::unique_ptr<TElKeyMaterial> TElPublicKeyCrypto::DecryptKey(const void*, int32_t, const ByteArray&,
                                                               const ByteArray&) {
  Fail("Unsupported operation");
}

// ---- TElRSAPublicKeyCrypto ---------------------------------------------------------------------------

namespace {

[[noreturn]] void UnsupportedOID(const ByteArray& oid) {
  const ByteArray dotted = StrToUTF8(OIDToStr(oid));
  throw EElPublicKeyCryptoError("Unsupported algorithm: " + std::string(dotted.begin(), dotted.end()));
}

// Codes that stand for RSA with PKCS#1 padding. 11 and 12 are left out on purpose: the constructor
// gives them the PSS and OAEP schemes, each with only one of the two abilities.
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
  // Turns both abilities off and selects PKCS#1, so each branch below only has to switch on what
  // its algorithm allows.
  Reset();
  FHashFuncOID.clear();
  FOID.clear();
  // rsaEncryption and its hash variants, and the RSA public-key code itself.
  if (IsRSACertAlgorithm(alg) || alg == SB_ALGORITHM_PK_RSA) {
    FSupportsSigning = true;
    FSupportsEncryption = true;
    FCryptoType = TSBRSAPublicKeyCryptoType::rsapktPKCS1;
    if (alg == SB_ALGORITHM_PK_RSA) {
      FOID = SB_OID_RSAENCRYPTION;
    } else {
      // The key lookup is tried first and the signature lookup fills in, since the codes in this
      // branch include both kinds.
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
  // FOID was cleared above, so an empty one here shows either that no branch took alg or that no
  // OID was found for it. With alg 5, for example, no branch matches and the message is
  // "Unsupported algorithm: 5".
  if (FOID.empty()) {
    throw EElPublicKeyCryptoError(FormatErrorMessage("Unsupported algorithm: %d", {alg}));
  }
  // These codes name a key or a padding scheme but no hash, so the hash stays unknown until
  // SetHashAlgorithm or LoadParameters supplies it.
  const bool keyOnly = alg == SB_ALGORITHM_PK_RSA || alg == SB_CERT_ALGORITHM_ID_RSA_ENCRYPTION ||
                       alg == SB_CERT_ALGORITHM_ID_RSAPSS || alg == SB_CERT_ALGORITHM_ID_RSAOAEP;
  FHashAlg = keyOnly ? SB_ALGORITHM_UNKNOWN : GetHashAlgorithmBySigAlgorithm(alg);
}

TElRSAPublicKeyCrypto::TElRSAPublicKeyCrypto(const ByteArray& oid, TElCustomCryptoProviderManager* manager,
                                             TElCustomCryptoProvider* prov)
    : TElPublicKeyCrypto(manager, prov) {
  RegisterBuiltInRSA();
  Reset();
  // Stored before it is recognised, which does no harm: an unsupported OID throws at the end, and
  // no object comes into being.
  FOID = oid;
  if (oid == ByteArray(SB_OID_RSAPSS)) {
    FSupportsSigning = true;
    FCryptoType = TSBRSAPublicKeyCryptoType::rsapktPSS;
  } else if (oid == ByteArray(SB_OID_RSAOAEP)) {
    FSupportsEncryption = true;
    FCryptoType = TSBRSAPublicKeyCryptoType::rsapktOAEP;
  } else if (const int32_t sigAlg = GetAlgorithmByOID(oid, false); IsRSACertAlgorithm(sigAlg)) {
    // rsaEncryption (0) and RSA with a hash, the ISO 9796 RIPEMD-160 identifier among them.
    FSupportsSigning = true;
    FSupportsEncryption = true;
    FCryptoType = TSBRSAPublicKeyCryptoType::rsapktPKCS1;
    // Code 0 names no hash, so FHashAlg keeps its initial value, as it does in the PSS and OAEP
    // branches.
    if (sigAlg != 0) FHashAlg = GetHashAlgorithmBySigAlgorithm(sigAlg);
  } else {
    UnsupportedOID(oid);
  }
}

// Algorithm 0 is plain rsaEncryption, which gives an object for PKCS#1 signing and encryption with
// no hash chosen yet.
TElRSAPublicKeyCrypto::TElRSAPublicKeyCrypto(TElCustomCryptoProvider* prov)
    : TElRSAPublicKeyCrypto(0, nullptr, prov) {}

TElRSAPublicKeyCrypto::TElRSAPublicKeyCrypto(TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov)
    : TElRSAPublicKeyCrypto(0, manager, prov) {}

// The worker has to stop while this class still exists. In the base destructor the calls to
// SignUpdate and the like would already resolve to the base versions, which only throw, and the
// RSA fields would be gone.
TElRSAPublicKeyCrypto::~TElRSAPublicKeyCrypto() { StopAsyncOperation(); }

// For salt size, trailer field and mask generation 0 means "not set": AdjustContextProps leaves
// them out, and SaveParameters writes the defaults instead. The hash and the OID are not touched,
// so the constructors see to those themselves.
void TElRSAPublicKeyCrypto::Reset() {
  FSupportsEncryption = false;
  FSupportsSigning = false;
  FInputIsHash = false;
  FUseAlgorithmPrefix = true;
  FCryptoType = TSBRSAPublicKeyCryptoType::rsapktPKCS1;
  FInputEncoding = TSBPublicKeyCryptoEncoding::pkeBinary;
  FOutputEncoding = TSBPublicKeyCryptoEncoding::pkeBinary;
  FHashFuncOID.clear();
  FSaltSize = 0;
  FTrailerField = 0;
  FMGFAlgorithm = 0;
  FStrLabel.clear();
}

bool TElRSAPublicKeyCrypto::IsAlgorithmSupported(int32_t alg) {
  return (alg >= 0 && alg <= 3) || (alg >= 7 && alg <= 12) || (alg >= 48 && alg <= 51) || (alg >= 62 && alg <= 69) ||
         alg == SB_ALGORITHM_PK_RSA;
}

// PSS and OAEP are tested by OID because IsRSACertAlgorithm does not include their codes.
bool TElRSAPublicKeyCrypto::IsAlgorithmSupported(const ByteArray& oid) {
  if (oid == ByteArray(SB_OID_RSAENCRYPTION) || oid == ByteArray(SB_OID_RSAPSS) || oid == ByteArray(SB_OID_RSAOAEP)) {
    return true;
  }
  return IsRSACertAlgorithm(GetAlgorithmByOID(oid, false));
}

// The class is tested before the assignment, so a refused material leaves the former key in place.
// Null is accepted and clears the key.
void TElRSAPublicKeyCrypto::SetKeyMaterial(TElPublicKeyMaterial* value) {
  if (FBusy) return;
  if (value != nullptr && dynamic_cast<TElRSAKeyMaterial*>(value) == nullptr) Fail("Bad key material");
  FKeyMaterial = value;
}

// Keeps an open context in step with a setter. With no context the value stays in the field, and
// MakeContextProps hands it over at the next Init.
void TElRSAPublicKeyCrypto::PushContextProp(const ByteArray& propID, const ByteArray& value) {
  if (FContext) FContext->SetContextProp(propID, value);
}

// Also resets what the object can do: PSS only signs, OAEP only encrypts, the other types do both.
// CheckOperation and the Init methods then refuse whatever the new type lacks.
void TElRSAPublicKeyCrypto::SetCryptoType(TSBRSAPublicKeyCryptoType value) {
  if (FBusy) return;
  FCryptoType = value;
  FSupportsEncryption = value != TSBRSAPublicKeyCryptoType::rsapktPSS;
  FSupportsSigning = value != TSBRSAPublicKeyCryptoType::rsapktOAEP;
  switch (value) {
    // SSL3 is signalled through the hash property, not through a scheme, just as
    // AdjustContextProps does for a new context.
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

// Reads the value back from an open context, which may differ from what was set, and keeps it in
// the field so that it is still known after the context is released.
int32_t TElRSAPublicKeyCrypto::GetSaltSize() {
  if (!FBusy && FContext) FSaltSize = GetIntegerPropFromBuffer(FContext->GetContextProp(SB_CTXPROP_SALT_SIZE, {}), 0);
  return FSaltSize;
}

void TElRSAPublicKeyCrypto::SetSaltSize(int32_t value) {
  if (FBusy) return;
  FSaltSize = value;
  PushContextProp(SB_CTXPROP_SALT_SIZE, GetBufferFromInteger(value));
}

int32_t TElRSAPublicKeyCrypto::GetTrailerField() {
  if (!FBusy && FContext) {
    FTrailerField = GetIntegerPropFromBuffer(FContext->GetContextProp(SB_CTXPROP_TRAILER_FIELD, {}), 0);
  }
  return FTrailerField;
}

void TElRSAPublicKeyCrypto::SetTrailerField(int32_t value) {
  if (FBusy) return;
  FTrailerField = value;
  PushContextProp(SB_CTXPROP_TRAILER_FIELD, GetBufferFromInteger(value));
}

// The context stores the mask generation as an OID and the field as a code, so the getter and the
// setter convert in opposite directions.
int32_t TElRSAPublicKeyCrypto::GetMGFAlgorithm() {
  if (!FBusy && FContext) {
    FMGFAlgorithm = GetAlgorithmByOID(FContext->GetContextProp(SB_CTXPROP_MGF_ALGORITHM, {}), false);
  }
  return FMGFAlgorithm;
}

void TElRSAPublicKeyCrypto::SetMGFAlgorithm(int32_t value) {
  if (FBusy) return;
  FMGFAlgorithm = value;
  PushContextProp(SB_CTXPROP_MGF_ALGORITHM, GetOIDByAlgorithm(value));
}

namespace {
// Takes the low byte of each character, so a label should stay within U+0000 to U+00FF. There
// GetStrLabel and LoadParameters, which widen each byte to a character, restore it exactly.
ByteArray LabelBytes(const UString& label) {
  ByteArray bytes;
  for (char16_t c : label) bytes.push_back(static_cast<uint8_t>(c));
  return bytes;
}
}  // namespace

UString TElRSAPublicKeyCrypto::GetStrLabel() {
  if (!FBusy && FContext) {
    const ByteArray v = FContext->GetContextProp(SB_CTXPROP_STR_LABEL, {});
    FStrLabel.assign(v.begin(), v.end());
  }
  return FStrLabel;
}

void TElRSAPublicKeyCrypto::SetStrLabel(const UString& value) {
  if (FBusy) return;
  FStrLabel = value;
  PushContextProp(SB_CTXPROP_STR_LABEL, LabelBytes(value));
}

void TElRSAPublicKeyCrypto::AdjustContextProps(TElRelativeDistinguishedName& params) {
  TElPublicKeyCrypto::AdjustContextProps(params);
  params.Add(SB_CTXPROP_USE_ALGORITHM_PREFIX, GetBufferFromBool(FUseAlgorithmPrefix), 0);
  params.Add(SB_CTXPROP_HASH_FUNC_OID, FHashFuncOID, 0);
  // The SSL3 hash OID takes the place of FHashAlg, and the early return keeps a scheme from being
  // added next to it.
  if (FCryptoType == TSBRSAPublicKeyCryptoType::rsapktSSL3) {
    params.Add(SB_CTXPROP_HASH_ALGORITHM, ByteArray(SB_OID_SSL3), 0);
    return;
  }
  params.Add(SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(FHashAlg), 0);
  switch (FCryptoType) {
    case TSBRSAPublicKeyCryptoType::rsapktOAEP:
      params.Add(SB_CTXPROP_ALGORITHM_SCHEME, SB_ALGSCHEME_OAEP, 0);
      // The label and the mask generation are part of the padding: dropped here, the other side
      // could not decrypt what we encrypt.
      if (!FStrLabel.empty()) params.Add(SB_CTXPROP_STR_LABEL, LabelBytes(FStrLabel), 0);
      if (FMGFAlgorithm != 0) params.Add(SB_CTXPROP_MGF_ALGORITHM, GetOIDByAlgorithm(FMGFAlgorithm), 0);
      break;
    case TSBRSAPublicKeyCryptoType::rsapktPSS:
      params.Add(SB_CTXPROP_ALGORITHM_SCHEME, SB_ALGSCHEME_PSS, 0);
      // Values of 0 are not sent, so the provider applies its own defaults instead of taking 0 as
      // a wish.
      if (FSaltSize != 0) params.Add(SB_CTXPROP_SALT_SIZE, GetBufferFromInteger(FSaltSize), 0);
      if (FTrailerField != 0) params.Add(SB_CTXPROP_TRAILER_FIELD, GetBufferFromInteger(FTrailerField), 0);
      if (FMGFAlgorithm != 0) params.Add(SB_CTXPROP_MGF_ALGORITHM, GetOIDByAlgorithm(FMGFAlgorithm), 0);
      break;
    default: params.Add(SB_CTXPROP_ALGORITHM_SCHEME, SB_ALGSCHEME_PKCS1, 0); break;
  }
}

// Builds a fresh set for each Init from the current fields. The set lives until that Init returns,
// so it covers both the choice of the provider and the opening of the context.
std::unique_ptr<TElRelativeDistinguishedName> TElRSAPublicKeyCrypto::MakeContextProps() {
  auto params = std::make_unique<TElRelativeDistinguishedName>();
  AdjustContextProps(*params);
  return params;
}

// The setter already refuses foreign materials, but FKeyMaterial may still be null; the cast then
// gives null as well, and one test covers both cases.
TElRSAKeyMaterial* TElRSAPublicKeyCrypto::RSAMaterial(bool needSecret) const {
  auto* material = dynamic_cast<TElRSAKeyMaterial*>(FKeyMaterial);
  if (material == nullptr || (needSecret && !material->SecretKey())) Fail("Bad key material");
  return material;
}

// Ability, key and signature form are checked before the spool is cleared or a provider is asked,
// so a refused call opens no context.
void TElRSAPublicKeyCrypto::SignInit(bool detached) {
  if (!FSupportsSigning) Fail("Unsupported operation");
  TElRSAKeyMaterial* material = RSAMaterial(true);
  if (!detached) Fail("Only detached signatures are supported");
  FSpool.clear();
  auto params = MakeContextProps();
  // The properties take part in the choice, so that a provider lacking, say, PSS can decline and
  // another be found.
  TElCustomCryptoProvider* prov =
      GetSuitableCryptoProvider(TSBPublicKeyOperation::pkoSignDetached, SB_ALGORITHM_PK_RSA, params.get());
  FContext = prov->SignInit(SB_ALGORITHM_PK_RSA, material->CryptoKey(), true, params.get(), AsyncProgress(), AsyncProgressData());
}

namespace {

// The provider's two-call Update, its output added to the spool.
template <class Call>
void GrowBy(ByteArray& spool, Call call) {
  // QuerySized runs the call once to learn the size and again with a buffer, so a lambda passed
  // here must bear being run more than once for the same data.
  const ByteArray part = QuerySized(call);
  spool.insert(spool.end(), part.begin(), part.end());
}

}  // namespace

void TElRSAPublicKeyCrypto::SignUpdate(const void* buffer, int32_t size) {
  // The provider is taken from the context, not chosen again: only the one that opened it can
  // continue the operation.
  TElCustomCryptoProvider* prov = FContext->CryptoProvider();
  GrowBy(FSpool, [&](void* out, int32_t& outSize) {
    prov->SignUpdate(FContext.get(), buffer, size, out, outSize, nullptr, AsyncProgress(), AsyncProgressData());
  });
}

// Collects the rest of the provider's output, then writes the whole spool in one go and releases
// the context. If writing throws, the release is left to RunBuffered.
void TElRSAPublicKeyCrypto::SignFinal() {
  TElCustomCryptoProvider* prov = FContext->CryptoProvider();
  GrowBy(FSpool, [&](void* out, int32_t& outSize) {
    prov->SignFinal(FContext.get(), out, outSize, nullptr, AsyncProgress(), AsyncProgressData());
  });
  WriteToOutput(FSpool.data(), static_cast<int32_t>(FSpool.size()));
  ReleaseContext();
}

// Encrypting needs only the public half, so RSAMaterial is asked for no secret key, unlike in
// DecryptInit.
void TElRSAPublicKeyCrypto::EncryptInit() {
  TElRSAKeyMaterial* material = RSAMaterial(false);
  if (!FSupportsEncryption) Fail("Unsupported operation");
  FSpool.clear();
  auto params = MakeContextProps();
  TElCustomCryptoProvider* prov =
      GetSuitableCryptoProvider(TSBPublicKeyOperation::pkoEncrypt, SB_ALGORITHM_PK_RSA, params.get());
  FContext = prov->EncryptInit(SB_ALGORITHM_PK_RSA, 0, material->CryptoKey(), params.get(), AsyncProgress(), AsyncProgressData());
}

void TElRSAPublicKeyCrypto::EncryptUpdate(const void* buffer, int32_t size) {
  TElCustomCryptoProvider* prov = FContext->CryptoProvider();
  GrowBy(FSpool, [&](void* out, int32_t& outSize) {
    prov->EncryptUpdate(FContext.get(), buffer, size, out, outSize, nullptr, AsyncProgress(), AsyncProgressData());
  });
}

// Nothing reaches the caller before this point, because EncryptUpdate only adds to FSpool.
void TElRSAPublicKeyCrypto::EncryptFinal() {
  TElCustomCryptoProvider* prov = FContext->CryptoProvider();
  GrowBy(FSpool, [&](void* out, int32_t& outSize) {
    prov->EncryptFinal(FContext.get(), out, outSize, nullptr, AsyncProgress(), AsyncProgressData());
  });
  WriteToOutput(FSpool.data(), static_cast<int32_t>(FSpool.size()));
  ReleaseContext();
}

void TElRSAPublicKeyCrypto::DecryptInit() {
  if (!FSupportsEncryption) Fail("Unsupported operation");
  TElRSAKeyMaterial* material = RSAMaterial(true);
  FSpool.clear();
  auto params = MakeContextProps();
  TElCustomCryptoProvider* prov =
      GetSuitableCryptoProvider(TSBPublicKeyOperation::pkoDecrypt, SB_ALGORITHM_PK_RSA, params.get());
  FContext = prov->DecryptInit(SB_ALGORITHM_PK_RSA, 0, material->CryptoKey(), params.get(), AsyncProgress(), AsyncProgressData());
}

void TElRSAPublicKeyCrypto::DecryptUpdate(const void* buffer, int32_t size) {
  TElCustomCryptoProvider* prov = FContext->CryptoProvider();
  GrowBy(FSpool, [&](void* out, int32_t& outSize) {
    prov->DecryptUpdate(FContext.get(), buffer, size, out, outSize, nullptr, AsyncProgress(), AsyncProgressData());
  });
}

// Also runs after a failed DecryptUpdate. What it writes then is dropped in AppendOutput, so part
// of a plaintext does not reach the caller's stream.
void TElRSAPublicKeyCrypto::DecryptFinal() {
  TElCustomCryptoProvider* prov = FContext->CryptoProvider();
  GrowBy(FSpool, [&](void* out, int32_t& outSize) {
    prov->DecryptFinal(FContext.get(), out, outSize, nullptr, AsyncProgress(), AsyncProgressData());
  });
  WriteToOutput(FSpool.data(), static_cast<int32_t>(FSpool.size()));
  ReleaseContext();
}

// If the provider rejects the signature here with EElCryptoProviderInvalidSignatureError, no
// context is assigned and RunVerify turns the error into a verdict.
void TElRSAPublicKeyCrypto::VerifyInit(bool, const void* sigBuffer, int32_t sigSize) {
  TElRSAKeyMaterial* material = RSAMaterial(false);
  if (!material->PublicKey()) Fail("Bad key material");
  if (!FSupportsSigning) Fail("Unsupported operation");
  FSpool.clear();
  auto params = MakeContextProps();
  TElCustomCryptoProvider* prov =
      GetSuitableCryptoProvider(TSBPublicKeyOperation::pkoVerifyDetached, SB_ALGORITHM_PK_RSA, params.get());
  FContext =
      prov->VerifyInit(SB_ALGORITHM_PK_RSA, material->CryptoKey(), sigBuffer, sigSize, params.get(), AsyncProgress(), AsyncProgressData());
}

void TElRSAPublicKeyCrypto::VerifyUpdate(const void* buffer, int32_t size) {
  TElCustomCryptoProvider* prov = FContext->CryptoProvider();
  GrowBy(FSpool, [&](void* out, int32_t& outSize) {
    prov->VerifyUpdate(FContext.get(), buffer, size, out, outSize, nullptr, AsyncProgress(), AsyncProgressData());
  });
}

TSBPublicKeyVerificationResult TElRSAPublicKeyCrypto::VerifyFinal() {
  TElCustomCryptoProvider* prov = FContext->CryptoProvider();
  int32_t verdict = SB_VERIFY_FAILURE;
  GrowBy(FSpool, [&](void* out, int32_t& outSize) {
    const int32_t answer = prov->VerifyFinal(FContext.get(), out, outSize, nullptr, AsyncProgress(), AsyncProgressData());
    // The call that only asks for the size passes a null buffer, and its answer is no verdict.
    // Until a call with a real buffer answers, the result remains a failure.
    if (out != nullptr) verdict = answer;
  });
  // A signature that carries its data hands out what it recovered; a detached one gives none.
  WriteToOutput(FSpool.data(), static_cast<int32_t>(FSpool.size()));
  ReleaseContext();
  // The verdict was kept in a local variable, so releasing the context first does no harm. A code
  // not listed here counts as a failure, never as success.
  switch (verdict) {
    case SB_VERIFY_SUCCESS: return TSBPublicKeyVerificationResult::pkvrSuccess;
    case SB_VERIFY_INVALID_SIGNATURE: return TSBPublicKeyVerificationResult::pkvrInvalidSignature;
    case SB_VERIFY_KEY_NOT_FOUND: return TSBPublicKeyVerificationResult::pkvrKeyNotFound;
    default: return TSBPublicKeyVerificationResult::pkvrFailure;
  }
}

// Gives an upper bound without running the operation and doubles as an early check of the request.
// Because PrepareStream and AnswerSizeQuery call it first, unsupported signature forms and
// overlong input are refused before a provider is involved.
int32_t TElRSAPublicKeyCrypto::EstimateOutputSize(const void*, int32_t inSize, TSBPublicKeyOperation operation) {
  if ((operation == TSBPublicKeyOperation::pkoSign || operation == TSBPublicKeyOperation::pkoVerify) &&
      (FCryptoType == TSBRSAPublicKeyCryptoType::rsapktPKCS1 || FCryptoType == TSBRSAPublicKeyCryptoType::rsapktPSS)) {
    Fail("Only detached signatures are supported");
  }
  auto* material = dynamic_cast<TElRSAKeyMaterial*>(FKeyMaterial);
  if (material == nullptr) Fail("Bad key material");
  // The bound is the modulus length rounded up to whole bytes: 2048 bits give 256, 1025 bits give
  // 129, and a key reporting 0 bits gets 2048 bytes.
  const int32_t bits = material->Bits();
  // A key that reports no size (some token keys) still gets a bound the signature never exceeds.
  const int32_t keyBytes = bits > 0 ? (bits + 7) / 8 : kMaxRSAOutputBytes;
  // Only the full modulus length is compared: with a 2048-bit key 257 bytes are refused here,
  // while the smaller limits set by the padding are not tested. A key of unknown size skips the
  // check.
  if (bits > 0 && (operation == TSBPublicKeyOperation::pkoEncrypt || operation == TSBPublicKeyOperation::pkoDecrypt) &&
      (bits >> 3) < inSize) {
    Fail("Input is too long");
  }
  // PKCS#1 v1.5 padding takes at least 11 bytes, so a 2048-bit key leaves 256 - 11 = 245 for the
  // hash input.
  if (bits > 0 && operation == TSBPublicKeyOperation::pkoSign && FInputIsHash && (bits >> 3) - 11 < inSize) {
    Fail("Input is too long");
  }
  return keyBytes;
}

// Takes over hash and padding settings from an identifier, choosing by its class. The values go
// through the setters, so an open context receives them too. A null pointer fails every cast and
// ends in the error at the bottom.
void TElRSAPublicKeyCrypto::LoadParameters(TElAlgorithmIdentifier* algorithmIdentifier) {
  if (FBusy) Fail("Async operation pending");
  if (auto* rsa = dynamic_cast<TElRSAAlgorithmIdentifier*>(algorithmIdentifier)) {
    SetHashAlgorithm(rsa->GetHashAlgorithm());
    return;
  }
  // The identifier keeps its parameters as read; malformed ones must not become the defaults.
  if (auto* pss = dynamic_cast<TElRSAPSSAlgorithmIdentifier*>(algorithmIdentifier)) {
    int32_t hash = 0, salt = 0, mgf = 0, mgfHash = 0, trailer = 0;
    const ByteArray& params = pss->GetParameters();
    // Missing parameters are read as a DER NULL, the bytes 05 00, so that the parser decides what
    // their absence means.
    if (!ReadPSSParams(params.empty() ? ByteArray{0x05, 0x00} : params, hash, salt, mgf, mgfHash, trailer)) {
      Fail("Invalid algorithm identifier");
    }
    // Plain MGF1 means MGF1 with the signature hash; another mask hash needs its own code, or a
    // verification would run with the wrong mask.
    const int32_t mgfCode = mgf == 0x201 ? MGFAlgorithmFor(hash, mgfHash) : 0;
    // All checks come before the first setter, so a bad identifier leaves the object's settings
    // unchanged. An mgf other than 0x201 and a pair of hashes without a code both show up as 0.
    if (mgfCode == 0) Fail("Invalid algorithm identifier");
    SetHashAlgorithm(hash);
    SetSaltSize(salt);
    SetTrailerField(trailer);
    SetMGFAlgorithm(mgfCode);
    return;
  }
  if (auto* oaep = dynamic_cast<TElRSAOAEPAlgorithmIdentifier*>(algorithmIdentifier)) {
    int32_t hash = 0, mgfHash = 0;
    ByteArray label;
    const ByteArray& params = oaep->GetParameters();
    if (!ReadOAEPParams(params.empty() ? ByteArray{0x05, 0x00} : params, hash, mgfHash, label)) {
      Fail("Invalid algorithm identifier");
    }
    // The OAEP reader reports just the mask's hash, so the code is worked out from both hashes,
    // and 0 again means there is none.
    const int32_t mgfCode = MGFAlgorithmFor(hash, mgfHash);
    if (mgfCode == 0) Fail("Invalid algorithm identifier");
    SetHashAlgorithm(hash);
    // Each label byte becomes one character; LabelBytes reverses this when the label is sent to
    // the provider.
    SetStrLabel(UString(label.begin(), label.end()));
    SetMGFAlgorithm(mgfCode);
    return;
  }
  Fail("Invalid algorithm identifier");
}

namespace {

// SEQUENCE { OID, parameters } loaded into the identifier.
void LoadIdentifier(TElAlgorithmIdentifier& identifier, const ByteArray& oid, const ByteArray& params) {
  // The parameters must already be DER, as they are appended unchanged. A 9-byte OID with
  // parameters 05 00 becomes 30 0D 06 09, the OID bytes, then 05 00: the inner length is 2 + 9 + 2
  // = 13.
  identifier.LoadFromBuffer(rsader::Tlv(0x30, rsader::Concat({rsader::Tlv(0x06, oid), params})));
}

}  // namespace

// The reverse of LoadParameters. It reads through the getters, so with a context open the
// identifier receives the values in force there.
void TElRSAPublicKeyCrypto::SaveParameters(TElAlgorithmIdentifier* algorithmIdentifier) {
  if (FBusy) Fail("Async operation pending");
  if (auto* rsa = dynamic_cast<TElRSAAlgorithmIdentifier*>(algorithmIdentifier)) {
    rsa->SetHashAlgorithm(GetHashAlgorithm());
    return;
  }
  if (dynamic_cast<TElRSAPSSAlgorithmIdentifier*>(algorithmIdentifier) != nullptr) {
    // 0 stands for the provider's default: SHA-1, salt 20, MGF1, trailer field 1.
    const int32_t hash =
        FHashAlg == SB_ALGORITHM_UNKNOWN || FHashAlg == 0 ? SB_ALGORITHM_DGST_SHA1 : GetHashAlgorithm();
    const int32_t salt = GetSaltSize() != 0 ? GetSaltSize() : 20;
    const int32_t mgf = GetMGFAlgorithm() != 0 ? GetMGFAlgorithm() : 0x201;
    const int32_t trailer = GetTrailerField() != 0 ? GetTrailerField() : 1;
    const ByteArray params = WritePSSParams(hash, salt, mgf, trailer);
    // An empty encoding means the values cannot be expressed as parameters; the identifier is left
    // as it was.
    if (params.empty()) Fail("Invalid algorithm identifier");
    LoadIdentifier(*algorithmIdentifier, SB_OID_RSAPSS, params);
    return;
  }
  if (dynamic_cast<TElRSAOAEPAlgorithmIdentifier*>(algorithmIdentifier) != nullptr) {
    const int32_t hash =
        FHashAlg == SB_ALGORITHM_UNKNOWN || FHashAlg == 0 ? SB_ALGORITHM_DGST_SHA1 : GetHashAlgorithm();
    const int32_t mgf = GetMGFAlgorithm() != 0 ? GetMGFAlgorithm() : 0x201;
    // Written with the same defaults for hash and mask as PSS, plus the label, which may be empty.
    const ByteArray params = WriteOAEPParams(hash, LabelBytes(GetStrLabel()), mgf);
    if (params.empty()) Fail("Invalid algorithm identifier");
    LoadIdentifier(*algorithmIdentifier, SB_OID_RSAOAEP, params);
    return;
  }
  Fail("Invalid algorithm identifier");
}

// Unwraps a key with the RSA secret key and returns it as symmetric key material. It does not go
// through CheckOperation, so it makes the busy test and the secret-key test itself.
std::unique_ptr<TElKeyMaterial> TElRSAPublicKeyCrypto::DecryptKey(const void* encKey, int32_t encKeySize,
                                                                  const ByteArray& encKeyAlgOID,
                                                                  const ByteArray& encKeyAlgParams) {
  if (FBusy) Fail("Async operation pending");
  TElRSAKeyMaterial* material = RSAMaterial(true);
  TElCustomCryptoProvider* prov =
      GetSuitableCryptoProvider(TSBPublicKeyOperation::pkoDecryptKey, SB_ALGORITHM_PK_RSA, nullptr);
  TElCustomCryptoKey* rsaKey = material->CryptoKey();
  std::unique_ptr<TElCustomCryptoKey> key = prov->DecryptKey(encKey, encKeySize, encKeyAlgOID, encKeyAlgParams, rsaKey,
                                                             GetOIDByAlgorithm(rsaKey->GetAlgorithm()), {}, nullptr,
                                                             {}, nullptr);
  if (!key) Fail("Unsupported key material");
  TElCustomCryptoProvider* owner = key->CryptoProvider();
  // A key without a provider gets class 0 and is refused below, since nobody can say what it is.
  const int32_t algClass = owner != nullptr ? owner->GetAlgorithmClass(key->GetAlgorithm()) : 0;
  if (algClass != SB_ALGCLASS_BLOCK && algClass != SB_ALGCLASS_STREAM) {
    // The unwrapped key is handed back to its provider before the throw, so a refused key does not
    // stay behind there.
    if (owner != nullptr) owner->ReleaseKey(key);
    Fail("Unsupported key material");
  }
  // Ownership of the key moves into the material, and the caller owns the material.
  return std::make_unique<TElSymmetricKeyMaterial>(std::move(key), nullptr);
}

}  // namespace selvaro
