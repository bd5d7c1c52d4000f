/*
 * Wraps a provider's symmetric key object: constructors pick a provider and create the key or
 * adopt an existing one, and the accessors forward to it through Key(). Stream loading works out
 * the blob's length from fields inside it, then hands the whole blob to the buffer form of Load.
 * Password derivation turns the text into UTF-8, runs PBKDF2, bcrypt or scrypt, and clears that
 * copy before returning or reporting bad parameters. The DeriveKey overloads end in one that uses
 * PBKDF2 and installs the result as the key value.
 */
#include "security/crypto/SBSymmetricCrypto.h"

#include <algorithm>
#include <cstring>

#include "security/base/SBStrUtils.h"
#include "security/crypto/SBCryptoProvManager.h"
#include "security/crypto/SBRandom.h"
#include "security/crypto/internal/BCrypt.h"
#include "security/crypto/internal/PBKDF2.h"
#include "security/crypto/internal/Scrypt.h"
#include "security/base/SBConstants.h"
#include "security/base/SBSizeQuery.h"

namespace selvaro {

namespace {

// Bytes of a blob besides key and IV: 4 leading bytes that end in the key length, 2 for the IV
// length and 32 at the end.
constexpr int32_t kBlobOverhead = 38;

// An explicit provider wins and the manager is then ignored; otherwise the given manager chooses,
// or the default one when it is null. The cast gives both branches of the conditional the same
// type.
TElCustomCryptoProvider* Choose(TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov) {
  if (prov != nullptr) return prov;
  TElCustomCryptoProviderManager& m =
      manager != nullptr ? *manager : static_cast<TElCustomCryptoProviderManager&>(DefaultCryptoProviderManager());
  return m.GetSuitableProvider(SB_ALGORITHM_CNT_SYMMETRIC, 0);
}

[[noreturn]] void InvalidKeyFormat() { throw EElSymmetricCryptoError(0, "Invalid key format"); }

}  // namespace

TElSymmetricKeyMaterial::TElSymmetricKeyMaterial(TElCustomCryptoProvider* prov)
    : TElSymmetricKeyMaterial(SB_ALGORITHM_CNT_SYMMETRIC, static_cast<TElCustomCryptoProviderManager*>(nullptr), prov) {
}

TElSymmetricKeyMaterial::TElSymmetricKeyMaterial(TElCustomCryptoProviderManager* manager,
                                                 TElCustomCryptoProvider* prov)
    : TElSymmetricKeyMaterial(SB_ALGORITHM_CNT_SYMMETRIC, manager, prov) {}

TElSymmetricKeyMaterial::TElSymmetricKeyMaterial(int32_t algorithm, TElCustomCryptoProvider* prov)
    : TElSymmetricKeyMaterial(algorithm, static_cast<TElCustomCryptoProviderManager*>(nullptr), prov) {}

// The other key-creating constructors delegate here. The provider must be set first, as it creates
// the key.
TElSymmetricKeyMaterial::TElSymmetricKeyMaterial(int32_t algorithm, TElCustomCryptoProviderManager* manager,
                                                 TElCustomCryptoProvider* prov) {
  FProvider = Choose(manager, prov);
  FCryptoKey = FProvider->CreateKey(algorithm, 0, nullptr);
}

TElSymmetricKeyMaterial::TElSymmetricKeyMaterial(std::unique_ptr<TElCustomCryptoKey> key,
                                                 TElCustomCryptoProvider* prov)
    : TElKeyMaterial(std::move(key), prov) {}

// The manager is unused: the key already exists, so there is no provider to choose.
TElSymmetricKeyMaterial::TElSymmetricKeyMaterial(std::unique_ptr<TElCustomCryptoKey> key,
                                                 TElCustomCryptoProviderManager*, TElCustomCryptoProvider* prov)
    : TElKeyMaterial(std::move(key), prov) {}

TElSymmetricKeyMaterial::~TElSymmetricKeyMaterial() { ReleaseCryptoKey(); }

// Accessors, blob import and export all reach the key through here, so a missing key raises an
// error instead of dereferencing null.
TElCustomCryptoKey& TElSymmetricKeyMaterial::Key() {
  if (!FCryptoKey) throw EElSymmetricCryptoError(0, "No key");
  return *FCryptoKey;
}

int32_t TElSymmetricKeyMaterial::GetBits() { return Key().GetBits(); }
int32_t TElSymmetricKeyMaterial::GetAlgorithm() { return Key().GetAlgorithm(); }
void TElSymmetricKeyMaterial::Generate(int32_t bits) { Key().Generate(bits, nullptr); }
void TElSymmetricKeyMaterial::Persistentiate() { Key().Persistentiate(nullptr); }
ByteArray TElSymmetricKeyMaterial::GetKey() { return Key().GetValue(); }
void TElSymmetricKeyMaterial::SetKey(const ByteArray& value) { Key().SetValue(value); }
ByteArray TElSymmetricKeyMaterial::GetIV() { return Key().GetIV(); }
void TElSymmetricKeyMaterial::SetIV(const ByteArray& value) { Key().SetIV(value); }
void TElSymmetricKeyMaterial::SetAlgorithm(int32_t value) { Key().ChangeAlgorithm(value); }

void TElSymmetricKeyMaterial::GenerateIV(int32_t bits) {
  // The sign needs its own test because -8 % 8 is also 0, and a negative count would turn into a
  // huge size. 128 bits give 16 bytes; 0 sets an empty IV without calling the generator.
  if (bits < 0 || bits % 8 != 0) throw EElSymmetricCryptoError(0, "Invalid input block size");
  ByteArray iv(static_cast<size_t>(bits / 8));
  if (!iv.empty()) SBRndGenerate(iv.data(), static_cast<uint32_t>(iv.size()));
  SetIV(iv);
}

void TElSymmetricKeyMaterial::Load(const void* buffer, int32_t size) { Key().ImportSecret(buffer, size, nullptr); }

void TElSymmetricKeyMaterial::Save(void* buffer, int32_t& size) { Key().ExportSecret(buffer, size, nullptr); }

// Reads in three steps, since each length is known only after the part before it. A 32-byte key
// with a 16-byte IV takes 4 + 32 + 2 + 16 + 32 = 86 bytes. Bytes past the blob stay unread even if
// count is larger.
void TElSymmetricKeyMaterial::Load(std::istream& stream, int32_t count) {
  int64_t available = count;
  // Measuring what is left means seeking to the end and back, so a count of 0 needs a seekable
  // stream.
  if (count == 0) {
    const auto position = stream.tellg();
    stream.seekg(0, std::ios::end);
    const auto end = stream.tellg();
    stream.seekg(position);
    available = static_cast<int64_t>(end) - static_cast<int64_t>(position);
  }
  // Also refuses a negative count.
  if (available < kBlobOverhead) InvalidKeyFormat();
  ByteArray blob(4);
  if (!stream.read(reinterpret_cast<char*>(blob.data()), 4)) InvalidKeyFormat();
  // Lengths are two bytes, high byte first: 0x01 0x00 is 256. With 65535 as the limit for each,
  // the blob size fits the int32_t cast below.
  const int64_t keyLength = (static_cast<int64_t>(blob[2]) << 8) | blob[3];
  // Compared before the resize, so a length larger than the available bytes is refused before
  // memory is taken for it.
  if (available < keyLength + kBlobOverhead) InvalidKeyFormat();
  blob.resize(static_cast<size_t>(4 + keyLength + 2));
  if (!stream.read(reinterpret_cast<char*>(blob.data() + 4), keyLength + 2)) InvalidKeyFormat();
  const int64_t ivLength = (static_cast<int64_t>(blob[4 + keyLength]) << 8) | blob[5 + keyLength];
  if (available < keyLength + ivLength + kBlobOverhead) InvalidKeyFormat();
  const size_t head = blob.size();
  blob.resize(head + static_cast<size_t>(ivLength + 32));
  if (!stream.read(reinterpret_cast<char*>(blob.data() + head), ivLength + 32)) InvalidKeyFormat();
  Load(blob.data(), static_cast<int32_t>(blob.size()));
}

void TElSymmetricKeyMaterial::Save(std::ostream& stream) {
  const ByteArray blob = QuerySized([&](uint8_t* buffer, int32_t& size) { Save(buffer, size); });
  stream.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
}

void TElSymmetricKeyMaterial::DeriveKey(int32_t bits, const UString& password) {
  DeriveKey(bits, password, UString());
}

// The salt text is used as its UTF-8 bytes. The overload without a salt passes an empty one, so
// equal passwords and bits then give equal keys.
void TElSymmetricKeyMaterial::DeriveKey(int32_t bits, const UString& password, const UString& salt) {
  DeriveKey(bits, password, StrToUTF8(salt), 1000);
}

void TElSymmetricKeyMaterial::DeriveKey(int32_t bits, const UString& password, const ByteArray& salt,
                                        int32_t iterations) {
  SetKey(DeriveKeyMaterial(bits, password, salt, iterations, kdaPKCS5v2));
}

ByteArray TElSymmetricKeyMaterial::DeriveKeyMaterial(int32_t bits, const UString& password, const ByteArray& salt,
                                                     int32_t iterations, TSBKeyDerivationAlgorithm algorithm) {
  // The iterations argument means something different in each case: 10 is ten PBKDF2 iterations,
  // but 2^10 = 1024 bcrypt rounds.
  switch (algorithm) {
    case kdaPKCS5v2: {
      if (bits <= 0 || bits % 8 != 0 || iterations <= 0) {
        throw EElSymmetricCryptoError(0, "Invalid key derivation parameters");
      }
      ByteArray secret = StrToUTF8(password);
      ByteArray key = pbkdf2::PBKDF2HMACSHA256(secret, salt, static_cast<uint32_t>(iterations),
                                                 static_cast<size_t>(bits / 8));
      std::fill(secret.begin(), secret.end(), 0);
      return key;
    }
    case kdaBCrypt: {
      // Has its own exception type, so callers can tell this limit from the other parameter
      // errors.
      if (bits > 192) {
        throw EElBCryptException(0, "BCrypt key derivation function output length is limited to 192 bits");
      }
      // bcrypt itself takes only a 16-byte salt, a cost of 4 to 31 and a password without NUL
      // characters; anything else is refused rather than padded, wrapped or cut silently.
      ByteArray key;
      ByteArray secret = StrToUTF8(password);
      // The result is held in ok so that the password copy is cleared before a throw.
      // Short-circuiting keeps bcrypt from running when bits or iterations are bad.
      const bool ok = bits > 0 && bits % 8 == 0 && iterations > 0 &&
                      bcrypt::Derive(secret, salt, static_cast<uint32_t>(iterations), key);
      std::fill(secret.begin(), secret.end(), 0);
      if (!ok) throw EElSymmetricCryptoError(0, "Invalid key derivation parameters");
      const size_t keep = static_cast<size_t>(bits / 8);
      // Shrinking a vector leaves the old bytes in its storage, so the tail is zeroed first: for
      // 128 bits, 16 bytes stay and 8 are cleared. The 192-bit limit keeps this position within
      // the 24-byte output.
      std::fill(key.begin() + static_cast<std::ptrdiff_t>(keep), key.end(), 0);
      key.resize(keep);
      return key;
    }
    case kdaSCrypt: {
      ByteArray key;
      ByteArray secret = StrToUTF8(password);
      // Here iterations is scrypt's N, which sets memory as well as time: about 128 * N * r bytes,
      // so N = 16384 with r = 8 takes 16 MiB.
      const bool ok = bits > 0 && bits % 8 == 0 && iterations > 0 &&
                      scrypt::Derive(secret, salt, static_cast<uint64_t>(iterations), 8, 1,
                                     static_cast<size_t>(bits / 8), key);
      std::fill(secret.begin(), secret.end(), 0);
      if (!ok) throw EElSymmetricCryptoError(0, "Invalid key derivation parameters");
      return key;
    }
    default:
      throw EElSymmetricCryptoError(0, "Unsupported key derivation algorithm");
  }
}

bool TElSymmetricKeyMaterial::ImportEncryptedSymmetricKeyWin32(const ByteArray&, int32_t, int32_t, const ByteArray&,
                                                               uint32_t, uint32_t) {
  return false;
}

}  // namespace selvaro
