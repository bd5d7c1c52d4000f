// Store-key signatures over a store made by the store script: each verifies with openssl against
// the certificate, through a CSP key and through a key storage key, with the record's quirks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "security/asn1/SBASN1.h"
#include "security/asn1/SBRDN.h"
#include "security/base/SBConstants.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/winstore/SBWin32CryptoProvider.h"
#include "security/winstore/SBWin32CryptoProviderKey.h"
#include "security/winstore/SBWinStoreKey.h"
#include "tests/wincrypt/WinCryptFaults.h"
#include "tests/winstore/WinStoreTestSupport.h"

namespace selvaro::testing {
namespace {

using winstore::TStoreKeyRecord;

// One signature of a store certificate's key through the provider, as the signing road asks for
// it, with the provider's own account of a refusal.
struct TStoreSignRequest {
  PCCERT_CONTEXT CertContext = nullptr;
  int32_t HashAlgorithm = 0;
  ByteSpan Input;
  bool UseAlgorithmPrefix = true;
  bool TryAlternativeKeySpecOnFailure = true;
};

struct TStoreSignResult {
  bool Success = false;
  ByteArray Signature;
  std::string Error;
  int32_t ErrorCode = 0;
};

TStoreSignResult SignWithStoreKey(const TStoreSignRequest& request) {
  TElWin32CryptoProvider* provider = Win32CryptoProvider();
  TElWin32CryptoProviderOptions& options = provider->Win32Options();
  const bool retry = options.TryAlternativeKeySpecOnFailure;
  options.TryAlternativeKeySpecOnFailure = request.TryAlternativeKeySpecOnFailure;
  TStoreSignResult result;
  {
    TElWin32CryptoKey key(provider);
    key.SetKeyProp(SB_KEYPROP_WIN32_CERTCONTEXT, GetBufferFromPointer(CertDuplicateCertificateContext(request.CertContext)));
    TElRelativeDistinguishedName params;
    params.Add(SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(request.HashAlgorithm));
    params.Add(SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true));
    params.Add(SB_CTXPROP_USE_ALGORITHM_PREFIX, GetBufferFromBool(request.UseAlgorithmPrefix));
    ByteArray out(16384);
    int32_t size = static_cast<int32_t>(out.size());
    try {
      provider->Sign(SB_ALGORITHM_PK_RSA, &key, true, request.Input.data(), static_cast<int32_t>(request.Input.size()),
                     out.data(), size, &params);
      out.resize(static_cast<size_t>(size));
      result.Success = true;
      result.Signature = out;
    } catch (const EElWin32CryptoProviderError& e) {
      EXPECT_EQ(e.ErrorCode(), SB_WIN32_ERROR_SIGNING_FAILED) << e.what();
      result.Error = provider->LastSigningError();
      result.ErrorCode = static_cast<int32_t>(provider->LastSigningErrorCode());
    }
  }
  options.TryAlternativeKeySpecOnFailure = retry;
  return result;
}

class StoreKeySigning : public StoreFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoreFixture::SetUp());
    FMy.reset(CertOpenSystemStoreW(0, u"MY"));
    ASSERT_NE(FMy.get(), nullptr);
    FMessage = FDir.Write("msg.txt", BytesOf("SignedInfo of a counter-signature"));
    std::string digest = (FDir.Path() / "digest.bin").string();
    ASSERT_EQ(ShellStatus("openssl dgst -sha256 -binary -out " + digest + " " + FMessage), 0);
    FDigest = ReadFileBytes(digest);
  }
  void TearDown() override {
    FMy.reset();
    StoreFixture::TearDown();
  }

  // The store's certificate of a provider kind ("csp" or "ksp").
  HeldCert StoreCertificate(const std::string& kind) {
    for (HeldCert& c : CertificatesIn(FMy)) {
      TStoreKeyRecord record;
      if (winstore::ReadStoreKeyRecord(c, record) && (record.ProvType == 0) == (kind == "ksp")) return std::move(c);
    }
    ADD_FAILURE() << "no " << kind << " certificate";
    return {};
  }

  bool VerifiesWithOpenssl(const std::string& kind, const ByteArray& signature) {
    std::string pub = (FDir.Path() / (kind + ".pub")).string();
    EXPECT_EQ(ShellStatus("openssl x509 -in " + FStore + "/" + kind + ".cert.pem -pubkey -noout -out " + pub), 0);
    std::string sig = FDir.Write(kind + ".sig", signature);
    return ShellStatus("openssl dgst -sha256 -verify " + pub + " -signature " + sig + " " + FMessage) == 0;
  }

  TStoreSignRequest Request(PCCERT_CONTEXT cert) {
    TStoreSignRequest r;
    r.CertContext = cert;
    r.HashAlgorithm = GetHashAlgorithmByOID(SB_OID_SHA256);
    r.Input = FDigest;
    return r;
  }

  // The file of the key the certificate's record names: a CSP container's key of the record's
  // kind, or a key storage key.
  std::filesystem::path KeyFileOf(PCCERT_CONTEXT cert) {
    TStoreKeyRecord record;
    EXPECT_TRUE(winstore::ReadStoreKeyRecord(cert, record));
    const std::filesystem::path keys = std::filesystem::path(FStore) / "keys";
    const std::string name = ToLowerHex(BytesOf(ToUTF8(record.ContainerName)));
    const std::filesystem::path file = record.ProvType == 0 ? keys / "ksp" / (name + ".pem")
                                                            : keys / "csp" / name / (std::to_string(record.KeySpec) + ".pem");
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
    return file;
  }

  void WithRecord(PCCERT_CONTEXT cert, const std::function<void(CRYPT_KEY_PROV_INFO&)>& change) {
    TStoreKeyRecord record;
    ASSERT_TRUE(winstore::ReadStoreKeyRecord(cert, record));
    CRYPT_KEY_PROV_INFO info{record.ContainerName.data(), record.ProviderName.data(), record.ProvType, record.Flags,
                             0, nullptr, record.KeySpec};
    std::u16string container = record.ContainerName, provider = record.ProviderName;
    info.pwszContainerName = container.data();
    info.pwszProvName = provider.data();
    change(info);
    ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
  }

  std::string FMessage;
  ByteArray FDigest;
  HeldStore FMy;
};

