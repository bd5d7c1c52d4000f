// store list: one line per certificate of the user's "MY" store, as the store storage lists them:
// index, subject CN, whether its private key can be acquired ("yes"/"no"), and the key usage,
// tab-separated.
// store sign --cert N [--hash ALG] FILE: the signature of the file's digest (SHA-256 unless
// named) made with the private key of certificate N (numbered as "store list" numbers them, or
// given by its SHA-1 thumbprint) by the store provider: RSA PKCS#1 v1.5 most significant byte
// first, ECDSA as DER; raw bytes on stdout.
// store verify --cert N [--hash ALG] --sig SIG FILE: the same verified with the certificate's public
// key by the store provider; exit 0 valid, 1 invalid.
// store decrypt --cert N [--oaep] FILE: the PKCS#1 v1.5 (or OAEP, SHA-1) encrypted FILE decrypted
// with the certificate's private key; the plain text on stdout.
// countersign --store INDEX: the certificate source of that index, signing through its store key.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "Probe.h"
#include "ProbeCountersign.h"

#include "platform/wincrypt/SelvaroWinCrypt.h"
#include "security/asn1/SBRDN.h"
#include "security/base/SBStrUtils.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBHashFunction.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/pki/SBX509.h"
#include "security/winstore/SBWin32CryptoProvider.h"
#include "security/winstore/SBWinCertStorage.h"
#include "security/winstore/SBWinStoreKey.h"

namespace {

using namespace selvaro;

constexpr char kUsage[] =
    "usage: store list | store sign --cert N [--hash ALG] FILE | store verify --cert N [--hash ALG] --sig SIG FILE | "
    "store decrypt --cert N [--oaep] FILE";

struct TStoreOptions {
  std::map<std::string, std::string> Named;
  bool OAEP = false;
  std::string File;
};

TStoreOptions ParseStoreOptions(const probe::Args& args, bool oaepAllowed) {
  TStoreOptions o;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (oaepAllowed && a == "--oaep") {
      o.OAEP = true;
    } else if (a == "--cert" || a == "--hash" || a == "--sig") {
      if (i + 1 >= args.size()) throw probe::UsageError(a + " needs a value");
      o.Named[a] = args[++i];
    } else if (o.File.empty() && a.rfind("--", 0) != 0) {
      o.File = a;
    } else {
      throw probe::UsageError(kUsage);
    }
  }
  if (!o.Named.count("--cert") || o.File.empty()) throw probe::UsageError(kUsage);
  return o;
}

int32_t HashByName(const std::string& name) {
  static const std::map<std::string, int32_t> codes = {{"sha1", SB_ALGORITHM_DGST_SHA1},
                                                       {"sha256", SB_ALGORITHM_DGST_SHA256},
                                                       {"sha384", SB_ALGORITHM_DGST_SHA384},
                                                       {"sha512", SB_ALGORITHM_DGST_SHA512}};
  auto it = codes.find(name);
  if (it == codes.end()) throw probe::UsageError("unknown hash algorithm: " + name);
  return it->second;
}

