// The token of every key kind (tests/fixtures/pkcs11/make-keys-token.sh) and the helpers of the
// tests that use it.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "P11TestSupport.h"
#include "security/asn1/SBRDN.h"
#include "security/base/SBConstants.h"
#include "security/base/SBStrUtils.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/pkcs11/SBPKCS11CertStorage.h"

namespace selvaro::p11test {

// The token of every key kind (make-keys-token.sh): token "Selvaro Keys", PIN 1234.
inline const char* kKeysTokenLabel = "Selvaro Keys";
class KeysTokenCopy : public TokenCopy {
 public:
  KeysTokenCopy() : TokenCopy("make-keys-token.sh", SELVARO_KEYS_TOKEN_MASTER) {}
};

// The slot index of the keys token in an opened storage's module; -1 when no slot holds it.
inline int32_t KeysTokenSlot(TElPKCS11CertStorage& storage) {
  for (int32_t i = 0; i < storage.Module()->GetSlotCount(); ++i)
    if (storage.Module()->GetSlot(i)->TokenLabel() == FromUTF8(kKeysTokenLabel)) return i;
  return -1;
}

// Opens the storage on the keys token with a session, logged in unless asked otherwise: a
// read-write one, or in on-demand mode the read-only one that mode allows.
inline TElPKCS11SessionInfo* OpenKeysToken(TElPKCS11CertStorage& storage, bool onDemand = false, bool login = true) {
  storage.SetDLLName(std::string(kSoftHsm));
  if (onDemand) storage.SetPKCS11Options(storage.PKCS11Options() | StorageOptionBit(pcsoOnDemandMode));
  storage.Open();
  const int32_t slot = KeysTokenSlot(storage);
  if (slot < 0) throw std::runtime_error("no keys token");
  TElPKCS11SessionInfo* session = storage.OpenSession(slot, onDemand);
  if (login) session->Login(utUser, u"1234");
  return session;
}

// The index of the certificate whose token object has the label; -1 when none has.
// Indexes whose certificate is gone (hidden by a logout) are passed over.
inline int32_t CertificateIndex(TElPKCS11CertStorage& storage, const std::string& label) {
  for (int32_t i = 0; i < storage.GetCount(); ++i)
    if (TElX509Certificate* c = storage.PresentCertificate(i); c && c->FPKCS11Label == FromUTF8(label)) return i;
  return -1;
}

// The certificate whose token object has the label; null when there is none.
inline TElX509Certificate* CertificateByLabel(TElPKCS11CertStorage& storage, const std::string& label) {
  const int32_t i = CertificateIndex(storage, label);
  return i < 0 ? nullptr : storage.GetCertificates(i);
}

// A storage on the keys token with a read-write session, logged in unless asked otherwise.
class KeysTokenStorage {
 public:
  explicit KeysTokenStorage(bool login = true) : Session(OpenKeysToken(Storage, false, login)) {}
  ~KeysTokenStorage() { Storage.Close(); }
  TElX509Certificate* Cert(const std::string& label) { return CertificateByLabel(Storage, label); }
  TElPKCS11CryptoProvider* Provider() const { return dynamic_cast<TElPKCS11CryptoProvider*>(Session->CryptoProvider()); }
  TElPKCS11CryptoKey* Key(const std::string& label) {
    TElX509Certificate* c = Cert(label);
    return c && c->GetKeyMaterial() ? dynamic_cast<TElPKCS11CryptoKey*>(c->GetKeyMaterial()->CryptoKey()) : nullptr;
  }
  // The handle of the first object of the class with the label.
  CK_ULONG_VALUE ObjectHandle(TSBPKCS11ObjectType type, const std::string& label) {
    for (int32_t i = 0; i < Session->ObjectCount(); ++i)
      if (Session->Objects(i)->ObjectType() == type && Session->Objects(i)->ObjectLabel() == FromUTF8(label))
        return Session->Objects(i)->Handle();
    return 0;
  }