TEST_F(StoreKeySigning, CspAndKspKeysSignWhatOpensslVerifies) {
  for (const char* kind : {"csp", "ksp"}) {
    SCOPED_TRACE(kind);
    HeldCert cert = StoreCertificate(kind);
    ASSERT_NE(cert.get(), nullptr);
    auto result = SignWithStoreKey(Request(cert));
    ASSERT_TRUE(result.Success) << result.Error;
    EXPECT_EQ(result.Signature.size(), 256u);
    EXPECT_TRUE(VerifiesWithOpenssl(kind, result.Signature));
    // With the prefix off the input is the encoded DigestInfo; the signature is the same.
    ByteArray digestInfo = WriteArraySequence({WriteArraySequence({WriteOID(SB_OID_SHA256), WriteNULL()}),
                                               WriteOctetString(FDigest)});
    TStoreSignRequest noPrefix = Request(cert);
    noPrefix.UseAlgorithmPrefix = false;
    noPrefix.HashAlgorithm = GetHashAlgorithmByOID(SB_OID_SHA1);  // the DigestInfo's algorithm wins
    noPrefix.Input = digestInfo;
    auto second = SignWithStoreKey(noPrefix);
    ASSERT_TRUE(second.Success) << second.Error;
    EXPECT_EQ(ToHex(second.Signature), ToHex(result.Signature));
  }
}

// The record's CERT_SET_KEY_CONTEXT_PROP_ID bit never reaches the acquisition; the silent bit does.
TEST_F(StoreKeySigning, RecordFlagsAreMaskedToMachineAndSilent) {
  for (const char* kind : {"csp", "ksp"}) {
    SCOPED_TRACE(kind);
    HeldCert cert = StoreCertificate(kind);
    ASSERT_NE(cert.get(), nullptr);
    WithRecord(cert, [](CRYPT_KEY_PROV_INFO& info) { info.dwFlags = CERT_SET_KEY_CONTEXT_PROP_ID | CRYPT_SILENT; });
    auto result = SignWithStoreKey(Request(cert));
    EXPECT_TRUE(result.Success) << result.Error;
    EXPECT_TRUE(VerifiesWithOpenssl(kind, result.Signature));
  }
}

TEST_F(StoreKeySigning, EmptyContainerNameIsRefused) {
  for (const char* kind : {"csp", "ksp"}) {
    HeldCert cert = StoreCertificate(kind);
    ASSERT_NE(cert.get(), nullptr);
    WithRecord(cert, [](CRYPT_KEY_PROV_INFO& info) { info.pwszContainerName = nullptr; });
    auto result = SignWithStoreKey(Request(cert));
    EXPECT_FALSE(result.Success) << kind;
    EXPECT_EQ(result.Error, "Failed to acquire key context");
  }
}

