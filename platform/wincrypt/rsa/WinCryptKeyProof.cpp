// Whether the key a record names is the certificate's own: its public half against the
// certificate's, then its private half against its public half.
#include "platform/wincrypt/rsa/internal/WinCryptKeyProof.h"

#include <openssl/err.h>

#include <optional>
#include <vector>

#include "platform/wincrypt/internal/WinCryptProviderTable.h"
#include "platform/wincrypt/rsa/internal/WinCryptCrypto.h"
#include "platform/wincrypt/rsa/internal/WinCryptProviders.h"

namespace selvaro::wincrypt {

namespace fs = std::filesystem;

KeyProof ProveKeyOf(const KeyRecord& record, X509* cert) {
  if (cert == nullptr) return KeyProof::CertificateUnreadable;
  if (X509_get0_pubkey(cert) == nullptr) {
    // A certificate that reads, of a key kind libcrypto does not read here, is no damaged one.
    ASN1_OBJECT* algorithm = nullptr;
    const bool unreadKind = X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(cert)) == 1 &&
                            IsUnreadKind(algorithm);
    ERR_clear_error();
    return unreadKind ? KeyProof::KindNotRead : KeyProof::CertificateUnreadable;
  }
  auto location = KeyLocation(record);
  // A key folder refused (not private, not open to the user) hides the key: it is not missing.
  if (!location) return record.container.empty() || GetLastError() != ERROR_ACCESS_DENIED ? KeyProof::Missing
                                                                                          : KeyProof::NoAccess;
  // Whether a path is there: a folder the user may not search answers neither yes nor no.
  auto present = [](const fs::path& path) -> std::optional<bool> {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec && IsPermissionError(ec.value())) {
      NoteInaccessible(path.parent_path(), ec.value(), false);
      return std::nullopt;
    }
    return fs::exists(status);
  };
  std::vector<fs::path> files;
  const std::optional<bool> there = present(*location);
  if (!there) return KeyProof::NoAccess;
  if (!*there) return KeyProof::Missing;
  if (record.type == 0) {
    files.push_back(*location);
  } else {
    if (!IsPlainFolder(*location)) return KeyProof::Unreadable;
    // The whole container goes with a removal: each of its keys must be the certificate's.
    for (DWORD keySpec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
      const fs::path file = ContainerKeyFile(*location, keySpec);
      const std::optional<bool> found = present(file);
      if (!found) return KeyProof::NoAccess;
      if (*found) files.push_back(file);
    }
    if (files.empty()) return KeyProof::Missing;
  }
  KeyProof proof = KeyProof::Own;
  for (const fs::path& file : files) {
    int error = 0;
    auto pem = ReadFile(file, &error);  // a symlink, a FIFO or an oversized file is no key
    if (!pem && IsPermissionError(error)) {
      NoteInaccessible(file, error, false);
      return KeyProof::NoAccess;
    }
    PKey key = pem ? ReadKeyPem(*pem) : nullptr;
    if (pem) Wipe(*pem);
    if (!key) {
      if (proof == KeyProof::Own || proof == KeyProof::OwnDamaged) proof = KeyProof::Unreadable;
      continue;
    }
    if (X509_check_private_key(cert, key.get()) != 1) {
      ERR_clear_error();
      return KeyProof::NotOwn;  // another certificate's key may be among them: none is touched
    }
    if (!KeyPairIsWhole(key.get())) {
      ERR_clear_error();
      if (proof == KeyProof::Own) proof = KeyProof::OwnDamaged;
    }
  }
  return proof;
}

namespace rsa {

BOOL ProveKey(const BYTE* pbRecord, DWORD cbRecord, const BYTE* pbCert, DWORD cbCert, DWORD* pdwProof) {
  if (pbRecord == nullptr || pbCert == nullptr || pdwProof == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  auto record = ParseKeyRecord(Bytes(pbRecord, pbRecord + cbRecord));
  if (!record) return Fail(NTE_BAD_DATA);
  const unsigned char* p = pbCert;
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(cbCert)), X509_free);
  if (!cert) ERR_clear_error();
  *pdwProof = static_cast<DWORD>(ProveKeyOf(*record, cert.get()));
  return Succeed();
}

}  // namespace rsa

}  // namespace selvaro::wincrypt