// The SHA-1 thumbprint a text spells (40 hexadecimal digits, colons between bytes allowed) in
// lower case; empty for anything else.
std::string ThumbprintOf(const std::string& text) {
  std::string hex;
  for (char c : text) {
    if (c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return hex.size() == 40 ? hex : std::string();
}

// The SHA-1 of the certificate's DER in lower-case hex: every certificate has one, those of a
// kind the store gets no key material for (DSA, GOST) as well.
std::string CertificateThumbprint(const TElX509Certificate& cert) {
  const ByteSpan der = cert.GetCertificateBinary();
  TElHashFunction sha1(SB_ALGORITHM_DGST_SHA1);
  sha1.Update(der.data(), static_cast<int32_t>(der.size()));
  std::string hex = ToUTF8(BinaryToString(sha1.Finish()));
  std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  return hex;
}

// Opens MY in the storage, as the wizard does; a store that cannot be opened is an error that
// names the folder of the store that stands in the way, and why.
void OpenMy(TElWinCertStorage& storage) {
  try {
    storage.SystemStores().SetText(u"MY");
  } catch (const EElCertStorageError& e) {
    const std::string folder = SelvaroWinCryptRefusedFolder();
    if (GetLastError() != ERROR_ACCESS_DENIED || folder.empty()) throw;
    throw std::runtime_error(std::string(e.what()) + ": the store folder " + folder + " " +
                             SelvaroWinCryptRefusedFolderReason());
  }
}

// A certificate index as typed: decimal digits whose value a storage index can hold; anything else,
// a number past it included, is refused rather than cut down to another certificate's index.
int32_t IndexOf(const std::string& text, const std::string& refusal) {
  char* end = nullptr;
  errno = 0;
  const long long index = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || *end != 0 || errno == ERANGE ||
      index > INT32_MAX)
    throw probe::UsageError(refusal + text);
  return static_cast<int32_t>(index);
}

// What `answer` says of the store context of a certificate of MY: the one its key material holds,
// or, for a certificate whose kind gets no key material (DSA), MY's context of the same bytes, so
// that every certificate is answered for by its own key record.
template <class F>
auto WithStoreContext(const TElX509Certificate& cert, F answer) {
  if (const auto* held = static_cast<PCCERT_CONTEXT>(cert.GetCertHandle())) return answer(held);
  const ByteSpan der = cert.GetCertificateBinary();
  HCERTSTORE my = CertOpenSystemStoreW(0, u"MY");
  PCCERT_CONTEXT found = nullptr;
  for (PCCERT_CONTEXT c = my != nullptr ? CertEnumCertificatesInStore(my, nullptr) : nullptr; c != nullptr && found == nullptr;
       c = CertEnumCertificatesInStore(my, c))
    if (c->cbCertEncoded == der.size() && std::equal(der.begin(), der.end(), c->pbCertEncoded))
      found = CertDuplicateCertificateContext(c);
  auto result = answer(found);
  if (found != nullptr) CertFreeCertificateContext(found);
  if (my != nullptr) CertCloseStore(my, 0);
  return result;
}

// MY's certificate N, as "store list" numbers it, or the one with a SHA-1 thumbprint, which names
// the same certificate whatever another process adds meanwhile; owned by the storage.
TElX509Certificate& CertificateAt(TElWinCertStorage& storage, const std::string& text) {
  OpenMy(storage);
  TElX509Certificate* cert = nullptr;
  if (const std::string thumbprint = ThumbprintOf(text); !thumbprint.empty()) {
    for (int32_t i = 0; i < storage.GetCount() && cert == nullptr; ++i)
      if (TElX509Certificate* c = storage.GetCertificates(i); c != nullptr && CertificateThumbprint(*c) == thumbprint)
        cert = c;
  } else {
    const int32_t index = IndexOf(text, "--cert wants a certificate index or SHA-1 thumbprint, not ");
    if (index < storage.GetCount()) cert = storage.GetCertificates(index);
  }
  if (cert == nullptr) throw std::runtime_error("no certificate " + text + " with a key in MY");
  if (cert->GetKeyMaterial() == nullptr || cert->GetKeyMaterial()->CryptoKey() == nullptr) {
    const std::string why = WithStoreContext(*cert, winstore::StoreKeyRefusal);
    throw std::runtime_error("no certificate " + text + " with a key in MY" + (why.empty() ? "" : ": " + why));
  }
  return *cert;
}

// Why certificate `text` (already looked up) cannot sign or decrypt.
std::string NoKeyText(TElWinCertStorage& storage, const std::string& text) {
  const TElX509Certificate& cert = CertificateAt(storage, text);
  const std::string why = WithStoreContext(cert, winstore::StoreKeyRefusal);
  return "certificate " + text + " has no private key" + (why.empty() ? "" : ": " + why);
}

ByteArray FileBytes(const std::string& path) {
  const std::string data = probe::ReadFile(path);
  return ByteArray(data.begin(), data.end());
}

int SignOrVerify(const probe::Args& args, bool verify) {
  const TStoreOptions o = ParseStoreOptions(args, false);
  if (verify != (o.Named.count("--sig") != 0)) throw probe::UsageError(kUsage);
  const int32_t hashAlgorithm = HashByName(o.Named.count("--hash") ? o.Named.at("--hash") : "sha256");
  TElWinCertStorage storage;
  TElCustomCryptoKey* key = CertificateAt(storage, o.Named.at("--cert")).GetKeyMaterial()->CryptoKey();
  const std::string data = probe::ReadFile(o.File);
  TElHashFunction hash(hashAlgorithm);
  hash.Update(data.data(), static_cast<int32_t>(data.size()));
  const ByteArray digest = hash.Finish();
  TElRelativeDistinguishedName params;
  params.Add(SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(hashAlgorithm));
  params.Add(SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true));
  TElWin32CryptoProvider* provider = Win32CryptoProvider();
  const int32_t algorithm = key->GetAlgorithm();
  if (!verify) {
    if (!key->GetIsSecret()) throw std::runtime_error(NoKeyText(storage, o.Named.at("--cert")));
    ByteArray out(16384);
    int32_t size = static_cast<int32_t>(out.size());
    provider->Sign(algorithm, key, true, digest.data(), static_cast<int32_t>(digest.size()), out.data(), size, &params);
    probe::WriteStdout(out.data(), static_cast<size_t>(size));
    return 0;
  }
  // Verification is one of the operations the provider serves only when asked to.
  provider->Win32Options().UseForNonPrivateOperations = true;
  const ByteArray signature = FileBytes(o.Named.at("--sig"));
  auto context = provider->VerifyInit(algorithm, key, signature.data(), static_cast<int32_t>(signature.size()), &params);
  int32_t outSize = 1;
  uint8_t sink = 0;
  provider->VerifyUpdate(context.get(), digest.data(), static_cast<int32_t>(digest.size()), &sink, outSize);
  int32_t none = 0;
  const int32_t verdict = provider->VerifyFinal(context.get(), nullptr, none);
  provider->ReleaseCryptoContext(context);
  if (verdict == SB_VERIFY_SUCCESS) return 0;
  if (verdict == SB_VERIFY_INVALID_SIGNATURE) return 1;
  throw std::runtime_error("verification failed (" + std::to_string(verdict) + ")");
}