// A type-1 record cannot hash SHA-256; the PROV_RSA_AES context on the same container does.
TEST_F(StoreKeySigning, Sha2OnAFullRsaProviderUsesTheAesContext) {
  HeldCert cert = StoreCertificate("csp");
  ASSERT_NE(cert.get(), nullptr);
  static char16_t base[] = u"Microsoft Base Cryptographic Provider v1.0";
  WithRecord(cert, [](CRYPT_KEY_PROV_INFO& info) {
    info.pwszProvName = base;
    info.dwProvType = PROV_RSA_FULL;
  });
  auto result = SignWithStoreKey(Request(cert));
  ASSERT_TRUE(result.Success) << result.Error;
  EXPECT_TRUE(VerifiesWithOpenssl("csp", result.Signature));
}

constexpr char kKeyNotInItsContainer[] =
    "Failed to acquire key context: the private key recorded for the certificate is not in its container";

TEST_F(StoreKeySigning, KeySpecRetryAndReportedErrors) {
  HeldCert cert = StoreCertificate("csp");
  ASSERT_NE(cert.get(), nullptr);
  WithRecord(cert, [](CRYPT_KEY_PROV_INFO& info) { info.dwKeySpec = AT_SIGNATURE; });
  auto retried = SignWithStoreKey(Request(cert));
  ASSERT_TRUE(retried.Success) << retried.Error;
  EXPECT_TRUE(VerifiesWithOpenssl("csp", retried.Signature));
  TStoreSignRequest once = Request(cert);
  once.TryAlternativeKeySpecOnFailure = false;
  auto failed = SignWithStoreKey(once);
  EXPECT_FALSE(failed.Success);
  EXPECT_EQ(static_cast<DWORD>(failed.ErrorCode), NTE_NO_KEY);
  EXPECT_EQ(failed.Error, kKeyNotInItsContainer);

  // A cancelled PIN dialog and a key storage failure come back with their codes.
  ScopedFaults faults("fail.CryptSignHashW=1223;fail.NCryptSignHash=0x80090016");
  WithRecord(cert, [](CRYPT_KEY_PROV_INFO& info) { info.dwKeySpec = AT_KEYEXCHANGE; });
  auto cancelled = SignWithStoreKey(Request(cert));
  EXPECT_FALSE(cancelled.Success);
  EXPECT_EQ(cancelled.ErrorCode, 1223);
  EXPECT_EQ(cancelled.Error, "Win32 error: 1223");
  cert.reset();
  HeldCert ksp = StoreCertificate("ksp");
  ASSERT_NE(ksp.get(), nullptr);
  auto kspFailed = SignWithStoreKey(Request(ksp));
  EXPECT_FALSE(kspFailed.Success);
  EXPECT_EQ(static_cast<DWORD>(kspFailed.ErrorCode), NTE_BAD_KEYSET);
}

TEST(DssSignature, EachHalfIsReversedOnItsOwn) {
  ByteArray le(40);
  for (int i = 0; i < 40; ++i) le[i] = static_cast<uint8_t>(i + 1);  // r = 20..1, s = 40..21 big-endian
  ByteArray der = winstore::DssSignatureToDer(le);
  ByteArray expected = {0x30, 44, 0x02, 20};
  for (int i = 20; i >= 1; --i) expected.push_back(static_cast<uint8_t>(i));
  expected.insert(expected.end(), {0x02, 20});
  for (int i = 40; i >= 21; --i) expected.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(ToHex(der), ToHex(expected));
  ByteArray other = {1, 2, 3};
  EXPECT_EQ(winstore::DssSignatureToDer(other), other);
}

}  // namespace
}  // namespace selvaro::testing

