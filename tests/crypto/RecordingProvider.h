// A provider that records what the RSA front end asks of it: the key-driven calls in order, the
// context property list handed to SignInit, and key releases. It is a built-in provider
// underneath, so the signature it returns is a real one. Its RSA keys keep any other key
// property (token handles and the like) and can be told to report no size, as some token keys do.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "security/base/SBUtils.h"
#include "security/crypto/SBCryptoProvBuiltIn.h"
#include "security/crypto/SBRSA.h"
#include "security/asn1/SBRDN.h"

namespace selvaro::testing {

// Wraps the built-in provider and its RSA key so that a test can watch a signing operation and
// steer it, while the base classes do the cryptography. CreateKey hands out recording keys for
// algorithm 0x7401, and the signing, cloning and release overrides append an entry to Calls before
// they forward. A key keeps the properties the built-in key refuses, and Clone takes them along.
// Two flags make a key report zero bits or make SignFinal fail. Nothing here empties Calls,
// whereas SignProps describes the latest SignInit.
class RecordingRSAKey : public TElBuiltInRSACryptoKey {
 public:
  using TElBuiltInRSACryptoKey::TElBuiltInRSACryptoKey;
  int32_t GetBits() override { return FReportNoSize ? 0 : TElBuiltInRSACryptoKey::GetBits(); }
  ByteArray GetKeyProp(const ByteArray& propID, const ByteArray& defaultValue = {}) override {
    // Kept properties are looked up first; an ID not found there goes to the built-in key together
    // with the caller's default.
    auto it = FExtra.find(propID);
    return it != FExtra.end() ? it->second : TElBuiltInRSACryptoKey::GetKeyProp(propID, defaultValue);
  }
  void SetKeyProp(const ByteArray& propID, const ByteArray& value) override {
    // The built-in key gets the first try, and its refusal is what sends the value to FExtra.
    // Writing the same refused ID again replaces the earlier value.
    try {
      TElBuiltInRSACryptoKey::SetKeyProp(propID, value);
    } catch (const ERadadeRadizavoError&) {
      FExtra[propID] = value;  // the built-in key has no container for other properties
    }
  }
  // The params argument is ignored. The copy is not registered here; CloneKey does that with
  // DoCreateObject.
  std::unique_ptr<TElCustomCryptoKey> Clone(TElRelativeDistinguishedName* = nullptr) override {
    auto copy = std::make_unique<RecordingRSAKey>(CryptoProvider());
    int32_t size = 0;
    if (GetIsSecret()) {
      // The export with a null buffer asks for the size, the next one fills a blob of that size.
      // The import takes size rather than the blob's length because the second export can change
      // it.
      ExportSecret(nullptr, size);
      ByteArray blob(static_cast<size_t>(size));
      ExportSecret(blob.data(), size);
      copy->ImportSecret(blob.data(), size);
    }
    // The base class does not know these two fields; without the copying, a clone would lose its
    // extra properties and report its real size again.
    copy->FExtra = FExtra;
    copy->FReportNoSize = FReportNoSize;
    return copy;
  }
  bool FReportNoSize = false;
  std::map<ByteArray, ByteArray, ByteArrayLess> FExtra;
};

class RecordingProvider : public TElBuiltInCryptoProvider {
 public:
  explicit RecordingProvider(ConstructionToken token) : TElBuiltInCryptoProvider(token) {}

  std::vector<std::string> Calls;
  std::vector<std::pair<ByteArray, ByteArray>> SignProps;

  std::unique_ptr<TElCustomCryptoKey> CreateKey(int32_t algorithm, int32_t mode,
                                                TElRelativeDistinguishedName* params = nullptr) override {
    // Other algorithms get a plain built-in key, which has neither the extra properties nor the
    // size switch.
    if (algorithm != 0x7401) return TElBuiltInCryptoProvider::CreateKey(algorithm, mode, params);
    auto key = std::make_unique<RecordingRSAKey>(this);
    DoCreateObject(key.get());
    return key;
  }
  std::unique_ptr<TElCustomCryptoKey> CloneKey(TElCustomCryptoKey* key) override {
    Calls.push_back("CloneKey");
    auto copy = key->Clone(nullptr);
    DoCreateObject(copy.get());
    return copy;
  }
  void ReleaseKey(std::unique_ptr<TElCustomCryptoKey>& key) override {
    Calls.push_back("ReleaseKey");
    TElBuiltInCryptoProvider::ReleaseKey(key);
  }
  bool IsOperationSupported(int32_t operation, int32_t algorithm, int32_t mode, TElCustomCryptoKey* key,
                            TElRelativeDistinguishedName* params) override {
    // Like a token: it answers for its own keys only.
    return key != nullptr && OwnsObject(key) &&
           TElBuiltInCryptoProvider::IsOperationSupported(operation, algorithm, mode, key, params);
  }
  std::unique_ptr<TElCustomCryptoContext> SignInit(int32_t algorithm, TElCustomCryptoKey* key, bool detached,
                                                   TElRelativeDistinguishedName* params = nullptr,
                                                   const TSBProgressFunc& progressFunc = {},
                                                   void* progressData = nullptr) override {
    // The algorithm is written in decimal: a detached signature with 0x7401 is recorded as
    // SignInit(29697,detached).
    Calls.push_back("SignInit(" + std::to_string(algorithm) + (detached ? ",detached)" : ",attached)"));
    // Cleared even when params is null, so properties from an earlier signature cannot be mistaken
    // for this one's.
    SignProps.clear();
    if (params != nullptr) {
      for (int32_t i = 0; i < params->GetCount(); ++i) SignProps.emplace_back(params->GetOIDs(i), params->GetValues(i));
    }
    return TElBuiltInCryptoProvider::SignInit(algorithm, key, detached, params, progressFunc, progressData);
  }
  void SignUpdate(TElCustomCryptoContext* context, const void* inBuffer, int32_t inSize, void* outBuffer,
                  int32_t& outSize, TElRelativeDistinguishedName* params = nullptr,
                  const TSBProgressFunc& progressFunc = {}, void* progressData = nullptr) override {
    // A null output buffer marks a size query, so the two labels show whether the caller asked for
    // the size before it fetched data.
    Calls.push_back(outBuffer == nullptr ? "SignUpdate(size)" : "SignUpdate(buffer)");
    TElBuiltInCryptoProvider::SignUpdate(context, inBuffer, inSize, outBuffer, outSize, params, progressFunc,
                                         progressData);
  }
  void SignFinal(TElCustomCryptoContext* context, void* buffer, int32_t& size,
                 TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                 void* progressData = nullptr) override {
    Calls.push_back(buffer == nullptr ? "SignFinal(size)" : "SignFinal(buffer)");
    // Thrown after the call is recorded and before the built-in provider sees it. Size queries
    // fail as well, and a test can then check in Calls that the context is still released.
    if (FailSignFinal) throw EElCryptoProviderError(88094, "token refused");
    TElBuiltInCryptoProvider::SignFinal(context, buffer, size, params, progressFunc, progressData);
  }
  void ReleaseCryptoContext(std::unique_ptr<TElCustomCryptoContext>& context) override {
    Calls.push_back("ReleaseCryptoContext");
    TElBuiltInCryptoProvider::ReleaseCryptoContext(context);
  }
  bool FailSignFinal = false;
};

}  // namespace selvaro::testing
