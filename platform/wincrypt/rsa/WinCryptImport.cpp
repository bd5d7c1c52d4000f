// The user's way to put certificates with their private keys into "MY": a PKCS#12 file read bag by
// bag with libcrypto, each key paired with its certificate, written key and record first and
// certificate last under the store folder's lock; the file's other certificates go into "CA".
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/wincrypt/internal/WinCryptCore.h"
#include "platform/wincrypt/internal/WinCryptProviderTable.h"
#include "platform/wincrypt/internal/WinCryptStoreFolder.h"
#include "platform/wincrypt/rsa/internal/WinCryptCrypto.h"
#include "platform/wincrypt/rsa/internal/WinCryptKeyProof.h"
#include "platform/wincrypt/rsa/internal/WinCryptProviders.h"

namespace selvaro::wincrypt {
namespace {

namespace fs = std::filesystem;

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

struct KeyBag {
  PKey key;
  Bytes localKeyId;
};

struct CertBag {
  X509Ptr cert{nullptr, X509_free};
  Bytes der;
  Bytes localKeyId;
  std::string friendly;
  bool paired = false;  // taken by a key of the file
};

struct Pfx {
  bool mac = true;
  std::vector<KeyBag> keys;
  std::vector<CertBag> certs;
};

std::string GuidText() {
  GUID g;
  if (CoCreateGuid(&g) != S_OK) return {};
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

Bytes LocalKeyId(const PKCS12_SAFEBAG* bag) {
  const ASN1_TYPE* attr = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
  if (attr == nullptr || attr->type != V_ASN1_OCTET_STRING) return {};
  const ASN1_OCTET_STRING* id = attr->value.octet_string;
  return Bytes(id->data, id->data + id->length);
}

// Exporters derive keys with some thousand iterations, the most careful with a few hundred
// thousand; ten million is far above them all and still takes seconds, where 2^31 - 1 takes the
// better part of an hour.
constexpr int64_t kMaxIterations = SELVARO_MAX_PFX_ITERATIONS;

// What an import stops at, besides its return code: the count or the cipher to name.
struct Refusal {
  PFN_SELVARO_IMPORT_REPORT report;
  void* arg;
  DWORD TooManyIterations(int64_t count) const {
    if (report != nullptr)
      report(SELVARO_IMPORT_TOO_MANY_ITERATIONS, nullptr, 0,
             count > int64_t{UINT32_MAX} || count < 0 ? UINT32_MAX : static_cast<DWORD>(count), arg);
    return ERROR_INVALID_DATA;
  }
  DWORD Unavailable(const std::string& name) const {
    if (report != nullptr)
      report(SELVARO_IMPORT_CIPHER_UNAVAILABLE, reinterpret_cast<const BYTE*>(name.data()),
             static_cast<DWORD>(name.size()), 0, arg);
    return CRYPT_E_UNKNOWN_ALGO;
  }
};

// An iteration count as the file gives it; absent means 1, too large for 64 bits the largest.
int64_t Count(const ASN1_INTEGER* n) {
  int64_t value = 1;
  if (n != nullptr && ASN1_INTEGER_get_int64(&value, n) != 1) {
    ERR_clear_error();
    return INT64_MAX;
  }
  return value;
}

// The iterations a password-based encryption asks for: PKCS#12's own, or PBES2 with PBKDF2. 0
// when its parameters do not decode (libcrypto then refuses it before deriving anything).
int64_t PbeIterations(const X509_ALGOR* alg) {
  if (alg == nullptr || alg->parameter == nullptr) return 0;
  int64_t count = 0;
  if (OBJ_obj2nid(alg->algorithm) == NID_pbes2) {
    auto* p2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
    if (p2 != nullptr && p2->keyfunc != nullptr && OBJ_obj2nid(p2->keyfunc->algorithm) == NID_id_pbkdf2) {
      auto* kdf =
          static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), p2->keyfunc->parameter));
      if (kdf != nullptr) count = Count(kdf->iter);
      PBKDF2PARAM_free(kdf);
    }
    PBE2PARAM_free(p2);
  } else if (auto* p = static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter))) {
    count = Count(p->iter);
    PBEPARAM_free(p);
  }
  ERR_clear_error();
  return count;
}