namespace selvaro::testing {
namespace {

// The probe's listing of "MY": a certificate without a key-provider record, or whose key is
// gone, has no private key.
TEST_F(StoreKeySigning, ProbeListsTheStoreWithKeyAvailability) {
  std::string ca = FStore + "/ca.pem", caDer = (FDir.Path() / "ca.der").string();
  ASSERT_EQ(ShellStatus("openssl x509 -in " + ca + " -outform DER -out " + caDer), 0);
  ByteArray der = ReadFileBytes(caDer);
  ASSERT_TRUE(CertAddEncodedCertificateToStore(FMy, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_NEW, nullptr));
  HeldCert ksp = StoreCertificate("ksp");
  ASSERT_NE(ksp.get(), nullptr);
  static char16_t gone[] = u"{no such key}";
  WithRecord(ksp, [](CRYPT_KEY_PROV_INFO& info) { info.pwszContainerName = gone; });
  ksp.reset();

  std::string out = ShellOutput(std::string(SELVARO_PROBE) + " store list");
  std::vector<std::string> lines;
  for (size_t pos = 0, end; (end = out.find('\n', pos)) != std::string::npos; pos = end + 1)
    lines.push_back(out.substr(pos, end - pos));
  ASSERT_EQ(lines.size(), 3u) << out;
  auto line = [&](const std::string& cn) {
    for (const auto& l : lines)
      if (l.find("\t" + cn + "\t") != std::string::npos) return l.substr(l.find('\t') + 1);
    return std::string("(missing)");
  };
  EXPECT_EQ(line("Signer CSP"), "Signer CSP\tyes\tdigitalSignature,nonRepudiation");
  EXPECT_EQ(line("Signer KSP"), "Signer KSP\tno\tdigitalSignature,nonRepudiation");
  EXPECT_EQ(line("Selvaro Test CA"), "Selvaro Test CA\tno\t");
}

}  // namespace
}  // namespace selvaro::testing

namespace selvaro::testing {
namespace {

// Two threads sign on the one provider, each with a certificate whose key cannot be had for its
// own reason: every refusal carries its own signature's error, never the other thread's (run
// under ThreadSanitizer in CI, where a shared error text would be a data race).
TEST_F(StoreKeySigning, ConcurrentSignaturesEachReportTheirOwnError) {
  HeldCert csp = StoreCertificate("csp"), ksp = StoreCertificate("ksp");
  ASSERT_NE(csp.get(), nullptr);
  ASSERT_NE(ksp.get(), nullptr);
  TStoreKeyRecord cspRecord;
  ASSERT_TRUE(winstore::ReadStoreKeyRecord(csp, cspRecord));
  // The key storage certificate's record names the CSP certificate's key; the CSP certificate's
  // names a container that is not there.
  WithRecord(ksp, [&](CRYPT_KEY_PROV_INFO& info) {
    info.pwszContainerName = cspRecord.ContainerName.data();
    info.pwszProvName = cspRecord.ProviderName.data();
    info.dwProvType = cspRecord.ProvType;
    info.dwKeySpec = cspRecord.KeySpec;
  });
  static char16_t gone[] = u"{no such container}";
  WithRecord(csp, [](CRYPT_KEY_PROV_INFO& info) { info.pwszContainerName = gone; });

  TElWin32CryptoProvider* provider = Win32CryptoProvider();
  auto signLoop = [&](PCCERT_CONTEXT cert, const std::string& expected, std::vector<std::string>& seen) {
    for (int i = 0; i < 40; ++i) {
      TElWin32CryptoKey key(provider);
      key.SetKeyProp(SB_KEYPROP_WIN32_CERTCONTEXT, GetBufferFromPointer(CertDuplicateCertificateContext(cert)));
      TElRelativeDistinguishedName params;
      params.Add(SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA256));
      params.Add(SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true));
      ByteArray out(16384);
      int32_t size = static_cast<int32_t>(out.size());
      try {
        provider->Sign(SB_ALGORITHM_PK_RSA, &key, true, FDigest.data(), static_cast<int32_t>(FDigest.size()), out.data(),
                       size, &params);
        seen.push_back("signed");
      } catch (const EElWin32CryptoProviderError& e) {
        if (e.what() != "Signing failed: " + expected) seen.push_back(e.what());
      }
    }
  };
  std::vector<std::string> cspSeen, kspSeen;
  std::thread a([&] { signLoop(csp, "Failed to acquire key context", cspSeen); });
  std::thread b([&] {
    signLoop(ksp, "Failed to acquire key context: the private key recorded for the certificate is another key", kspSeen);
  });
  a.join();
  b.join();
  EXPECT_EQ(cspSeen, std::vector<std::string>{});
  EXPECT_EQ(kspSeen, std::vector<std::string>{});
  // The provider still keeps a last error, one of the two.
  const std::string last = provider->LastSigningError();
  EXPECT_TRUE(last.starts_with("Failed to acquire key context")) << last;
}

}  // namespace
}  // namespace selvaro::testing