int Decrypt(const probe::Args& args) {
  const TStoreOptions o = ParseStoreOptions(args, true);
  if (o.Named.size() != 1) throw probe::UsageError(kUsage);
  TElWinCertStorage storage;
  TElCustomCryptoKey* key = CertificateAt(storage, o.Named.at("--cert")).GetKeyMaterial()->CryptoKey();
  if (!key->GetIsSecret()) throw std::runtime_error(NoKeyText(storage, o.Named.at("--cert")));
  const ByteArray input = FileBytes(o.File);
  TElRelativeDistinguishedName params;
  params.Add(SB_CTXPROP_ALGORITHM_SCHEME, o.OAEP ? SB_ALGSCHEME_OAEP : SB_ALGSCHEME_PKCS1);
  TElWin32CryptoProvider* provider = Win32CryptoProvider();
  auto context = provider->DecryptInit(SB_ALGORITHM_PK_RSA, 0, key, &params);
  int32_t written = 1;
  uint8_t sink = 0;
  provider->DecryptUpdate(context.get(), input.data(), static_cast<int32_t>(input.size()), &sink, written);
  int32_t size = 0;
  provider->DecryptFinal(context.get(), nullptr, size);
  ByteArray plain(static_cast<size_t>(size));
  provider->DecryptFinal(context.get(), plain.data(), size);
  provider->ReleaseCryptoContext(context);
  probe::WriteStdout(plain.data(), static_cast<size_t>(size));
  std::fill(plain.begin(), plain.end(), 0);
  return 0;
}

int Store(const probe::Args& args) {
  if (args.empty()) throw probe::UsageError(kUsage);
  if (args[0] == "sign") return SignOrVerify(args, false);
  if (args[0] == "verify") return SignOrVerify(args, true);
  if (args[0] == "decrypt") return Decrypt(args);
  if (args.size() != 1 || args[0] != "list") throw probe::UsageError(kUsage);
  // Listed as the wizard lists it: through the store storage, which opens "MY" or raises.
  TElWinCertStorage storage;
  OpenMy(storage);
  for (int32_t index = 0; index < storage.GetCount(); ++index) {
    TElX509Certificate* cert = storage.GetCertificates(index);
    std::string cn = ToUTF8(cert->GetSubjectName().CommonName);
    std::string usage = probe::KeyUsageText(cert->GetExtensions());
    if (cert->GetSerialNumber().empty()) cn = "(unreadable certificate)";
    const char* secret = WithStoreContext(*cert, winstore::StoreKeyIsAvailable) ? "yes" : "no";
    probe::WriteStdout(std::to_string(index) + "\t" + cn + "\t" + secret + "\t" + usage + "\n");
  }
  return 0;
}

probe::Registrar r("store", "store list|sign|verify|decrypt ...", Store);

// A copy of MY's certificate INDEX (the order of "store list") with its store-key binding; the
// storage goes, the copy keeps its own certificate context.
std::unique_ptr<TWizardCertificate> StoreCertificate(const probe::SourceOptions& options) {
  const std::string& text = options.at("--store");
  const int32_t index = IndexOf(text, "--store wants a certificate index, not ");
  TElWinCertStorage storage;
  OpenMy(storage);
  TElX509Certificate* cert = index < storage.GetCount() ? storage.GetCertificates(index) : nullptr;
  if (cert == nullptr) throw std::runtime_error("no certificate " + text + " in MY");
  if (!cert->GetPrivateKeyExists()) throw std::runtime_error("certificate " + text + " of MY has no private key");
  auto copy = std::make_unique<TElX509Certificate>();
  cert->Clone(copy.get(), true);
  return std::make_unique<TWizardCertificate>(std::move(copy));
}

const probe::CertificateSourceRegistrar storeSource({{"--store"}, "--store INDEX", StoreCertificate});

}  // namespace