std::string ObjectName(const ASN1_OBJECT* oid) {
  char text[128] = {};
  OBJ_obj2txt(text, sizeof text, oid, 0);
  return text;
}

// The cipher of a password-based encryption that libcrypto cannot run here (the algorithm itself
// when it is not known at all); empty when it has it.
std::string UnavailableCipher(const X509_ALGOR* alg, OSSL_LIB_CTX* ctx) {
  if (alg == nullptr) return {};
  int cipherNid = NID_undef;
  if (OBJ_obj2nid(alg->algorithm) == NID_pbes2) {
    auto* p2 = alg->parameter != nullptr
                   ? static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter))
                   : nullptr;
    std::string name;
    if (p2 != nullptr && p2->encryption != nullptr) {
      cipherNid = OBJ_obj2nid(p2->encryption->algorithm);
      if (cipherNid == NID_undef) name = ObjectName(p2->encryption->algorithm);
    }
    PBE2PARAM_free(p2);
    ERR_clear_error();
    if (!name.empty()) return name;
  } else if (EVP_PBE_find_ex(EVP_PBE_TYPE_OUTER, OBJ_obj2nid(alg->algorithm), &cipherNid, nullptr, nullptr,
                             nullptr) != 1) {
    return ObjectName(alg->algorithm);
  }
  if (cipherNid == NID_undef) return {};
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(ctx, OBJ_nid2sn(cipherNid), nullptr);
  ERR_clear_error();
  if (cipher != nullptr) {
    EVP_CIPHER_free(cipher);
    return {};
  }
  return OBJ_nid2ln(cipherNid);
}

// The keys and certificates of a list of bags, nested safe contents included. A shrouded key
// that does not decrypt answers the code for a wrong password.
DWORD ReadBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* pass, int passLen, Pfx& out, const Refusal& refusal,
               int depth = 0) {
  if (depth > 8) return NTE_BAD_DATA;
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag:
      case NID_pkcs8ShroudedKeyBag: {
        bool shrouded = PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag;
        const X509_ALGOR* alg = nullptr;
        if (shrouded && PKCS12_SAFEBAG_get0_pkcs8(bag) != nullptr)
          X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
        if (int64_t count = shrouded ? PbeIterations(alg) : 0; count > kMaxIterations)
          return refusal.TooManyIterations(count);
        // The older ciphers (RC2, RC4, DES) come from the legacy provider.
        PKCS8_PRIV_KEY_INFO* p8 = shrouded ? PKCS12_decrypt_skey_ex(bag, pass, passLen, LegacyContext(), nullptr)
                                           : const_cast<PKCS8_PRIV_KEY_INFO*>(PKCS12_SAFEBAG_get0_p8inf(bag));
        if (p8 == nullptr && shrouded) {
          if (std::string name = UnavailableCipher(alg, LegacyContext()); !name.empty()) return refusal.Unavailable(name);
        }
        if (p8 == nullptr) return shrouded ? ERROR_INVALID_PASSWORD : NTE_BAD_DATA;
        PKey key = Adopt(EVP_PKCS82PKEY(p8));
        if (shrouded) PKCS8_PRIV_KEY_INFO_free(p8);
        if (!key) return NTE_BAD_DATA;
        out.keys.push_back({key, LocalKeyId(bag)});
        break;
      }
      case NID_certBag: {
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;  // SDSI certificates have no use here
        CertBag item;
        item.cert.reset(PKCS12_SAFEBAG_get1_cert(bag));
        unsigned char* der = nullptr;
        int len = item.cert ? i2d_X509(item.cert.get(), &der) : 0;
        if (len <= 0) return NTE_BAD_DATA;
        item.der.assign(der, der + len);
        OPENSSL_free(der);
        item.localKeyId = LocalKeyId(bag);
        if (char* name = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag))) {
          item.friendly = name;
          OPENSSL_free(name);
        }
        out.certs.push_back(std::move(item));
        break;
      }
      case NID_safeContentsBag:
        if (DWORD code = ReadBags(PKCS12_SAFEBAG_get0_safes(bag), pass, passLen, out, refusal, depth + 1)) return code;
        break;
      default:
        break;  // CRL and secret bags carry nothing for the store
    }
  }
  return 0;
}

