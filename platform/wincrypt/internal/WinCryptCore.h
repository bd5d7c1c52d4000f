// Shared state of the stand-in: the process-wide lock, the handle table with its live count, the
// calling thread's last error, fault knobs, the store folder and its safe file access, and the
// libcrypto helpers every area uses.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wincrypt/SelvaroWinCrypt.h"

namespace selvaro::wincrypt {

using Bytes = std::vector<uint8_t>;

std::recursive_mutex& Lock();

// Sets the thread's last error and answers FALSE, so that `return Fail(code);` ends a call.
BOOL Fail(DWORD code);
inline BOOL Succeed() {
  SetLastError(ERROR_SUCCESS);
  return 1;
}

// The code the settings file asks `function` to fail with (line "fail.<function> = <code>", the
// code decimal or 0x-hex), or 0.
DWORD InjectedFault(std::string_view function);

// ---- handles ----
enum class Kind { Store, Prov, Key, Hash, NProv, NKey };
struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  Kind kind;
};
uintptr_t AddHandle(std::shared_ptr<Object> object);
std::shared_ptr<Object> FindHandle(uintptr_t handle, Kind kind);
template <class T>
std::shared_ptr<T> Find(uintptr_t handle, Kind kind) {
  return std::static_pointer_cast<T>(FindHandle(handle, kind));
}
bool RemoveHandle(uintptr_t handle, Kind kind);
size_t LiveHandles();  // handles of the table plus certificate contexts
void CountContext(int delta);

// ---- text ----
std::string ToUtf8(const char16_t* text);  // null gives ""
std::u16string ToUtf16(std::string_view text);
std::string Hex(const uint8_t* data, size_t size);
std::string Upper(std::string text);

// ---- the store folder ----
// The folder, made 0700 when missing; nullopt (last error set) when it is a symlink, not a
// folder, not ours or open to others.
std::optional<std::filesystem::path> Home();
// A sub-folder of the home (made 0700), refused when any part of it is a symlink.
std::optional<std::filesystem::path> SubFolder(std::initializer_list<std::string_view> parts);
bool IsPlainFolder(const std::filesystem::path& path);
// Reads a regular file without following a symlink.
std::optional<Bytes> ReadFile(const std::filesystem::path& path);
// Writes a file mode 0600 without following a symlink (a symlink in its place is refused).
bool WriteFile(const std::filesystem::path& path, const uint8_t* data, size_t size);
bool RemoveTree(const std::filesystem::path& path);

// ---- libcrypto ----
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::shared_ptr<EVP_PKEY>;
PKey Adopt(EVP_PKEY* key);
std::optional<Bytes> Sha1(const uint8_t* data, size_t size);
const EVP_MD* HashByAlgId(ALG_ID alg);
const EVP_MD* HashByCngName(const char16_t* name);  // "SHA1", "SHA256", ...; null for null
PKey ReadKeyPem(const Bytes& pem);
std::optional<Bytes> KeyPem(EVP_PKEY* key);
int KeyBits(EVP_PKEY* key);
bool KeyHasPrivate(EVP_PKEY* key);

// Signature by the private key over a finished hash: PKCS#1 v1.5 with the hash's DigestInfo when
// md is set, without one when it is null; PSS when saltLength >= 0. Most significant byte first.
std::optional<Bytes> RsaSign(EVP_PKEY* key, const EVP_MD* md, const uint8_t* hash, size_t hashSize, int saltLength = -1);
bool RsaVerify(EVP_PKEY* key, const EVP_MD* md, const uint8_t* hash, size_t hashSize, const uint8_t* sig, size_t sigSize,
               int saltLength = -1);
// padding: RSA_PKCS1_PADDING, RSA_PKCS1_OAEP_PADDING (oaepMd, label) or RSA_NO_PADDING.
std::optional<Bytes> RsaCrypt(EVP_PKEY* key, bool encrypt, int padding, const uint8_t* in, size_t inSize,
                              const EVP_MD* oaepMd = nullptr, const Bytes& label = {});

// ---- keys of the providers ----
// A CSP container: keys/csp/<hex name> (keys/csp-machine with the machine flag); a key storage
// provider key: keys/ksp/<hex name>.pem.
std::optional<std::filesystem::path> CspContainerPath(const std::string& container, bool machine);
std::optional<std::filesystem::path> KspKeyPath(const std::string& name, bool machine);

}  // namespace selvaro::wincrypt
