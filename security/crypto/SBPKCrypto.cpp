/*
 * Keeps an ordered list of public-key algorithm families and builds crypto objects or key material
 * for a requested algorithm. Each list entry is a bundle of functions that answer whether a family
 * supports an algorithm and create its object. The constructor fills the list, and the support
 * questions and CreateInstance walk it from the front. CreateKeyInstance does not consult the
 * list: it picks by a switch on the algorithm, or tries to load given bytes as one key type after
 * another. A new family therefore has to be added in both places. The manager and provider
 * pointers are only passed on, and nothing here frees them.
 */
#include "security/crypto/SBPKCrypto.h"

#include <algorithm>

#include "security/base/SBConstants.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBPublicKeyCryptoKinds.h"

namespace selvaro {

namespace {

// The temporary object lives for a single question, so each support query on this entry builds and
// destroys one.
TElPublicKeyCryptoClass RSAClass() {
  TElPublicKeyCryptoClass cls;
  // The class-level answers do not depend on an instance; one scratch object gives them.
  cls.IsAlgorithmSupported = [](int32_t alg) { return TElRSAPublicKeyCrypto(nullptr).IsAlgorithmSupported(alg); };
  cls.IsAlgorithmSupportedOID = [](const ByteArray& oid) {
    return TElRSAPublicKeyCrypto(nullptr).IsAlgorithmSupported(oid);
  };
  cls.Create = [](int32_t alg, TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov) {
    return std::unique_ptr<TElPublicKeyCrypto>(std::make_unique<TElRSAPublicKeyCrypto>(alg, manager, prov));
  };
  cls.CreateOID = [](const ByteArray& oid, TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov) {
    return std::unique_ptr<TElPublicKeyCrypto>(std::make_unique<TElRSAPublicKeyCrypto>(oid, manager, prov));
  };
  return cls;
}

// A family whose class answers its support questions without an instance.
template <class Crypto>
TElPublicKeyCryptoClass KindClass() {
  // Crypto must offer a static SupportsAlgorithm for both a number and an OID, and constructors
  // taking either one followed by manager and provider; otherwise the instantiation does not
  // compile. The lambdas capture nothing, so an entry carries no state of its own.
  TElPublicKeyCryptoClass cls;
  cls.IsAlgorithmSupported = [](int32_t alg) { return Crypto::SupportsAlgorithm(alg); };
  cls.IsAlgorithmSupportedOID = [](const ByteArray& oid) { return Crypto::SupportsAlgorithm(oid); };
  cls.Create = [](int32_t alg, TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov) {
    return std::unique_ptr<TElPublicKeyCrypto>(std::make_unique<Crypto>(alg, manager, prov));
  };
  cls.CreateOID = [](const ByteArray& oid, TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov) {
    return std::unique_ptr<TElPublicKeyCrypto>(std::make_unique<Crypto>(oid, manager, prov));
  };
  return cls;
}

}  // namespace

// Delegates with a null manager, so the families are registered in one place and only once.
TElPublicKeyCryptoFactory::TElPublicKeyCryptoFactory(TElCustomCryptoProvider* cryptoProvider)
    : TElPublicKeyCryptoFactory(nullptr, cryptoProvider) {}

TElPublicKeyCryptoFactory::TElPublicKeyCryptoFactory(TElCustomCryptoProviderManager* manager,
                                                     TElCustomCryptoProvider* cryptoProvider)
    : FCryptoProvider(cryptoProvider), FCryptoProviderManager(manager) {
  // In this order: the first class that claims an algorithm makes its objects.
  RegisterClass(RSAClass());
  RegisterClass(KindClass<TElDSAPublicKeyCrypto>());
  RegisterClass(KindClass<TElDHPublicKeyCrypto>());
  RegisterClass(KindClass<TElElGamalPublicKeyCrypto>());
  RegisterClass(KindClass<TElECDSAPublicKeyCrypto>());
  RegisterClass(KindClass<TElGOST94PublicKeyCrypto>());
  RegisterClass(KindClass<TElGOST2001PublicKeyCrypto>());
}

// Appends without looking for duplicates. A class added after the built-in ones is reached only
// for algorithms that all earlier entries decline.
void TElPublicKeyCryptoFactory::RegisterClass(TElPublicKeyCryptoClass cls) { FRegisteredClasses.push_back(std::move(cls)); }

// Speaks for CreateInstance, which applies the same test. It says nothing about CreateKeyInstance,
// whose switch has its own set of algorithms.
bool TElPublicKeyCryptoFactory::IsAlgorithmSupported(int32_t alg) const {
  return std::any_of(FRegisteredClasses.begin(), FRegisteredClasses.end(),
                     [alg](const TElPublicKeyCryptoClass& c) { return c.IsAlgorithmSupported(alg); });
}

bool TElPublicKeyCryptoFactory::IsAlgorithmSupported(const ByteArray& oid) const {
  return std::any_of(FRegisteredClasses.begin(), FRegisteredClasses.end(),
                     [&oid](const TElPublicKeyCryptoClass& c) { return c.IsAlgorithmSupportedOID(oid); });
}

// An algorithm that no entry claims gives null rather than an exception, so callers must check the
// result.
std::unique_ptr<TElPublicKeyCrypto> TElPublicKeyCryptoFactory::CreateInstance(int32_t alg) const {
  for (const TElPublicKeyCryptoClass& c : FRegisteredClasses) {
    if (c.IsAlgorithmSupported(alg)) return c.Create(alg, FCryptoProviderManager, FCryptoProvider);
  }
  return nullptr;
}

std::unique_ptr<TElPublicKeyCrypto> TElPublicKeyCryptoFactory::CreateInstance(const ByteArray& oid) const {
  for (const TElPublicKeyCryptoClass& c : FRegisteredClasses) {
    if (c.IsAlgorithmSupportedOID(oid)) return c.CreateOID(oid, FCryptoProviderManager, FCryptoProvider);
  }
  return nullptr;
}

std::unique_ptr<TElPublicKeyMaterial> TElPublicKeyCryptoFactory::CreateKeyInstance(int32_t alg) const {
  TElCustomCryptoProviderManager* m = FCryptoProviderManager;
  TElCustomCryptoProvider* p = FCryptoProvider;
  // Normalizing first lets the cases list just one constant per family, apart from EC and ECDSA,
  // which share a key material class.
  switch (NormalizeAlgorithmConstant(alg)) {
    case SB_ALGORITHM_PK_RSA: return std::make_unique<TElRSAKeyMaterial>(m, p);
    case SB_ALGORITHM_PK_DSA: return std::make_unique<TElDSAKeyMaterial>(m, p);
    case SB_ALGORITHM_PK_ELGAMAL: return std::make_unique<TElElGamalKeyMaterial>(m, p);
    case SB_ALGORITHM_PK_GOST_R3410_1994: return std::make_unique<TElGOST94KeyMaterial>(m, p);
    case SB_ALGORITHM_PK_EC:
    case SB_ALGORITHM_PK_ECDSA: return std::make_unique<TElECKeyMaterial>(m, p);
    case SB_ALGORITHM_PK_DH: return std::make_unique<TElDHKeyMaterial>(m, p);
    // This key material is built from the provider alone; the manager is not passed on.
    case SB_ALGORITHM_PK_GOST_R3410_2001: return std::make_unique<TElGOST2001KeyMaterial>(p);
    default: return nullptr;
  }
}

// Takes ownership of the key whatever the outcome: for an algorithm without a case the result is
// null and the key is destroyed with the parameter.
std::unique_ptr<TElPublicKeyMaterial> TElPublicKeyCryptoFactory::CreateKeyInstance(
    std::unique_ptr<TElCustomCryptoKey> key) const {
  if (!key) return nullptr;
  TElCustomCryptoProvider* p = FCryptoProvider;
  // The algorithm is read before any case moves the key away.
  switch (NormalizeAlgorithmConstant(key->GetAlgorithm())) {
    case SB_ALGORITHM_PK_RSA: return std::make_unique<TElRSAKeyMaterial>(std::move(key), p);
    case SB_ALGORITHM_PK_DSA: return std::make_unique<TElDSAKeyMaterial>(std::move(key), p);
    case SB_ALGORITHM_PK_ELGAMAL: return std::make_unique<TElElGamalKeyMaterial>(std::move(key), p);
    case SB_ALGORITHM_PK_GOST_R3410_1994: return std::make_unique<TElGOST94KeyMaterial>(std::move(key), p);
    case SB_ALGORITHM_PK_EC:
    case SB_ALGORITHM_PK_ECDSA: return std::make_unique<TElECKeyMaterial>(std::move(key), p);
    case SB_ALGORITHM_PK_DH: return std::make_unique<TElDHKeyMaterial>(std::move(key), p);
    case SB_ALGORITHM_PK_GOST_R3410_2001: return std::make_unique<TElGOST2001KeyMaterial>(std::move(key), p);
    default: return nullptr;
  }
}

// Ignores the factory's own manager and provider. Null means that no attempt succeeded; the
// separate failures are swallowed, so a wrong password looks the same as an unknown format. An EC
// public key, for example, is accepted at the sixth attempt at the latest, after two tries each
// for RSA and DSA and one as an EC secret.
std::unique_ptr<TElPublicKeyMaterial> TElPublicKeyCryptoFactory::CreateKeyInstance(const void* buffer, int32_t size,
                                                                                  const UString& password) const {
  // RSA, DSA, EC in turn, each made when its turn comes, secret key first; DSA and EC take
  // public keys only here. A failure the exception filter calls fatal ends the search at once.
  auto rsa = [&password]() -> std::unique_ptr<TElPublicKeyMaterial> {
    auto material = std::make_unique<TElRSAKeyMaterial>(nullptr);
    material->SetPassphrase(password);
    return material;
  };
  auto dsa = [&password]() -> std::unique_ptr<TElPublicKeyMaterial> {
    auto material = std::make_unique<TElDSAKeyMaterial>(nullptr);
    material->SetPassphrase(password);
    return material;
  };
  auto ec = []() -> std::unique_ptr<TElPublicKeyMaterial> { return std::make_unique<TElECKeyMaterial>(nullptr); };
  // Each lambda has its own type, so they are wrapped in one std::function type to share an
  // initializer list.
  for (const auto& make : {std::function<std::unique_ptr<TElPublicKeyMaterial>()>(rsa),
                           std::function<std::unique_ptr<TElPublicKeyMaterial>()>(dsa),
                           std::function<std::unique_ptr<TElPublicKeyMaterial>()>(ec)}) {
    std::unique_ptr<TElPublicKeyMaterial> material = make();
    try {
      material->LoadSecret(buffer, size);
      return material;
    } catch (...) {
      if (DefaultExceptionHandler(std::current_exception())) throw;
    }
    // The public attempt reuses the object whose secret load just failed; a fresh one is made only
    // for the next key type.
    try {
      material->LoadPublic(buffer, size);
      return material;
    } catch (...) {
      if (DefaultExceptionHandler(std::current_exception())) throw;
    }
  }
  return nullptr;
}

std::unique_ptr<TElPublicKeyMaterial> TElPublicKeyCryptoFactory::CreateKeyInstance(std::istream& stream,
                                                                                  const UString& password,
                                                                                  int32_t count) const {
  // The stream is read into memory up front because each attempt must start again from the first
  // byte.
  ByteArray data = ReadStreamBytes(stream, count);
  auto result = CreateKeyInstance(data.data(), static_cast<int32_t>(data.size()), password);
  std::fill(data.begin(), data.end(), 0);
  return result;
}

}  // namespace selvaro