// NO_MAC is reported as soon as it is known, so that a wrong password is told apart from a file
// whose password nothing could check.
DWORD ReadPfx(const BYTE* data, DWORD size, const char* password, Pfx& out, PFN_SELVARO_IMPORT_REPORT report,
              void* arg) {
  const unsigned char* p = data;
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12(nullptr, &p, size), PKCS12_free);
  if (!p12) return CRYPT_E_ASN1_BADTAG;
  // As the system's import does: the password given, and for an empty one also no password.
  const char* pass = password == nullptr ? "" : password;
  int passLen = -1;
  const Refusal refusal{report, arg};
  out.mac = PKCS12_mac_present(p12.get()) == 1;
  if (!out.mac && report != nullptr) report(SELVARO_IMPORT_NO_MAC, nullptr, 0, 0, arg);
  if (out.mac) {
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12.get());
    if (int64_t count = Count(iterations); count > kMaxIterations) return refusal.TooManyIterations(count);
  }
  if (out.mac && PKCS12_verify_mac(p12.get(), pass, -1) != 1) {
    if (*pass != 0 || PKCS12_verify_mac(p12.get(), nullptr, 0) != 1) return ERROR_INVALID_PASSWORD;
    pass = nullptr;
    passLen = 0;
  }
  std::unique_ptr<STACK_OF(PKCS7), void (*)(STACK_OF(PKCS7)*)> safes(
      PKCS12_unpack_authsafes(p12.get()), [](STACK_OF(PKCS7)* s) { sk_PKCS7_pop_free(s, PKCS7_free); });
  if (!safes) return NTE_BAD_DATA;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    int nid = OBJ_obj2nid(p7->type);
    if (nid == NID_pkcs7_data) {
      bags = PKCS12_unpack_p7data(p7);
    } else if (nid == NID_pkcs7_encrypted) {
      // The encrypted bytes are optional in the syntax: a file without them is damaged.
      if (p7->d.encrypted == nullptr || p7->d.encrypted->enc_data == nullptr ||
          p7->d.encrypted->enc_data->enc_data == nullptr || p7->d.encrypted->enc_data->algorithm == nullptr)
        return NTE_BAD_DATA;
      const PKCS7_ENC_CONTENT* content = p7->d.encrypted->enc_data;
      if (int64_t count = PbeIterations(content->algorithm); count > kMaxIterations)
        return refusal.TooManyIterations(count);
      // In the module's own library context, which has the legacy provider's ciphers too: older
      // exports encrypt their certificates with RC2-40.
      bags = static_cast<STACK_OF(PKCS12_SAFEBAG)*>(
          PKCS12_item_decrypt_d2i_ex(content->algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), pass, passLen,
                                     content->enc_data, 1, LegacyContext(), nullptr));
      if (bags == nullptr) {
        if (std::string name = UnavailableCipher(content->algorithm, LegacyContext()); !name.empty())
          return refusal.Unavailable(name);
      }
    } else {
      continue;
    }
    // Without a MAC nothing has checked the password before this decryption.
    if (bags == nullptr) return nid == NID_pkcs7_encrypted && !out.mac ? ERROR_INVALID_PASSWORD : NTE_BAD_DATA;
    DWORD code = ReadBags(bags, pass, passLen, out, refusal);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    if (code == ERROR_INVALID_PASSWORD && out.mac) code = NTE_BAD_DATA;  // the MAC proved the password
    if (code != 0) return code;
  }
  return 0;
}

// The certificate a key belongs to: the one with its local key id, else any whose public key is the key's.
CertBag* Partner(Pfx& pfx, const KeyBag& key) {
  auto matches = [&](CertBag& c) { return !c.paired && X509_check_private_key(c.cert.get(), key.key.get()) == 1; };
  if (!key.localKeyId.empty())
    for (CertBag& c : pfx.certs)
      if (c.localKeyId == key.localKeyId && matches(c)) return &c;
  for (CertBag& c : pfx.certs)
    if (matches(c)) return &c;
  return nullptr;
}

// Whether the record's key is there, is the certificate's own and is whole.
bool HoldsKeyOf(const KeyRecord& record, X509* cert) { return ProveKeyOf(record, cert) == KeyProof::Own; }

