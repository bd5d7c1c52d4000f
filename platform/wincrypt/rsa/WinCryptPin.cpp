// Container PINs: a container may keep a salted PBKDF2 hash of a PIN (its file "pin"); its private
// keys are then used only with that PIN, given to the context or asked through the PIN prompt.
// The PIN itself is never written.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "platform/wincrypt/internal/WinCryptCore.h"
#include "platform/wincrypt/internal/WinCryptProviderTable.h"
#include "platform/wincrypt/rsa/internal/WinCryptCspObjects.h"

namespace selvaro::wincrypt {

namespace fs = std::filesystem;

namespace {

constexpr char kScheme[] = "pbkdf2-sha256";
constexpr int kIterations = 10000;
constexpr size_t kSaltSize = 16;
constexpr size_t kHashSize = 32;

struct Verifier {
  Bytes salt, hash;
};

std::optional<Bytes> Derive(const uint8_t* pin, size_t pinSize, const Bytes& salt) {
  Bytes out(kHashSize);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pin), static_cast<int>(pinSize), salt.data(),
                        static_cast<int>(salt.size()), kIterations, EVP_sha256(), static_cast<int>(out.size()),
                        out.data()) != 1)
    return std::nullopt;
  return out;
}

// "pbkdf2-sha256:<salt hex>:<hash hex>"; nullopt when the container has no PIN. A damaged file
// counts as a PIN nothing matches, so that damage never opens a protected key.
std::optional<Verifier> ReadVerifier(const fs::path& container) {
  auto data = ReadFile(ContainerPinFile(container));
  if (!data) return std::nullopt;
  std::string text(data->begin(), data->end());
  Verifier v;
  size_t a = text.find(':'), b = a == std::string::npos ? a : text.find(':', a + 1);
  if (b != std::string::npos && text.substr(0, a) == kScheme) {
    auto salt = FromHex(text.substr(a + 1, b - a - 1));
    auto hash = FromHex(text.substr(b + 1));
    if (salt && hash && hash->size() == kHashSize) {
      v.salt.assign(salt->begin(), salt->end());
      v.hash.assign(hash->begin(), hash->end());
    }
  }
  return v;
}

bool Matches(const Verifier& v, const uint8_t* pin, size_t pinSize) {
  if (v.hash.size() != kHashSize) return false;
  auto derived = Derive(pin, pinSize, v.salt);
  return derived && CRYPTO_memcmp(derived->data(), v.hash.data(), kHashSize) == 0;
}

// Asks the prompt for the PIN of the key; 0 and the PIN kept in the context, or the error.
DWORD Ask(ProvObj& prov, DWORD keySpec, const Verifier& verifier, Bytes& kept) {
  PinPrompt prompt = CurrentPinPrompt();
  if (prov.silent || prompt.prompt == nullptr) return NTE_SILENT_CONTEXT;
  char buffer[256] = {};
  const std::u16string container = ToUtf16(prov.container);
  const BOOL answered = prompt.prompt(container.c_str(), keySpec, ClientWindow(), buffer, sizeof buffer, prompt.arg);
  const size_t size = strnlen(buffer, sizeof buffer);
  Bytes entered(buffer, buffer + size);
  Wipe(buffer, sizeof buffer);
  if (!answered) {
    Wipe(entered);
    return ERROR_CANCELLED;
  }
  if (!Matches(verifier, entered.data(), entered.size())) {
    Wipe(entered);
    return SCARD_W_WRONG_CHV;
  }
  // As a provider keeps a PIN it asked for: the context does not ask again.
  kept = std::move(entered);
  return 0;
}

}  // namespace

DWORD AuthorizePrivateUse(const KeyObj& key) {
  if (!key.prov || !key.prov->folder) return 0;  // not a container's key: nothing guards it
  auto verifier = ReadVerifier(*key.prov->folder);
  if (!verifier) return 0;
  Bytes& pin = key.prov->pins[key.keySpec == AT_SIGNATURE ? 1 : 0];
  if (pin.empty()) return Ask(*key.prov, key.keySpec, *verifier, pin);
  return Matches(*verifier, pin.data(), pin.size()) ? 0 : SCARD_W_WRONG_CHV;
}

namespace rsa {

BOOL SelvaroWinCryptSetContainerPin(HCRYPTPROV hProv, const char* pszOldPin, const char* pszNewPin) {
  std::lock_guard guard(Lock());
  auto prov = Find<ProvObj>(hProv, Kind::Prov);
  if (!prov) return Fail(ERROR_INVALID_HANDLE);
  if (!prov->folder) return Fail(NTE_BAD_KEYSET);
  FolderLock lock;
  if (!lock.Held()) return 0;
  if (auto current = ReadVerifier(*prov->folder)) {
    const char* old = pszOldPin == nullptr ? "" : pszOldPin;
    if (!Matches(*current, reinterpret_cast<const uint8_t*>(old), std::strlen(old))) return Fail(SCARD_W_WRONG_CHV);
  }
  // PINs the context was given or asked for belong to the PIN that goes.
  Wipe(prov->pins[0]);
  Wipe(prov->pins[1]);
  const fs::path file = ContainerPinFile(*prov->folder);
  if (pszNewPin == nullptr || *pszNewPin == 0) return RemoveFile(file) ? Succeed() : 0;
  Bytes salt(kSaltSize);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return Fail(NTE_NO_MEMORY);
  auto hash = Derive(reinterpret_cast<const uint8_t*>(pszNewPin), std::strlen(pszNewPin), salt);
  if (!hash) return Fail(NTE_NO_MEMORY);
  const std::string text = std::string(kScheme) + ":" + Hex(salt.data(), salt.size()) + ":" + Hex(hash->data(), hash->size());
  if (!WriteFile(file, reinterpret_cast<const uint8_t*>(text.data()), text.size())) return 0;
  return Succeed();
}

}  // namespace rsa

}  // namespace selvaro::wincrypt