  KeysTokenCopy Token;
  TElPKCS11CertStorage Storage;
  TElPKCS11SessionInfo* Session = nullptr;
};

// A message a test signs, in a private folder that takes the signatures too: Data is the file
// that holds it, for openssl to verify them against.
struct MessageToSign {
  explicit MessageToSign(std::string text) : Text(std::move(text)), Data(Dir.Write("data.txt", Text)) {}
  testsupport::TempDir Dir;
  const std::string Text;
  const std::string Data;
};

// Context properties as a parameter list.
inline std::unique_ptr<TElRelativeDistinguishedName> Props(
    std::initializer_list<std::pair<const ByteArray*, ByteArray>> values) {
  auto params = std::make_unique<TElRelativeDistinguishedName>();
  for (const auto& [id, value] : values) params->Add(*id, value, 0);
  return params;
}

// The end of a signature: SignFinal first without, then with an output buffer (the size it
// reports is never less than what it writes), then the context released.
inline ByteArray FinishSignature(TElCustomCryptoProvider* provider, std::unique_ptr<TElCustomCryptoContext>& context) {
  int32_t size = 0;
  provider->SignFinal(context.get(), nullptr, size);
  ByteArray signature(static_cast<size_t>(size));
  provider->SignFinal(context.get(), signature.data(), size);
  if (size > static_cast<int32_t>(signature.size())) throw std::runtime_error("SignFinal wrote past its size");
  signature.resize(static_cast<size_t>(size));
  provider->ReleaseCryptoContext(context);
  return signature;
}

// A detached signature through the provider as the public-key front end asks for it: Update and
// Final each first without, then with an output buffer.
inline ByteArray SignOnToken(TElCustomCryptoProvider* provider, int32_t algorithm, TElCustomCryptoKey* key,
                             const ByteArray& input, TElRelativeDistinguishedName* params) {
  std::unique_ptr<TElCustomCryptoContext> context = provider->SignInit(algorithm, key, true, params);
  int32_t size = 0;
  provider->SignUpdate(context.get(), input.data(), static_cast<int32_t>(input.size()), nullptr, size);
  ByteArray one(static_cast<size_t>(size));
  provider->SignUpdate(context.get(), input.data(), static_cast<int32_t>(input.size()), one.data(), size);
  if (size != 0) throw std::runtime_error("SignUpdate wrote output");
  return FinishSignature(provider, context);
}

// The signature of a SHA-256 digest with the certificate's key through its provider: PKCS#1 v1.5
// for RSA, DER for EC and DSA.
inline ByteArray SignWith(TElX509Certificate& cert, const ByteArray& digest) {
  TElCustomCryptoKey* key = cert.GetKeyMaterial()->CryptoKey();
  auto params = Props({{&SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true)},
                       {&SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA256)}});
  return SignOnToken(key->CryptoProvider(), key->GetAlgorithm(), key, digest, params.get());
}

// The signature files in dir that openssl does not verify under the public key file with data.
inline std::string Unverified(const std::string& dir, const std::string& pub, const std::string& data) {
  using testsupport::ShellQuote;
  return testsupport::RunShell("for f in " + ShellQuote(dir) + "/*.sig; do openssl dgst -sha256 -verify " +
                               ShellQuote(pub) + " -signature \"$f\" " + ShellQuote(data) +
                               " >/dev/null 2>&1 || echo \"$f\"; done")
      .out;
}

// The two refusals a copy may meet around a logout: its private key hidden while the session is
// logged out, or gone from the token's objects. Both name the certificate.
struct Refusals {
  std::string notLoggedIn, objectsChanged;
};

inline Refusals RefusalsOf(TElX509Certificate& cert, const std::string& label) {
  const std::string owner = "certificate \"" + label + "\" (SHA-1 " +
                            ToUTF8(BinaryToString(DigestToBinary(cert.GetHashSHA1()))) + ")";
  return {"The PKCS#11 module " + std::string(kSoftHsm) + " shows the private key of " + owner +
              " only to a logged-in user, and the session is logged out (CKR_USER_NOT_LOGGED_IN)",
          "The token's objects changed: the private key of " + owner + " is not found again among them"};
}

// A copy of the rsa2048 certificate with a signature the token hashes left open after its first
// part: C_SignInit and C_SignUpdate have run, C_SignFinal has not.
struct OpenSignature {
  std::unique_ptr<TElX509Certificate> copy;
  TElPKCS11CryptoProvider* provider = nullptr;
  std::unique_ptr<TElCustomCryptoContext> context;

  // C_SignFinal, on the calling thread: the signature, the context released.
  ByteArray Finish() { return FinishSignature(provider, context); }
};

inline OpenSignature BeginTokenHashedSignature(TElPKCS11CertStorage& storage, const std::string& message) {
  TElX509Certificate* own = CertificateByLabel(storage, "rsa2048");
  if (own == nullptr) throw std::runtime_error("no certificate rsa2048 on the token");
  OpenSignature open;
  open.copy = std::make_unique<TElX509Certificate>();
  open.copy->Assign(*own);
  TElCustomCryptoKey* key = open.copy->GetKeyMaterial()->CryptoKey();
  open.provider = dynamic_cast<TElPKCS11CryptoProvider*>(key->CryptoProvider());
  if (open.provider == nullptr) throw std::runtime_error("the copy's key is not a token key");
  open.provider->PKCS11Options().ForceUseForIndirectHashingOperations = true;
  auto params = Props({{&SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(false)},
                       {&SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA256)}});
  open.context = open.provider->SignInit(key->GetAlgorithm(), key, true, params.get());
  int32_t size = 1;
  uint8_t none = 0;
  open.provider->SignUpdate(open.context.get(), message.data(), static_cast<int32_t>(message.size()), &none, size);
  return open;
}