namespace selvaro::testing {
namespace {

// An index past what a certificate index can hold is refused, never cut down to another
// certificate's index (4294967296 was certificate 0); so is one past the store's end.
TEST_F(StoreKeySigning, ProbeRefusesIndicesOutsideTheStore) {
  for (const char* index : {"4294967296", "2147483648", "18446744073709551616", "99", "-0", "+1"}) {
    SCOPED_TRACE(index);
    const ToolResult r =
        RunShell(std::string(SELVARO_PROBE) + " store sign --cert " + index + " " + FMessage);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(r.out.empty()) << "a signature came out";
    EXPECT_NE(r.err.find(index), std::string::npos) << r.err;
  }
  // Index 0 itself signs.
  EXPECT_EQ(RunShell(std::string(SELVARO_PROBE) + " store sign --cert 0 " + FMessage).status, 0);
}

}  // namespace
}  // namespace selvaro::testing

namespace selvaro::testing {
namespace {

// A key file that is there but no whole key: the provider's refusal names the file, with
// NTE_BAD_KEY, and so does the listing's state.
TEST_F(StoreKeySigning, ADamagedKeyFileIsNamedInTheRefusal) {
  for (const char* kind : {"csp", "ksp"}) {
    SCOPED_TRACE(kind);
    HeldCert cert = StoreCertificate(kind);
    ASSERT_NE(cert.get(), nullptr);
    const std::filesystem::path file = KeyFileOf(cert);
    ASSERT_TRUE(std::filesystem::exists(file));
    FDir.Write("garbage.pem", "-----BEGIN PRIVATE KEY-----\nMAA=\n-----END PRIVATE KEY-----\n");
    std::filesystem::copy_file(FDir.File("garbage.pem"), file, std::filesystem::copy_options::overwrite_existing);
    auto result = SignWithStoreKey(Request(cert));
    EXPECT_FALSE(result.Success);
    EXPECT_EQ(result.Error, "Failed to acquire key context: the private key file " + file.string() + " is damaged");
    EXPECT_EQ(static_cast<DWORD>(result.ErrorCode), NTE_BAD_KEY);
    std::string damaged;
    EXPECT_EQ(winstore::StoreKeyStateOf(cert, &damaged), winstore::TStoreKeyState::Damaged);
    EXPECT_EQ(damaged, file.string());
  }
}

}  // namespace
}  // namespace selvaro::testing

namespace selvaro::testing {
namespace {

// A certificate removed while it signs: the removal deletes the container's key files before the
// container, and a signature that finds the container empty says what it found, with the code.
TEST_F(StoreKeySigning, AKeyGoneFromItsContainerIsSaidInWords) {
  HeldCert cert = StoreCertificate("csp");
  ASSERT_NE(cert.get(), nullptr);
  const std::filesystem::path file = KeyFileOf(cert);
  ASSERT_TRUE(std::filesystem::remove(file));
  auto result = SignWithStoreKey(Request(cert));
  EXPECT_FALSE(result.Success);
  EXPECT_EQ(result.Error, kKeyNotInItsContainer);
  EXPECT_EQ(static_cast<DWORD>(result.ErrorCode), NTE_NO_KEY);
}

// A certificate removed after the store was read and before it signs, by another command or
// through another handle of this process: the refusal says that it was removed, where it said
// only that no key context could be had.
TEST_F(StoreKeySigning, ACertificateRemovedBeforeItSignsIsSaidToBeRemoved) {
  const struct {
    const char* kind;
    bool byAnotherCommand;
  } cases[] = {{"csp", true}, {"ksp", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.byAnotherCommand ? ", removed by selvaro-certstore" : ", removed here"));
    HeldCert cert = StoreCertificate(c.kind);
    ASSERT_NE(cert.get(), nullptr);
    if (c.byAnotherCommand) {
      BYTE sha[20];
      DWORD size = sizeof sha;
      ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, sha, &size));
      const ToolResult r = RunShell(std::string(SELVARO_CERTSTORE) + " remove " + ToLowerHex(ByteArray(sha, sha + size)));
      ASSERT_EQ(r.status, 0) << r.out << r.err;
    } else {
      HeldStore other(CertOpenSystemStoreW(0, u"MY"));
      for (const HeldCert& copy : CertificatesIn(other)) {
        const PCCERT_CONTEXT a = copy.get(), b = cert.get();
        DWORD outcome = 0;
        if (a->cbCertEncoded == b->cbCertEncoded &&
            std::equal(a->pbCertEncoded, a->pbCertEncoded + a->cbCertEncoded, b->pbCertEncoded)) {
          ASSERT_TRUE(SelvaroWinCryptRemoveCertificate(a, &outcome)) << std::hex << GetLastError();
        }
      }
    }
    auto result = SignWithStoreKey(Request(cert));
    EXPECT_FALSE(result.Success);
    EXPECT_EQ(result.Error, "Failed to acquire key context: the certificate was removed from its store after it was read");
    EXPECT_EQ(static_cast<DWORD>(result.ErrorCode), CRYPT_E_NOT_FOUND);
  }
}

