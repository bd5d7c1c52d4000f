// The user's way to put a certificate with its private key into "MY": a PKCS#12 file read by
// libcrypto, the key written to a new container (or key storage key), the certificate added with
// its key-provider record.
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>

#include "platform/wincrypt/internal/WinCryptCore.h"
#include "platform/wincrypt/internal/WinCryptProviderTable.h"
#include "platform/wincrypt/rsa/internal/WinCryptCrypto.h"
#include "platform/wincrypt/rsa/internal/WinCryptProviders.h"

namespace selvaro::wincrypt {
namespace {

std::string GuidText() {
  GUID g;
  if (CoCreateGuid(&g) != S_OK) return {};
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

struct Parsed {
  PKey key;
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
  std::string alias;
};

DWORD ParsePfx(const BYTE* data, DWORD size, const char* password, Parsed& out) {
  const unsigned char* p = data;
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12(nullptr, &p, size), PKCS12_free);
  if (!p12) return NTE_BAD_DATA;
  const char* pass = password == nullptr ? "" : password;
  if (PKCS12_mac_present(p12.get()) && PKCS12_verify_mac(p12.get(), pass, -1) != 1 &&
      !(*pass == 0 && PKCS12_verify_mac(p12.get(), nullptr, 0) == 1))
    return ERROR_INVALID_PASSWORD;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  if (PKCS12_parse(p12.get(), pass, &key, &cert, &ca) != 1) return ERROR_INVALID_PASSWORD;
  sk_X509_pop_free(ca, X509_free);
  out.key = Adopt(key);
  out.cert.reset(cert);
  if (!out.key || !out.cert) return NTE_BAD_DATA;
  if (EVP_PKEY_get_base_id(out.key.get()) != EVP_PKEY_RSA) return NTE_BAD_ALGID;
  if (X509_check_private_key(out.cert.get(), out.key.get()) != 1) return NTE_BAD_KEY;
  int len = 0;
  if (unsigned char* alias = X509_alias_get0(out.cert.get(), &len); alias != nullptr && len > 0)
    out.alias.assign(reinterpret_cast<const char*>(alias), static_cast<size_t>(len));
  return 0;
}

}  // namespace

namespace rsa {

BOOL SelvaroWinCryptImportPfx(const BYTE* pbPfx, DWORD cbPfx, const char* pszPassword, DWORD dwFlags) {
  std::lock_guard guard(Lock());
  if (pbPfx == nullptr || cbPfx == 0 || (dwFlags & ~SELVARO_IMPORT_KSP) != 0) return Fail(ERROR_INVALID_PARAMETER);
  Parsed parsed;
  if (DWORD code = ParsePfx(pbPfx, cbPfx, pszPassword, parsed)) return Fail(code);
  unsigned char* der = nullptr;
  int derLen = i2d_X509(parsed.cert.get(), &der);
  if (derLen <= 0) return Fail(NTE_BAD_DATA);
  Bytes certDer(der, der + derLen);
  OPENSSL_free(der);

  HCERTSTORE my = CertOpenSystemStoreW(0, u"MY");
  if (my == nullptr) return 0;
  auto closeStore = [&](BOOL result) {
    DWORD err = GetLastError();
    CertCloseStore(my, 0);
    SetLastError(err);
    return result;
  };
  // Refuse a certificate that is already there before any key is written.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(my, nullptr); c != nullptr; c = CertEnumCertificatesInStore(my, c)) {
    if (c->cbCertEncoded == certDer.size() && std::memcmp(c->pbCertEncoded, certDer.data(), certDer.size()) == 0) {
      CertFreeCertificateContext(c);
      return closeStore(Fail(CRYPT_E_EXISTS));
    }
  }
  bool ksp = (dwFlags & SELVARO_IMPORT_KSP) != 0;
  std::string name = GuidText();
  if (name.empty()) return closeStore(Fail(NTE_NO_MEMORY));
  std::optional<std::filesystem::path> written;
  if (ksp) {
    auto path = KspKeyPath(name, false);
    auto pem = path ? KeyPem(parsed.key.get()) : std::nullopt;
    if (!pem || !WriteFile(*path, pem->data(), pem->size())) return closeStore(Fail(NTE_PERM));
    written = path;
  } else {
    auto path = CspContainerPath(name, false);
    if (!path || !MakeContainer(*path)) return closeStore(Fail(NTE_PERM));
    written = path;
    if (!WriteContainerKey(*path, AT_KEYEXCHANGE, parsed.key.get(), false)) {
      RemoveTree(*path);
      return closeStore(Fail(NTE_PERM));
    }
  }
  std::u16string container = ToUtf16(name);
  std::u16string provider = ksp ? kKspName : kAesProviderName;
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = container.data();
  info.pwszProvName = provider.data();
  info.dwProvType = ksp ? 0 : PROV_RSA_AES;
  info.dwKeySpec = ksp ? CERT_KEY_IN_STORAGE_PROVIDER : AT_KEYEXCHANGE;
  PCCERT_CONTEXT added = nullptr;
  BOOL ok = CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING, certDer.data(), static_cast<DWORD>(certDer.size()),
                                             CERT_STORE_ADD_NEW, &added) &&
            CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
  if (ok && !parsed.alias.empty()) {
    std::u16string friendly = ToUtf16(parsed.alias);
    CRYPT_DATA_BLOB blob{static_cast<DWORD>((friendly.size() + 1) * sizeof(char16_t)),
                         reinterpret_cast<BYTE*>(friendly.data())};
    ok = CertSetCertificateContextProperty(added, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob);
  }
  if (!ok) {
    DWORD err = GetLastError();
    if (added != nullptr) CertDeleteCertificateFromStore(added);
    else CertFreeCertificateContext(added);
    RemoveTree(*written);
    SetLastError(err);
    return closeStore(0);
  }
  CertFreeCertificateContext(added);
  return closeStore(Succeed());
}

}  // namespace rsa
}  // namespace selvaro::wincrypt