// A key of the chosen kind that holds the certificate's key and that no certificate's record names,
// as a lost record leaves it: the record it would have.
std::optional<KeyRecord> UnnamedKeyOf(X509* cert, bool ksp) {
  auto home = Home();
  if (!home) return std::nullopt;
  fs::path folder = *home / "keys" / (ksp ? "ksp" : "csp");
  if (!IsPlainFolder(folder)) return std::nullopt;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(folder, ec)) {
    std::string file = item.path().filename().string();
    if (ksp && !file.ends_with(".pem")) continue;
    auto name = FromHex(ksp ? file.substr(0, file.size() - 4) : file);
    if (!name) continue;
    for (DWORD keySpec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
      KeyRecord record{*name, ToUtf8(ksp ? kKspName : kAesProviderName), ksp ? 0u : PROV_RSA_AES, 0,
                       ksp ? CERT_KEY_IN_STORAGE_PROVIDER : keySpec};
      if (HoldsKeyOf(record, cert) && !KeyInUse(record, {}, {})) return record;
      if (ksp) break;
    }
  }
  return std::nullopt;
}

std::optional<KeyRecord> RecordOf(const StoredEntry& entry) {
  auto prop = entry.props.find(CERT_KEY_PROV_INFO_PROP_ID);
  return prop == entry.props.end() ? std::nullopt : ParseKeyRecord(prop->second);
}

class Importer {
 public:
  Importer(bool ksp, PFN_SELVARO_IMPORT_REPORT report, void* arg) : FKspAsked(ksp), FReport(report), FArg(arg) {}

  void Report(DWORD event, const Bytes* der, DWORD error = 0) {
    if (FReport != nullptr)
      FReport(event, der ? der->data() : nullptr, der ? static_cast<DWORD>(der->size()) : 0, error, FArg);
    if (event == SELVARO_IMPORT_ADDED || event == SELVARO_IMPORT_REPAIRED || event == SELVARO_IMPORT_CHAIN_ADDED)
      FChanged = true;
  }
  bool Changed() const { return FChanged; }

  // One certificate with its key into "MY"; false (last error set) when a write fails. An
  // elliptic-curve key goes to the key storage provider whatever was asked: no CSP keeps one.
  bool ImportKeyed(const fs::path& my, const CertBag& cert, EVP_PKEY* key, bool kspOnly) {
    FKsp = FKspAsked || kspOnly;
    BYTE sha[20];
    if (!rsa::Sha1Digest(cert.der.data(), static_cast<DWORD>(cert.der.size()), sha)) return Fail(NTE_BAD_DATA) != 0;
    std::string hash = Hex(sha, sizeof sha);
    StoreContents contents = ReadStore(my);
    std::string damaged;
    for (const std::string& id : contents.order) {
      if (IdHash(id) != hash) continue;
      const StoredEntry& entry = contents.entries.at(id);
      auto record = RecordOf(entry);
      if (entry.der == cert.der && record && HoldsKeyOf(*record, cert.cert.get())) {
        Report(SELVARO_IMPORT_PRESENT, &cert.der);
        return true;
      }
      if (damaged.empty()) damaged = id;
    }
    // A certificate file that cannot be read (too large, not a file) is a damaged entry as well.
    StoredEntry unreadable;
    if (damaged.empty())
      for (const auto& [id, oldProps] : contents.damaged)
        if (IdHash(id) == hash) {
          damaged = id;
          unreadable.props = oldProps;
          break;
        }
    Properties props;
    if (!cert.friendly.empty()) props[CERT_FRIENDLY_NAME_PROP_ID] = FriendlyName(cert.friendly);
    const StoredEntry* old = damaged.empty()                        ? nullptr
                             : contents.entries.count(damaged) != 0 ? &contents.entries.at(damaged)
                                                                    : &unreadable;
    auto oldRecord = old != nullptr ? RecordOf(*old) : std::nullopt;
    if (!oldRecord || !HoldsKeyOf(*oldRecord, cert.cert.get())) oldRecord.reset();
    // The certificate's key may be there without a record naming it (a lost record): it is used
    // again rather than left behind beside a new copy.
    auto unnamed = oldRecord ? std::nullopt : UnnamedKeyOf(cert.cert.get(), FKsp);
    if (oldRecord || unnamed) {
      // The key is sound: the certificate file or a property was what broke.
      StoredEntry entry{cert.der, old != nullptr ? old->props : Properties{}};
      if (unnamed) entry.props[CERT_KEY_PROV_INFO_PROP_ID] = SerializeKeyRecord(*unnamed);
      for (const auto& [prop, value] : props) entry.props.emplace(prop, value);
      if (!WriteEntry(my, damaged.empty() ? NewEntryId(contents, hash) : damaged, entry)) return false;
      Report(damaged.empty() ? SELVARO_IMPORT_ADDED : SELVARO_IMPORT_REPAIRED, &cert.der);
      return true;
    }
    if (damaged.empty()) {
      if (!WriteWithNewKey(my, NewEntryId(contents, hash), cert, key, props)) return false;
      Report(SELVARO_IMPORT_ADDED, &cert.der);
      return true;
    }
    // Damaged, and its key is missing, damaged or not proven its own. Marked and out of the
    // listing first, so that a crash from here on leaves an unfinished import that the next one
    // clears, never a certificate pointing at a half-written key. The old key goes only when it
    // is proven the certificate's (a damaged private half); any other loses its record first, so
    // that no repair after a crash deletes it: it may be another certificate's.
    auto brokenRecord = RecordOf(*old);
    const KeyProof proof = brokenRecord ? ProveKeyOf(*brokenRecord, cert.cert.get()) : KeyProof::Missing;
    const bool deleteOld = ProvenOwn(proof) && !KeyInUse(*brokenRecord, my, damaged);
    if (!MarkPending(my, damaged)) return false;
    if (brokenRecord && !deleteOld && !RemoveProperty(my, damaged, CERT_KEY_PROV_INFO_PROP_ID)) return false;
    if (!RemoveEntry(my, damaged, {})) return false;
    if (deleteOld && RemoveKey(*brokenRecord) == KeyRemoval::Failed) return false;
    if (!WriteWithNewKey(my, damaged, cert, key, props)) return false;
    Report(SELVARO_IMPORT_REPAIRED, &cert.der);
    if (proof == KeyProof::NotOwn || proof == KeyProof::Unreadable) {
      SetKeptKey(KeyLocation(*brokenRecord)->string());
      Report(SELVARO_IMPORT_OLD_KEY_KEPT, &cert.der,
             proof == KeyProof::NotOwn ? SELVARO_KEY_NOT_ITS_OWN : SELVARO_KEY_UNREADABLE);
    }
    return true;
  }