// Another process keeps replacing the certificate's key file, by renames, with a foreign key of
// the same size and back with its own, while the provider signs: each signature reported as made
// is openssl's to judge under the certificate's public key. A CSP context signs with the key it
// proved, the AES context that a full-RSA record hashes SHA-256 on proves its own, and a key
// storage key is read once.
TEST_F(StoreKeySigning, EverySignatureMadeWhileTheKeyFileIsReplacedIsTheCertificates) {
  static const char kRenamer[] = R"(
import os, sys
own, foreign, key, spare, stop, ready = sys.argv[1:7]
keys = [open(foreign, 'rb').read(), open(own, 'rb').read()]
def put(data):
    fd = os.open(spare, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, data)
    os.close(fd)
    os.replace(spare, key)
open(ready, 'w').close()
n = 0
while not os.path.exists(stop):
    put(keys[n % 2])
    n += 1
put(keys[1])
print(n)
)";
  const std::string renamer = FDir.Write("renamer.py", kRenamer);
  struct Row {
    const char* what;
    const char* kind;
    const char* foreign;  // the other certificate's key, of the same size
    bool fullRsaRecord;
  } rows[] = {
      {"CSP key", "csp", "ksp", false},
      {"CSP key hashed on the AES context", "csp", "ksp", true},
      {"key storage key", "ksp", "csp", false},
  };
  static char16_t enhanced[] = u"Microsoft Enhanced Cryptographic Provider v1.0";
  constexpr int kSignatures = 200;
  int row = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    HeldCert cert = StoreCertificate(r.kind);
    ASSERT_NE(cert.get(), nullptr);
    if (r.fullRsaRecord)
      WithRecord(cert, [](CRYPT_KEY_PROV_INFO& info) {
        info.pwszProvName = enhanced;
        info.dwProvType = PROV_RSA_FULL;
      });
    const std::filesystem::path keyFile = KeyFileOf(cert);
    const std::string own = FDir.Write("own.pem", ReadFileBytes(keyFile));
    const std::string prefix = "row" + std::to_string(row++) + "-";
    const std::string stop = FDir.File(prefix + "stop"), ready = FDir.File(prefix + "ready");
    std::atomic<bool> finished = false;
    ToolResult renames;
    std::thread other([&] {
      renames = RunShell("/usr/bin/python3 " + renamer + " " + own + " " + FStore + "/" + r.foreign + ".key.pem " +
                         keyFile.string() + " " + FDir.File("spare.pem") + " " + stop + " " + ready);
      finished = true;
    });
    while (!std::filesystem::exists(ready) && !finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int made = 0;
    for (int i = 0; i < kSignatures && !finished; ++i) {
      auto result = SignWithStoreKey(Request(cert));
      if (result.Success) FDir.Write(prefix + std::to_string(made++) + ".sig", result.Signature);
    }
    WriteFile(stop, "");
    other.join();
    ASSERT_EQ(renames.status, 0) << renames.err;
    // Both keys were met: some signatures were refused for the foreign key, some made.
    EXPECT_LT(made, kSignatures) << "the foreign key was never met, in " << renames.out << " renames";
    ASSERT_GT(made, 0) << "no signature was made";
    const std::string pub = FDir.File(prefix + "cert.pub");
    ASSERT_EQ(ShellStatus("openssl x509 -in " + FStore + "/" + r.kind + ".cert.pem -pubkey -noout -out " + pub), 0);
    const std::string refused =
        ShellOutput("for s in " + FDir.File(prefix) + "*.sig; do openssl dgst -sha256 -verify " + pub + " -signature \"$s\" " +
                    FMessage + " >/dev/null 2>&1 || echo \"$s\"; done");
    EXPECT_EQ(refused, "") << made << " signatures made";
  }
}

}  // namespace
}  // namespace selvaro::testing