// A step run again and again on a thread of its own: cycles times, or with cycles 0 at least once
// and until Stop. A step that raises ends the loop, its error kept.
class StepLoop {
 public:
  StepLoop(int cycles, std::function<void()> step)
      : FThread([this, cycles, step = std::move(step)] {
          try {
            for (int i = 0; cycles == 0 ? i == 0 || !FStop : i < cycles; ++i) step();
          } catch (const std::exception& e) {
            FError = e.what();
          }
        }) {}
  ~StepLoop() { Join(); }
  StepLoop(const StepLoop&) = delete;
  StepLoop& operator=(const StepLoop&) = delete;
  void Stop() { FStop = true; }
  // Waits for the loop to end: the error that ended it, "" when none did.
  const std::string& Join() {
    if (FThread.joinable()) FThread.join();
    return FError;
  }

 private:
  std::atomic<bool> FStop{false};
  std::string FError;
  std::thread FThread;  // last: it starts once the rest is made
};

// Threads that sign a digest again and again with copies (Assign) of a storage's certificates,
// one copy each, from Start until Stop. Each keeps the signatures it made and the refusals it met
// other than the logged-out one naming the certificate.
class CopySigners {
 public:
  explicit CopySigners(ByteArray digest) : FDigest(std::move(digest)) {}
  ~CopySigners() { Stop(); }
  CopySigners(const CopySigners&) = delete;
  CopySigners& operator=(const CopySigners&) = delete;

  // threads signers, each with its own copy of the certificate labelled label, which must have its
  // private key. Before Start.
  void Lend(TElPKCS11CertStorage& storage, const std::string& label, int threads) {
    TElX509Certificate* own = CertificateByLabel(storage, label);
    if (own == nullptr || !own->GetPrivateKeyExists())
      throw std::runtime_error("no certificate " + label + " with its private key");
    for (int i = 0; i < threads; ++i) {
      auto copy = std::make_unique<TElX509Certificate>();
      copy->Assign(*own);
      FSigners.push_back(std::make_unique<Signer>(Signer{std::move(copy), label, {}, {}}));
    }
  }
  void Start() {
    for (auto& signer : FSigners)
      FThreads.emplace_back([this, s = signer.get()] {
        const std::string refused = RefusalsOf(*s->copy, s->label).notLoggedIn;
        while (!FStop) {
          try {
            s->made.push_back(SignWith(*s->copy, FDigest));
          } catch (const std::exception& e) {
            if (e.what() != refused) s->unexpected.push_back(e.what());
          }
        }
      });
  }
  // Ends the threads once each has finished the signature it is making.
  void Stop() {
    FStop = true;
    for (std::thread& t : FThreads) t.join();
    FThreads.clear();
  }
  // Every copy signs once more, on this thread (after Stop, the sessions logged in).
  void SignOnceMore() {
    for (auto& s : FSigners) s->made.push_back(SignWith(*s->copy, FDigest));
  }
  // The copies go, before the storages close; what they made stays.
  void DropCopies() {
    for (auto& s : FSigners) s->copy.reset();
  }
  // No refusal but the logged-out one; each RSA signature is openssl's own (PKCS#1 v1.5 is
  // deterministic) and openssl verifies every other one under its certificate's key, both from
  // the key files beside the token (label.key, label.pub); msg holds the signed text.
  void ExpectVerified(const KeysTokenCopy& token, const MessageToSign& msg) const {
    testsupport::TempDir others;
    std::vector<std::string> verifyWith;
    size_t n = 0;
    for (const auto& s : FSigners) {
      EXPECT_TRUE(s->unexpected.empty()) << s->label << ": " << s->unexpected.size()
                                         << " unexpected refusals, first: " << s->unexpected.front();
      EXPECT_FALSE(s->made.empty()) << s->label << ": no signature made";
      if (s->label.rfind("rsa", 0) == 0) {
        const testsupport::ToolResult rsa = testsupport::RunShell(
            "openssl dgst -sha256 -sign " + testsupport::ShellQuote(token.WorkFile(s->label + ".key")) + " " +
            testsupport::ShellQuote(msg.Data));
        ASSERT_EQ(rsa.status, 0) << rsa.err;
        for (const ByteArray& made : s->made) EXPECT_EQ(std::string(made.begin(), made.end()), rsa.out);
        continue;
      }
      const std::string dir = others.File(s->label);
      if (!std::filesystem::exists(dir)) {
        std::filesystem::create_directory(dir);
        verifyWith.push_back(s->label);
      }
      for (const ByteArray& made : s->made)
        testsupport::WriteFile(std::filesystem::path(dir) / (std::to_string(n++) + ".sig"), made);
    }
    for (const std::string& label : verifyWith)
      EXPECT_EQ(Unverified(others.File(label), token.WorkFile(label + ".pub"), msg.Data), "") << label;
  }

 private:
  struct Signer {
    std::unique_ptr<TElX509Certificate> copy;
    std::string label;  // its certificate's
    std::vector<ByteArray> made;
    std::vector<std::string> unexpected;
  };
  const ByteArray FDigest;
  std::vector<std::unique_ptr<Signer>> FSigners;
  std::vector<std::thread> FThreads;
  std::atomic<bool> FStop{false};
};

}  // namespace selvaro::p11test