  // A certificate without a key into "CA"; failures are reported and the import goes on.
  void ImportChain(const fs::path& ca, const CertBag& cert) {
    BYTE sha[20];
    if (!rsa::Sha1Digest(cert.der.data(), static_cast<DWORD>(cert.der.size()), sha)) {
      Report(SELVARO_IMPORT_CHAIN_FAILED, &cert.der, NTE_BAD_DATA);
      return;
    }
    std::string hash = Hex(sha, sizeof sha);
    StoreContents contents = ReadStore(ca);
    std::string id;
    for (const std::string& candidate : contents.order) {
      if (IdHash(candidate) != hash) continue;
      if (contents.entries.at(candidate).der == cert.der) {
        Report(SELVARO_IMPORT_CHAIN_PRESENT, &cert.der);
        return;
      }
      id = candidate;  // a damaged copy, rewritten
    }
    StoredEntry entry{cert.der, id.empty() ? Properties{} : contents.entries.at(id).props};
    if (id.empty()) id = NewEntryId(contents, hash);
    if (id.empty() || !WriteEntry(ca, id, entry)) {
      Report(SELVARO_IMPORT_CHAIN_FAILED, &cert.der, id.empty() ? ERROR_DISK_FULL : GetLastError());
      return;
    }
    Report(SELVARO_IMPORT_CHAIN_ADDED, &cert.der);
  }

