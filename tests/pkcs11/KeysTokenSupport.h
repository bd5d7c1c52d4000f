// The token of every key kind (tests/fixtures/pkcs11/make-keys-token.sh) and the helpers of the
// tests that use it.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "P11TestSupport.h"
#include "security/asn1/SBRDN.h"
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
inline int32_t CertificateIndex(TElPKCS11CertStorage& storage, const std::string& label) {
  for (int32_t i = 0; i < storage.GetCount(); ++i)
    if (storage.GetCertificates(i)->FPKCS11Label == FromUTF8(label)) return i;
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

// Context properties as a parameter list.
inline std::unique_ptr<TElRelativeDistinguishedName> Props(
    std::initializer_list<std::pair<const ByteArray*, ByteArray>> values) {
  auto params = std::make_unique<TElRelativeDistinguishedName>();
  for (const auto& [id, value] : values) params->Add(*id, value, 0);
  return params;
}

// A detached signature through the provider as the public-key front end asks for it: Update and
// Final each first without, then with an output buffer. The size Final reports is never less
// than what it writes.
inline ByteArray SignOnToken(TElCustomCryptoProvider* provider, int32_t algorithm, TElCustomCryptoKey* key,
                             const ByteArray& input, TElRelativeDistinguishedName* params) {
  std::unique_ptr<TElCustomCryptoContext> context = provider->SignInit(algorithm, key, true, params);
  int32_t size = 0;
  provider->SignUpdate(context.get(), input.data(), static_cast<int32_t>(input.size()), nullptr, size);
  ByteArray one(static_cast<size_t>(size));
  provider->SignUpdate(context.get(), input.data(), static_cast<int32_t>(input.size()), one.data(), size);
  if (size != 0) throw std::runtime_error("SignUpdate wrote output");
  provider->SignFinal(context.get(), nullptr, size);
  ByteArray signature(static_cast<size_t>(size));
  provider->SignFinal(context.get(), signature.data(), size);
  if (size > static_cast<int32_t>(signature.size())) throw std::runtime_error("SignFinal wrote past its size");
  signature.resize(static_cast<size_t>(size));
  provider->ReleaseCryptoContext(context);
  return signature;
}

}  // namespace selvaro::p11test