 private:
  static Bytes FriendlyName(const std::string& utf8) {
    std::u16string text = ToUtf16(utf8);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.c_str());
    return Bytes(bytes, bytes + (text.size() + 1) * sizeof(char16_t));
  }

  // Mark, record, key, the other properties, certificate, unmark: until the certificate is in
  // place the entry is an unfinished import, whose key the next import's repair deletes.
  bool WriteWithNewKey(const fs::path& my, const std::string& id, const CertBag& cert, EVP_PKEY* key,
                       const Properties& props) {
    if (id.empty()) return Fail(ERROR_DISK_FULL) != 0;
    std::string name = GuidText();
    if (name.empty()) return Fail(NTE_NO_MEMORY) != 0;
    std::u16string container = ToUtf16(name);
    std::u16string provider = FKsp ? kKspName : kAesProviderName;
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = container.data();
    info.pwszProvName = provider.data();
    info.dwProvType = FKsp ? 0 : PROV_RSA_AES;
    info.dwKeySpec = FKsp ? CERT_KEY_IN_STORAGE_PROVIDER : AT_KEYEXCHANGE;
    if (!MarkPending(my, id) || !WriteProperty(my, id, CERT_KEY_PROV_INFO_PROP_ID, SerializeKeyRecord(info)))
      return false;
    if (FKsp) {
      auto path = KspKeyPath(name, false);
      auto pem = path ? KeyPem(key) : std::nullopt;
      if (!path) return false;
      if (!pem) return Fail(NTE_BAD_KEY) != 0;
      if (!WriteFile(*path, pem->data(), pem->size())) return false;
    } else {
      auto path = CspContainerPath(name, false);
      if (!path || !MakeContainer(*path) || !WriteContainerKey(*path, AT_KEYEXCHANGE, key, false)) return false;
    }
    return WriteEntry(my, id, StoredEntry{cert.der, props}) && ClearPending(my, id);
  }

  bool FKspAsked;
  bool FKsp = false;  // the provider kind of the key being imported
  PFN_SELVARO_IMPORT_REPORT FReport;
  void* FArg;
  bool FChanged = false;
};

}  // namespace

namespace rsa {

BOOL SelvaroWinCryptImportPfxEx(const BYTE* pbPfx, DWORD cbPfx, const char* pszPassword, DWORD dwFlags,
                                PFN_SELVARO_IMPORT_REPORT pfnReport, void* pvArg) {
  std::lock_guard guard(Lock());
  SetKeptKey({});
  if (pbPfx == nullptr || cbPfx == 0 || (dwFlags & ~SELVARO_IMPORT_KSP) != 0) return Fail(ERROR_INVALID_PARAMETER);
  Pfx pfx;
  if (DWORD code = ReadPfx(pbPfx, cbPfx, pszPassword, pfx, pfnReport, pvArg)) return Fail(code);

  // Each key with its certificate; what is left of the certificates is the chain.
  std::vector<std::pair<CertBag*, EVP_PKEY*>> keyed;
  std::vector<std::pair<const Bytes*, DWORD>> skipped;
  for (KeyBag& key : pfx.keys) {
    CertBag* cert = Partner(pfx, key);
    if (cert != nullptr) cert->paired = true;
    if (cert == nullptr) skipped.push_back({nullptr, NTE_BAD_KEY});
    else if (EVP_PKEY_get_base_id(key.key.get()) != EVP_PKEY_RSA && EcCurveName(key.key.get()).empty())
      skipped.push_back({&cert->der, NTE_BAD_ALGID});
    else keyed.push_back({cert, key.key.get()});
  }
  if (keyed.empty()) {
    bool otherAlgorithm = std::any_of(skipped.begin(), skipped.end(), [](auto& s) { return s.second == NTE_BAD_ALGID; });
    return Fail(otherAlgorithm ? NTE_BAD_ALGID : NTE_BAD_KEY);
  }

  Importer importer((dwFlags & SELVARO_IMPORT_KSP) != 0, pfnReport, pvArg);
  for (const auto& [der, error] : skipped) importer.Report(SELVARO_IMPORT_KEY_SKIPPED, der, error);

  // The checks and the writes are one step for every process.
  FolderLock lock;
  if (!lock.Held()) return 0;
  RepairStores();
  auto my = StoreFolder("MY", true);
  if (!my) return 0;
  for (const auto& [cert, key] : keyed)
    if (!importer.ImportKeyed(*my, *cert, key, EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)) return 0;
  std::optional<fs::path> ca;
  for (const CertBag& cert : pfx.certs) {
    if (cert.paired) continue;
    if (!ca) ca = StoreFolder("CA", true);
    if (!ca) importer.Report(SELVARO_IMPORT_CHAIN_FAILED, &cert.der, GetLastError());
    else importer.ImportChain(*ca, cert);
  }
  return importer.Changed() ? Succeed() : Fail(CRYPT_E_EXISTS);
}

}  // namespace rsa
}  // namespace selvaro::wincrypt
