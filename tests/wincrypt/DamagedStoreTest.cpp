// "MY" as a user's machine may leave it: key records swapped or copied between certificates,
// entries renamed, files of any size, marks of an unfinished removal. Each damage is listed for
// what it is, and no certificate signs with a key that is not its own: what does sign, openssl
// verifies with the certificate.
#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "security/base/SBStrUtils.h"
#include "tests/wincrypt/WinCryptTestSupport.h"

namespace selvaro::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kCsp[] = "private key in Microsoft Enhanced RSA and AES Cryptographic Provider";
constexpr char kKsp[] = "private key in Microsoft Software Key Storage Provider";
constexpr char kNotItsOwn[] = "no private key (its record names another certificate's key)";

// Key records that are read but do not parse: one cut short or grown by a byte, an empty one, and
// one whose container name claims more bytes than any file holds. The container name in the
// first two is still whole.
struct RecordDamage {
  const char* what;
  std::function<void(const fs::path& record)> apply;
};
const std::vector<RecordDamage>& RecordDamages() {
  static const std::vector<RecordDamage> damages = {
      {"cut by 10 bytes", [](const fs::path& record) { fs::resize_file(record, fs::file_size(record) - 10); }},
      {"one byte too many",
       [](const fs::path& record) {
         ByteArray bytes = ReadFileBytes(record);
         bytes.push_back(0);
         testsupport::WriteFile(record, bytes);
       }},
      {"empty", [](const fs::path& record) { fs::resize_file(record, 0); }},
      {"a container name of 0x7fffffff bytes",
       [](const fs::path& record) {
         ByteArray bytes = ReadFileBytes(record);
         ASSERT_GT(bytes.size(), 16u);
         bytes[12] = bytes[13] = bytes[14] = 0xFF;
         bytes[15] = 0x7F;
         testsupport::WriteFile(record, bytes);
       }},
  };
  return damages;
}

class DamagedStore : public WinCryptTest {
 protected:
  struct Line {
    std::string position, thumbprint, rest;  // rest: subject and key, tab-separated
  };

  void FreshHome(const std::string& name) {
    FHome = (FDir.Path() / name).string();
    ASSERT_EQ(mkdir(FHome.c_str(), 0700), 0);
    setenv("SELVARO_WINCRYPT_HOME", FHome.c_str(), 1);
  }

  // A fresh store folder holding Alice and Bob in containers and Erin under the key storage provider.
  void FreshStore(const std::string& name, const std::string& alice, const std::string& bob, const std::string& erin) {
    FreshHome(name);
    std::string output;
    for (const std::string* p12 : {&alice, &bob, &erin})
      ASSERT_EQ(CertStore("import " + *p12 + (p12 == &erin ? " --ksp" : ""), "test\n", &output), 0) << output;
  }

  std::vector<Line> List() {
    std::string output;
    EXPECT_EQ(CertStore("list", "", &output), 0) << output;
    std::vector<Line> lines;
    std::istringstream in(output);
    for (std::string text; std::getline(in, text);) {
      if (text.starts_with("selvaro-certstore: skipped ")) continue;  // a damaged file named
      size_t a = text.find('\t'), b = text.find('\t', a + 1);
      if (a == std::string::npos || b == std::string::npos) {
        ADD_FAILURE() << "not a listing line: " << text;
        continue;
      }
      lines.push_back({text.substr(0, a), text.substr(a + 1, b - a - 1), text.substr(b + 1)});
    }
    return lines;
  }
  // Subject and key of each certificate, sorted: the store's order follows the hashes.
  std::vector<std::string> Listed() {
    std::vector<std::string> rest;
    for (const Line& line : List()) rest.push_back(line.rest);
    std::sort(rest.begin(), rest.end());
    return rest;
  }
  std::string PositionOf(const std::string& subject) {
    for (const Line& line : List())
      if (line.rest.starts_with(subject + "\t")) return line.position;
    return {};
  }

  fs::path My() const { return fs::path(FHome) / "stores" / "MY"; }
  // The id of a certificate's entry: its SHA-1, as openssl computes it from the certificate.
  std::string IdOf(const std::string& cn) {
    std::string out = ShellOutput("openssl x509 -in " + FDir.File(cn + ".crt") + " -noout -fingerprint -sha1");
    std::string hex;
    for (char c : out.substr(out.find('=') + 1))
      if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(std::tolower(c)));
    EXPECT_EQ(hex.size(), 40u) << out;
    return hex;
  }
  void Swap(const fs::path& a, const fs::path& b) {
    fs::path t = a.string() + ".swap";
    fs::rename(a, t);
    fs::rename(b, a);
    fs::rename(t, b);
  }
  // Calls `use` with MY's context of the certificate `cn` and its key-provider record.
  void WithRecordOf(const std::string& cn, const std::function<void(const HeldCert&, ProvInfo&)>& use) {
    const std::string id = IdOf(cn);
    HeldStore store(CertOpenSystemStoreW(0, u"MY"));
    for (const HeldCert& c : CertificatesIn(store)) {
      ProvInfo info;
      BYTE sha[20];
      DWORD size = sizeof sha;
      if (CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, sha, &size) &&
          ToLowerHex(ByteArray(sha, sha + size)) == id && ReadProvInfo(c, info))
        use(c, info);
    }
  }
  // The one key file of a CSP container or key storage key that the record of `cn` names.
  fs::path KeyFileOf(const std::string& cn) {
    fs::path found;
    WithRecordOf(cn, [&](const HeldCert&, ProvInfo& info) {
      std::string name = ToLowerHex(BytesOf(ToUTF8(info.container)));
      found = info.type == 0 ? fs::path(FHome) / "keys" / "ksp" / (name + ".pem") : fs::path(FHome) / "keys" / "csp" / name / "1.pem";
    });
    EXPECT_TRUE(fs::exists(found)) << cn;
    return found;
  }

  // Flips one bit in the middle of the private value of a stored key (PKCS#8 PEM): an RSA key's
  // private exponent, an EC key's scalar; the public half stays as it was, and openssl still reads
  // the key.
  void FlipPrivateBit(const fs::path& keyFile) {
    static const char kFlip[] = R"(
import base64, sys
path = sys.argv[1]
der = bytearray(base64.b64decode(''.join(l for l in open(path).read().split('\n') if l and not l.startswith('-----'))))
def tlv(i):
    length = der[i + 1]; i += 2
    if length & 0x80:
        n = length & 0x7f; length = int.from_bytes(der[i:i + n], 'big'); i += n
    return i, length
i, _ = tlv(0)                                  # PrivateKeyInfo
for _ in range(2): j, n = tlv(i); i = j + n    # version, algorithm
i, _ = tlv(i); i, _ = tlv(i)                   # the key's OCTET STRING, its SEQUENCE
rsa = not (der[i + 2] == 1 and der[i + 3] == 0x04)   # an ECPrivateKey: version 1, then an OCTET STRING
for _ in range(3 if rsa else 1): j, n = tlv(i); i = j + n   # version (and n, e)
j, n = tlv(i)                                  # d, or the scalar
der[j + n // 2] ^= 0x10
body = base64.b64encode(bytes(der)).decode()
open(path, 'w').write('-----BEGIN PRIVATE KEY-----\n' + '\n'.join(body[k:k + 64] for k in range(0, len(body), 64)) + '\n-----END PRIVATE KEY-----\n')
)";
    const std::string script = FDir.Write("flip.py", kFlip);
    const std::string before = ShellOutput("openssl pkey -in " + keyFile.string() + " -pubout");
    ASSERT_EQ(ShellStatus("/usr/bin/python3 " + script + " " + keyFile.string()), 0);
    EXPECT_EQ(ShellOutput("openssl pkey -in " + keyFile.string() + " -pubout"), before) << "the public half moved";
  }

  // Rewrites the key kind of the record of `cn`.
  void SetKeySpec(const std::string& cn, DWORD keySpec) {
    WithRecordOf(cn, [&](const HeldCert& c, ProvInfo& info) {
      CRYPT_KEY_PROV_INFO record{info.container.data(), info.provider.data(), info.type, info.flags, 0, nullptr, keySpec};
      EXPECT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &record));
    });
  }

  // A DSA certificate <cn>.crt with its key <cn>.key beside the test's files.
  void MakeDsaCertificate(const std::string& cn) {
    const std::string params = FDir.File("dsa.params"), key = FDir.File(cn + ".key"), der = FDir.File(cn + ".der");
    ASSERT_EQ(ShellStatus("openssl dsaparam -out " + params + " 1024 2>/dev/null && openssl req -x509 -newkey dsa:" +
                          params + " -nodes -keyout " + key + " -subj /CN=" + cn + " -days 30 -out " + FDir.File(cn + ".crt") +
                          " 2>/dev/null && openssl x509 -in " + FDir.File(cn + ".crt") + " -outform DER -out " + der),
              0);
  }

  // Puts a DSA certificate <cn> (no key of its own) into MY; its record is the test's to give.
  void AddDsaCertificate(const std::string& cn) {
    ASSERT_NO_FATAL_FAILURE(MakeDsaCertificate(cn));
    const ByteArray bytes = ReadFileBytes(FDir.File(cn + ".der"));
    HeldStore store(CertOpenSystemStoreW(0, u"MY"));
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, bytes.data(), static_cast<DWORD>(bytes.size()),
                                                 CERT_STORE_ADD_NEW, nullptr));
  }

  // Puts the certificate <cn>.crt made beside the test's files into MY with a record naming its
  // key <cn>.key, placed by hand: in a CSP container of the provider (AT_SIGNATURE), or with
  // type 0 as a key storage key.
  void AddWithOwnKey(const std::string& cn, const char16_t* provider, DWORD type) {
    ASSERT_EQ(ShellStatus("openssl x509 -in " + FDir.File(cn + ".crt") + " -outform DER -out " + FDir.File(cn + ".der")), 0);
    const ByteArray der = ReadFileBytes(FDir.File(cn + ".der"));
    HeldStore store(CertOpenSystemStoreW(0, u"MY"));
    HeldCert added;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_NEW, added.put()));
    std::u16string container = u"own-" + FromUTF8(cn), name = provider;
    const fs::path keys = fs::path(FHome) / "keys", hex = ToLowerHex(BytesOf(ToUTF8(container)));
    const fs::path file = type == 0 ? keys / "ksp" / (hex.string() + ".pem") : keys / "csp" / hex / "2.pem";
    // Each folder made private, as the store wants its folders.
    for (fs::path folder = fs::path(FHome); const fs::path& part : fs::relative(file.parent_path(), FHome)) {
      folder /= part;
      if (fs::create_directory(folder)) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    }
    fs::copy_file(FDir.File(cn + ".key"), file);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    CRYPT_KEY_PROV_INFO record{container.data(), name.data(), type, 0, 0, nullptr, AT_SIGNATURE};
    ASSERT_TRUE(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &record));
  }

  // The probe's listing: whether each subject's key can sign ("yes"/"no").
  std::vector<std::string> ProbeListed() {
    std::vector<std::string> lines;
    std::istringstream in(ShellOutput(std::string(SELVARO_PROBE) + " store list"));
    for (std::string text; std::getline(in, text);) {
      size_t a = text.find('\t'), b = text.find('\t', a + 1), c = text.find('\t', b + 1);
      if (c != std::string::npos) lines.push_back(text.substr(a + 1, c - a - 1));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // Signs a message with the certificate at `position` through the store provider (selvaro-probe);
  // the status, and openssl's verdict with the certificate `cn` when it signed.
  int Sign(const std::string& position, const std::string& cn, std::string& said, bool& verified) {
    std::string message = FDir.Write("message.txt", "signed under damage");
    std::string sig = FDir.File("message.sig");
    ToolResult r = RunShell(std::string(SELVARO_PROBE) + " store sign --cert " + position + " " + message + " > " + sig);
    said = r.err;
    verified = false;
    if (r.status == 0) {
      std::string pub = FDir.File("signer.pub");
      EXPECT_EQ(ShellStatus("openssl x509 -in " + FDir.File(cn + ".crt") + " -pubkey -noout -out " + pub), 0);
      verified = ShellStatus("openssl dgst -sha256 -verify " + pub + " -signature " + sig + " " + message) == 0;
    }
    return r.status;
  }
};

// Alice (RSA, CSP), Bob (RSA, CSP), Erin (RSA, key storage provider) and Carol (P-256, key
// storage provider), then one damage; what list says, and whether `signer` signs.
TEST_F(DamagedStore, EachDamageIsListedAndNoCertificateSignsWithAnotherKey) {
  const std::string alice = MakePfx("rsa2048", "Alice"), bob = MakePfx("rsa1024", "Bob"),
                    erin = MakePfx("rsa1024e3", "Erin"), carol = MakeEcPfx("Carol");
  // A valid RSA key of three primes ("Key is valid" for openssl), exported as any other.
  const std::string tess = FDir.File("Tess.p12");
  ASSERT_EQ(ShellStatus("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_primes:3 -out " +
                        FDir.File("Tess.key") + " && openssl pkey -in " + FDir.File("Tess.key") +
                        " -check -noout | grep -q 'Key is valid' && openssl req -x509 -new -key " + FDir.File("Tess.key") +
                        " -subj /CN=Tess -days 30 -out " + FDir.File("Tess.crt") + " && openssl pkcs12 -export -inkey " +
                        FDir.File("Tess.key") + " -in " + FDir.File("Tess.crt") + " -passout pass:test -out " + tess),
            0);
  auto record = [this](const std::string& cn) { return My() / (IdOf(cn) + ".p2"); };
  auto certificate = [this](const std::string& cn) { return My() / (IdOf(cn) + ".cer"); };
  const std::string aliceOk = std::string("Alice\t") + kCsp, bobOk = std::string("Bob\t") + kCsp,
                    erinOk = std::string("Erin\t") + kKsp, carolOk = std::string("Carol\t") + kKsp;
  fs::path damaged;  // the key file a damage spoiled, "{file}" in what is expected
  // The key a certificate's record names, "{<cn>'s key}" in what is expected: an entry whose file
  // does not hold the certificate it is filed under is listed as damaged, with that key.
  std::map<std::string, fs::path> keyOf;
  auto keptKeyOf = [&](const std::string& cn) { keyOf[cn] = KeyFileOf(cn).parent_path(); };
  auto misfiled = [](const std::string& subject, const std::string& cn) {
    return subject + "\tno private key (damaged: its file does not hold the certificate filed under this thumbprint; "
                     "its record names the key at {" + cn + "'s key})";
  };
  struct Damage {
    const char* what;
    std::function<void()> apply;
    std::vector<std::string> listed;
    std::string signer;  // whose signature is asked for
    bool signs;          // and whether it comes, verified by openssl
    std::string error;   // or what the refusal says
    size_t keys;         // key files left after the listing
  } damages[] = {
      {"the records of a CSP and a key storage certificate swapped",
       [&] { Swap(record("Alice"), record("Erin")); },
       {std::string("Alice\t") + kNotItsOwn, bobOk, carolOk, std::string("Erin\t") + kNotItsOwn},
       "Alice", false, "has no private key: its record names another certificate's key", 4},
      {"an EC certificate's record copied over an RSA certificate's",
       [&] { fs::copy_file(record("Carol"), record("Bob"), fs::copy_options::overwrite_existing); },
       {aliceOk, std::string("Bob\t") + kNotItsOwn, carolOk, erinOk}, "Carol", true, "", 4},
      {"an RSA certificate's record copied over the EC certificate's",
       [&] { fs::copy_file(record("Bob"), record("Carol"), fs::copy_options::overwrite_existing); },
       {aliceOk, bobOk, std::string("Carol\t") + kNotItsOwn, erinOk}, "Carol", false, "its record names another", 4},
      {"an entry renamed to another hash",
       [&] {
         keptKeyOf("Alice");
         const std::string id = IdOf("Alice");
         for (const auto& item : fs::directory_iterator(My()))
           if (std::string name = item.path().filename().string(); name.starts_with(id + "."))
             fs::rename(item.path(), My() / (std::string(40, 'a') + name.substr(id.size())));
       },
       {misfiled("Alice", "Alice"), bobOk, carolOk, erinOk}, "Alice", false, "has no private key", 4},
      {"two certificate files swapped",
       [&] {
         keptKeyOf("Alice");
         keptKeyOf("Bob");
         Swap(certificate("Alice"), certificate("Bob"));
       },
       {misfiled("Alice", "Bob"), misfiled("Bob", "Alice"), carolOk, erinOk}, "Bob", false, "has no private key", 4},
      {"a certificate file of 1 GiB", [&] { fs::resize_file(certificate("Alice"), 1ull << 30); },
       {bobOk, carolOk, erinOk}, "Bob", true, "", 4},
      {"a record of 2 MiB",
       [&] {
         damaged = record("Alice");
         fs::resize_file(damaged, 2ull << 20);
       },
       {"Alice\tno private key (damaged: its key record {file} is larger than 1 MiB)", bobOk, carolOk, erinOk}, "Alice",
       false, "has no private key: its key record {file} cannot be read", 4},
      {"a folder where a record belongs",
       [&] {
         damaged = record("Alice");
         fs::remove(damaged);
         fs::create_directory(damaged);
       },
       {"Alice\tno private key (damaged: its key record {file} is a folder)", bobOk, carolOk, erinOk}, "Alice", false,
       "has no private key: its key record {file} cannot be read", 4},
      {"a key file of 1 GiB",
       [&] {
         damaged = KeyFileOf("Erin");
         fs::resize_file(damaged, 1ull << 30);
       },
       {aliceOk, bobOk, carolOk, erinOk + " (damaged: {file})"}, "Erin", false, "its key file {file} is damaged", 4},
      {"one bit of an EC key's private scalar flipped",
       [&] {
         damaged = KeyFileOf("Carol");
         FlipPrivateBit(damaged);
       },
       {aliceOk, bobOk, carolOk + " (damaged: {file})", erinOk}, "Carol", false, "its key file {file} is damaged", 4},
      {"one bit of a CSP key's private exponent flipped",
       [&] {
         damaged = KeyFileOf("Alice");
         FlipPrivateBit(damaged);
       },
       {aliceOk + " (damaged: {file})", bobOk, carolOk, erinOk}, "Alice", false, "its key file {file} is damaged", 4},
      {"a record without a key kind: listed, and it signs with the key listed",
       [&] { SetKeySpec("Alice", 0); }, {aliceOk, bobOk, carolOk, erinOk}, "Alice", true, "", 4},
      {"a DSA certificate carrying an RSA certificate's record",
       [&] {
         AddDsaCertificate("Dave");
         fs::copy_file(record("Bob"), record("Dave"));
       },
       {aliceOk, bobOk, carolOk, std::string("Dave\t") + kNotItsOwn, erinOk}, "Dave", false, "with a key in MY", 4},
      {"a key file encrypted with a passphrase, as openssl pkey -aes256 writes it",
       [&] {
         damaged = KeyFileOf("Alice");
         const std::string encrypted = FDir.File("encrypted.pem");
         ASSERT_EQ(ShellStatus("openssl pkey -in " + damaged.string() + " -aes256 -passout pass:secret -out " + encrypted), 0);
         fs::copy_file(encrypted, damaged, fs::copy_options::overwrite_existing);
       },
       {aliceOk + " (damaged: {file})", bobOk, carolOk, erinOk}, "Alice", false, "its key file {file} is damaged", 4},
      {"an RSA key of three primes imported: it lists and signs",
       [&] {
         std::string output;
         ASSERT_EQ(CertStore("import " + tess, "test\n", &output), 0) << output;
       },
       {aliceOk, bobOk, carolOk, erinOk, std::string("Tess\t") + kCsp}, "Tess", true, "", 5},
      {"a DSA certificate with its own DSA key in a DSS container",
       [&] {
         MakeDsaCertificate("Dave");
         AddWithOwnKey("Dave", u"Microsoft Base DSS Cryptographic Provider", PROV_DSS);
       },
       {aliceOk, bobOk, carolOk,
        "Dave\tprivate key in Microsoft Base DSS Cryptographic Provider (a DSA key, not a kind the store signs with)", erinOk},
       "Dave", false, "its private key is a DSA key, not a kind the store signs with", 5},
      {"a removal's mark, its certificate gone (an orphan key)",
       [&] {
         WriteFile(My() / (IdOf("Alice") + ".pending"), "");
         fs::remove(certificate("Alice"));
       },
       {bobOk, carolOk, erinOk}, "Carol", true, "", 3},
  };
  int n = 0;
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    ASSERT_NO_FATAL_FAILURE(FreshStore("home" + std::to_string(n++), alice, bob, erin));
    std::string output;
    ASSERT_EQ(CertStore("import " + carol, "test\n", &output), 0) << output;
    damaged.clear();
    keyOf.clear();
    d.apply();
    auto named = [&](std::string text) {
      if (size_t at = text.find("{file}"); at != std::string::npos) text.replace(at, 6, damaged.string());
      for (const auto& [cn, key] : keyOf)
        if (size_t at = text.find("{" + cn + "'s key}"); at != std::string::npos) text.replace(at, cn.size() + 8, key.string());
      return text;
    };
    std::vector<std::string> listed;
    for (const std::string& line : d.listed) listed.push_back(named(line));
    EXPECT_EQ(Listed(), listed);
    // The probe's listing says the same of every key: usable exactly where list names no fault.
    std::vector<std::string> probe;
    for (const std::string& line : listed) {
      const bool usable = line.find("\tprivate key in ") != std::string::npos && line.back() != ')';
      probe.push_back(line.substr(0, line.find('\t')) + (usable ? "\tyes" : "\tno"));
    }
    EXPECT_EQ(ProbeListed(), probe);
    EXPECT_EQ(KeyCount(), d.keys);
    std::string position = PositionOf(d.signer), said;
    ASSERT_FALSE(position.empty()) << d.signer << " is not listed";
    // A refusal asked for by the certificate's thumbprint says the same as by its position.
    std::vector<std::string> asked = {position};
    if (!d.signs) asked.push_back(IdOf(d.signer));
    for (const std::string& which : asked) {
      bool verified = false;
      int status = Sign(which, d.signer, said, verified);
      if (d.signs) {
        EXPECT_EQ(status, 0) << which << ": " << said;
        EXPECT_TRUE(verified) << which;
      } else {
        EXPECT_NE(status, 0) << which << ": a signature came";
        EXPECT_NE(said.find(named(d.error)), std::string::npos) << which << ": " << said;
      }
    }
    EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << "the listing cleared what an unfinished removal left";
  }
}

// A certificate file too large to be one is a damaged entry that a new import replaces; the record
// and key it had are used again.
TEST_F(DamagedStore, AnImportRepairsAnOversizedCertificateFile) {
  const std::string p12 = MakePfx("rsa2048", "Alice");
  std::string output;
  ASSERT_EQ(CertStore("import " + p12, "test\n", &output), 0) << output;
  fs::resize_file(My() / (IdOf("Alice") + ".cer"), 1ull << 30);
  EXPECT_EQ(Listed(), std::vector<std::string>{});
  ASSERT_EQ(CertStore("import " + p12, "test\n", &output), 0) << output;
  EXPECT_NE(output.find("repaired \"Alice\" in MY"), std::string::npos) << output;
  EXPECT_EQ(Listed(), std::vector<std::string>{std::string("Alice\t") + kCsp});
  EXPECT_EQ(KeyCount(), 1u);
  std::string said;
  bool verified = false;
  EXPECT_EQ(Sign("0", "Alice", said, verified), 0) << said;
  EXPECT_TRUE(verified);
}

// A record whose container name is not UTF-8: signing reaches its key through UTF-16 (the bad
// byte read as U+FFFD), and remove deletes that very key and says so; a record naming a key that
// is not there is removed without claiming to delete one.
TEST_F(DamagedStore, RemoveDeletesTheKeySigningUsesAndSaysWhatItRemoved) {
  ASSERT_NO_FATAL_FAILURE(Import("rsa2048", "Alice", false));
  ASSERT_NO_FATAL_FAILURE(Import("rsa1024", "Bob", false));
  ProvInfo info;
  ASSERT_NE(FirstInMy(info).get(), nullptr);
  // Alice's container renamed to a name with an invalid byte, as its record will say.
  const fs::path csp = fs::path(FHome) / "keys" / "csp";
  const std::string aliceId = IdOf("Alice");
  ByteArray raw = ReadFileBytes((My() / (aliceId + ".p2")).string());
  // type, flags, key kind, then the container name's length and bytes.
  uint32_t length = raw[12] | raw[13] << 8;
  std::string oldName(raw.begin() + 16, raw.begin() + 16 + length);
  std::string badName = oldName;
  badName[1] = '\xff';
  std::copy(badName.begin(), badName.end(), raw.begin() + 16);
  WriteFile(My() / (aliceId + ".p2"), raw);
  std::string seen = oldName;
  seen.replace(1, 1, "\xef\xbf\xbd");  // U+FFFD as UTF-8
  fs::rename(csp / ToLowerHex(BytesOf(oldName)), csp / ToLowerHex(BytesOf(seen)));
  std::string said;
  bool verified = false;
  ASSERT_EQ(Sign(PositionOf("Alice"), "Alice", said, verified), 0) << said;
  EXPECT_TRUE(verified);

  std::string output;
  ASSERT_EQ(CertStore("remove " + PositionOf("Alice"), "", &output), 0) << output;
  EXPECT_NE(output.find("Alice\t" + std::string(kCsp) + " (and its private key)"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(csp / ToLowerHex(BytesOf(seen))));
  EXPECT_EQ(KeyCount(), 1u);

  // Bob's container gone by hand: removing him deletes no key and says that none was there.
  for (const auto& item : fs::directory_iterator(csp)) fs::remove_all(item.path());
  ASSERT_EQ(CertStore("remove 0", "", &output), 0) << output;
  EXPECT_NE(output.find("(its private key was not there)"), std::string::npos) << output;
  EXPECT_EQ(output.find("(and its private key)"), std::string::npos) << output;
  EXPECT_EQ(Listed(), std::vector<std::string>{});
}

// A GOST certificate with its own GOST key, as a store written elsewhere may hold them: libcrypto
// here reads neither, which makes neither damaged. The listings name the key's kind, signing is
// refused for it, and a removal leaves the key, saying why.
TEST_F(DamagedStore, AGostKeyIsNamedForItsKindAndStaysAtRemoval) {
  ASSERT_EQ(ShellStatus("openssl req -x509 -engine gost -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout " +
                        FDir.File("Gina.key") + " -subj /CN=Gina -days 30 -out " + FDir.File("Gina.crt") + " 2>/dev/null"),
            0);
  ASSERT_NO_FATAL_FAILURE(AddWithOwnKey("Gina", u"Microsoft Software Key Storage Provider", 0));
  const fs::path key = KeyFileOf("Gina");
  const std::string kind = "a GOST R 34.10-2012 key, not a kind the store signs with";
  EXPECT_EQ(Listed(), std::vector<std::string>{std::string("Gina\t") + kKsp + " (" + kind + ")"});
  EXPECT_EQ(ProbeListed(), std::vector<std::string>{"Gina\tno"});
  std::string said;
  bool verified = false;
  for (const std::string& which : {std::string("0"), IdOf("Gina")}) {
    EXPECT_NE(Sign(which, "Gina", said, verified), 0);
    EXPECT_NE(said.find("its private key is " + kind), std::string::npos) << which << ": " << said;
  }
  std::string output;
  ASSERT_EQ(CertStore("remove 0", "", &output), 0) << output;
  EXPECT_NE(output.find("(the key its record names stays at " + key.string() + ": the certificate's key is " + kind +
                        ", so nothing proves it its own)"),
            std::string::npos)
      << output;
  EXPECT_TRUE(fs::exists(key));
  EXPECT_EQ(Listed(), std::vector<std::string>{});
}

// Whose keys the store folder holds, by openssl: each key file's public half against the
// certificates <cn>.crt made beside the test's files; "?" for a key of none of them.
std::multiset<std::string> KeyOwners(const fs::path& home, const TempDir& dir, const std::vector<std::string>& cns) {
  std::map<std::string, std::string> publicOf;
  for (const std::string& cn : cns)
    publicOf[ShellOutput("openssl x509 -in " + dir.File(cn + ".crt") + " -pubkey -noout")] = cn;
  std::multiset<std::string> owners;
  for (const auto& item : fs::recursive_directory_iterator(home / "keys")) {
    if (!item.is_regular_file() || item.path().extension() != ".pem") continue;
    auto found = publicOf.find(ShellOutput("openssl pkey -in " + item.path().string() + " -pubout 2>/dev/null"));
    owners.insert(found == publicOf.end() ? "?" : found->second);
  }
  return owners;
}

// A folder where a certificate's key record belongs: the listing and a signature name it, a
// removal of the certificate says that the folder stays (with what it holds) and where the key
// the record named is now, and an import names the folder to remove instead of a bare code. Once
// the folder is gone, an import makes the entry whole again with that same key.
TEST_F(DamagedStore, AFolderWhereAKeyRecordBelongsIsNamedAndItsKeyIsNotLost) {
  ASSERT_NO_FATAL_FAILURE(Import("rsa2048", "Alice", false));
  const fs::path key = KeyFileOf("Alice").parent_path(), record = My() / (IdOf("Alice") + ".p2");
  ASSERT_TRUE(fs::remove(record));
  ASSERT_TRUE(fs::create_directory(record));
  WriteFile(record / "notes.txt", "the user's own");
  const std::string folderSaid = "no private key (damaged: its key record " + record.string() + " is a folder)";
  EXPECT_EQ(Listed(), std::vector<std::string>{"Alice\t" + folderSaid});

  ToolResult r = RunShell(std::string(SELVARO_CERTSTORE) + " remove " + IdOf("Alice"));
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("\tAlice\t" + folderSaid + " (its key record cannot be read, so the key it named is not known; "
                       "the certificate's own key that no certificate names stays at " + key.string() + ")"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find(record.string() + " is left: a folder stands where the key record of that certificate belonged; "
                       "remove it before importing the certificate again"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFileText(record / "notes.txt"), "the user's own");
  EXPECT_EQ(KeyOwners(FHome, FDir, {"Alice"}), std::multiset<std::string>{"Alice"}) << "the key is gone";
  EXPECT_EQ(Listed(), std::vector<std::string>{});

  std::string output;
  EXPECT_EQ(CertStore("import " + FDir.File("Alice.p12"), "test\n", &output), 2) << output;
  EXPECT_NE(output.find(record.string() + " is a folder where a certificate's key record belongs, so the import cannot "
                        "write the record there; remove it, then import again"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("import failed (0x"), std::string::npos) << output;
  EXPECT_EQ(Listed(), std::vector<std::string>{});
  EXPECT_EQ(KeyCount(), 1u);

  fs::remove_all(record);
  ASSERT_EQ(CertStore("import " + FDir.File("Alice.p12"), "test\n", &output), 0) << output;
  EXPECT_EQ(Listed(), std::vector<std::string>{std::string("Alice\t") + kCsp});
  EXPECT_EQ(KeyFileOf("Alice").parent_path(), key) << "the import made a new key beside the one left";
  std::string said;
  bool verified = false;
  EXPECT_EQ(Sign("0", "Alice", said, verified), 0) << said;
  EXPECT_TRUE(verified);
}

// What the user's own permissions keep from being read, tried as an ordinary user (root reads
// every file whatever its mode): an MY folder that cannot be read is an error naming it for
// every command, never an empty store; a key container that cannot be read is named by the
// listing, a signature and a removal, which leaves the key; another store's folder that cannot be
// read stops a removal and an import, which cannot know whom a key belongs to without it; a
// certificate file that cannot be opened is named with that reason. Each case ends with the
// store's keys as they began.
TEST_F(DamagedStore, WhatTheUserMayNotReadIsNamedNeverTakenForEmptyOrMissing) {
  std::string why;
  const std::optional<std::string> user = AsOrdinaryUser(FDir, why);
  if (!user) GTEST_SKIP() << why;
  const std::string alice = MakePfx("rsa2048", "Alice"), bob = MakePfx("rsa1024", "Bob");
  const std::string message = FDir.Write("modes.txt", "signed or refused");
  const std::string certstore = *user + SELVARO_CERTSTORE, probe = *user + SELVARO_PROBE;
  auto unreadable = [](const fs::path& path, const char* mode) {
    return path.string() + " cannot be read: Permission denied (mode " + mode + ")";
  };
  const std::string aliceOk = std::string("Alice\t") + kCsp, bobOk = std::string("Bob\t") + kKsp;
  struct Command {
    std::string line, input;
    int status;
    std::string said;  // in what it printed
  };
  auto myCommands = [&](const fs::path& my, const char* mode) {
    const std::string refused = "the store folder " + unreadable(my, mode);
    return std::vector<Command>{
        {certstore + " list", "", 2, refused + "; it must be a folder of your own, private to you (mode 0700); nothing done"},
        {probe + " store list", "", 2, "Failed to open storage: " + refused},
        {probe + " store sign --cert 0 " + message, "", 2, "Failed to open storage: " + refused},
        {probe + " store sign --cert " + IdOf("Bob") + " " + message, "", 2, "Failed to open storage: " + refused},
        {certstore + " remove 0", "", 2, refused + "; it must be a folder of your own"},
        {certstore + " import " + bob, "test\n", 2, refused + "; it must be a folder of your own"},
    };
  };
  struct Case {
    const char* what;
    std::function<fs::path()> path;  // in the fresh store, with what the case needs there
    fs::perms mode;
    std::function<std::vector<Command>(const fs::path&)> commands;
    std::vector<std::string> after;  // the listing once the mode is given back
  } cases[] = {
      {"MY of mode 0000", [&] { return My(); }, fs::perms::none,
       [&](const fs::path& my) { return myCommands(my, "0000"); }, {aliceOk, bobOk}},
      {"MY of mode 0300", [&] { return My(); }, fs::perms(0300),
       [&](const fs::path& my) { return myCommands(my, "0300"); }, {aliceOk, bobOk}},
      {"Alice's container of mode 0000", [&] { return KeyFileOf("Alice").parent_path(); }, fs::perms::none,
       [&](const fs::path& key) {
         return std::vector<Command>{
             {certstore + " list", "", 2, "\tAlice\t" + std::string(kCsp) + " (" + unreadable(key, "0000") + ")\n"},
             {probe + " store list", "", 0, "\tAlice\tno\t"},
             {probe + " store sign --cert " + IdOf("Alice") + " " + message, "", 2,
              "its private key cannot be reached: " + unreadable(key, "0000")},
             {certstore + " remove " + IdOf("Alice"), "", 0,
              "(the key its record names stays at " + key.string() +
                  ": it cannot be read: Permission denied (mode 0000), so nothing proves it this certificate's)"}};
       },
       {bobOk}},
      // A copy of Alice in CA names her key too: with CA unread, her key would count as named by
      // nobody else, so nothing is removed, and MY alone still lists.
      {"CA of mode 0000, its copy of Alice naming her key",
       [&] {
         HeldStore my(CertOpenSystemStoreW(0, u"MY")), ca(CertOpenSystemStoreW(0, u"CA"));
         for (const HeldCert& c : CertificatesIn(my)) {
           ProvInfo info;
           if (ReadProvInfo(c, info) && info.type != 0) {
             EXPECT_TRUE(CertAddCertificateContextToStore(ca, c, CERT_STORE_ADD_NEW, nullptr));
           }
         }
         return fs::path(FHome) / "stores" / "CA";
       },
       fs::perms::none,
       [&](const fs::path& ca) {
         const std::string refused = "the store folder " + unreadable(ca, "0000") + "; it must be a folder of your own";
         return std::vector<Command>{{certstore + " list", "", 0, "\tAlice\t" + std::string(kCsp) + "\n"},
                                     {certstore + " remove " + IdOf("Alice"), "", 2, refused},
                                     {certstore + " import " + alice, "test\n", 2, refused}};
       },
       {aliceOk, bobOk}},
      {"Alice's certificate file of mode 0000", [&] { return My() / (IdOf("Alice") + ".cer"); }, fs::perms::none,
       [&](const fs::path& cer) {
         return std::vector<Command>{
             {certstore + " list", "", 0,
              "skipped " + cer.string() + ": it cannot be opened: Permission denied (mode 0000); importing its .p12 "
                                          "again replaces it"},
             {certstore + " import " + alice, "test\n", 0, "repaired \"Alice\" in MY"}};
       },
       {aliceOk, bobOk}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Alice's key in a CSP container, Bob's under the key storage provider.
    ASSERT_NO_FATAL_FAILURE(FreshHome("modes" + std::to_string(n++)));
    std::string output;
    ASSERT_EQ(CertStore("import " + alice, "test\n", &output), 0) << output;
    ASSERT_EQ(CertStore("import --ksp " + bob, "test\n", &output), 0) << output;
    const std::multiset<std::string> owners = KeyOwners(FHome, FDir, {"Alice", "Bob"});
    const fs::path path = c.path();
    {
      ScopedMode closed(path, c.mode);
      for (const Command& command : c.commands(path)) {
        SCOPED_TRACE(command.line);
        ToolOptions options;
        options.input = command.input;
        const ToolResult r = RunShell(command.line, options);
        EXPECT_EQ(r.status, command.status) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(command.said), std::string::npos) << r.out << r.err;
      }
    }
    EXPECT_EQ(Listed(), c.after);
    EXPECT_EQ(KeyOwners(FHome, FDir, {"Alice", "Bob"}), owners) << "a key was lost or one was added";
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
}

// How a command ended that ran in a session of its own (no terminal it could open) with stdin a
// pipe left open: one that asks for input waits there for ever.
struct TUnattended {
  bool exited = false;  // by itself; killed otherwise
  int status = -1;
  std::string output;   // stdout and stderr
};

// The guard is no measure of speed: each command takes well under a second, and only one that
// waits for input comes near it.
TUnattended RunUnattended(const std::string& command, const std::string& input, const TempDir& dir) {
  TUnattended result;
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return result;
  const std::string out = dir.File("unattended.out");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, const_cast<char**>(argv), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  if (rc == 0 && !input.empty() && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    ADD_FAILURE() << "the input was not written";
  int status = 0;
  for (int waited = 0; rc == 0 && waited < 60000; waited += 20) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      result.exited = true;
      break;
    }
    usleep(20000);
  }
  if (rc == 0 && !result.exited) {
    kill(-pid, SIGKILL);  // the session's whole group: sh and the command
    waitpid(pid, &status, 0);
  }
  close(in[1]);
  result.status = result.exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.output = ReadFileText(out);
  return result;
}

// Key files encrypted with a passphrase, in a container and as a key storage key: every command
// that reads them (listings, signatures, an import that looks for a lost key, a removal that
// proves the key) ends by itself with nothing asked, though stdin stays open and could answer.
TEST_F(DamagedStore, NoCommandWaitsForAPassphrase) {
  ASSERT_NO_FATAL_FAILURE(FreshStore("home-encrypted", MakePfx("rsa2048", "Alice"), MakePfx("rsa1024", "Bob"),
                                     MakePfx("rsa1024e3", "Erin")));
  for (const char* cn : {"Alice", "Erin"}) {
    const fs::path file = KeyFileOf(cn);
    const std::string encrypted = FDir.File(std::string(cn) + ".encrypted.pem");
    ASSERT_EQ(ShellStatus("openssl pkey -in " + file.string() + " -aes256 -passout pass:secret -out " + encrypted), 0);
    fs::copy_file(encrypted, file, fs::copy_options::overwrite_existing);
  }
  std::string output;
  ASSERT_EQ(CertStore("remove " + IdOf("Bob"), "", &output), 0) << output;
  const std::string message = FDir.Write("unattended.txt", "a message"), probe = SELVARO_PROBE,
                    certstore = SELVARO_CERTSTORE;
  struct Command {
    std::string line, input;
    int status;
  } commands[] = {
      {certstore + " list", "", 0},
      {probe + " store list", "", 0},
      {probe + " store sign --cert " + IdOf("Alice") + " " + message, "", 2},
      {probe + " store sign --cert " + IdOf("Erin") + " " + message, "", 2},
      {certstore + " import " + FDir.File("Bob.p12"), "test\n", 0},
      {certstore + " remove " + IdOf("Alice"), "", 0},
  };
  for (const Command& c : commands) {
    SCOPED_TRACE(c.line);
    const TUnattended r = RunUnattended(c.line, c.input, FDir);
    ASSERT_TRUE(r.exited) << "it waited for input: " << r.output;
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_EQ(r.output.find("pass phrase"), std::string::npos) << r.output;
  }
  EXPECT_EQ(Listed(), (std::vector<std::string>{std::string("Bob\t") + kCsp,
                                                std::string("Erin\t") + kKsp + " (damaged: " + KeyFileOf("Erin").string() + ")"}));
}

// Records swapped by damage (each certificate's names the other's key) or a certificate that
// cannot be read: removing the certificate, or importing it again to repair it, never deletes a
// key that is not proven its own (its public half the certificate's); the key left is named with
// its place. Whose keys are left is openssl's verdict.
TEST_F(DamagedStore, NoRemovalOrRepairDeletesAKeyNotProvenTheCertificates) {
  const std::string alice = MakePfx("rsa2048", "Alice"), bob = MakePfx("rsa1024", "Bob"),
                    erin = MakePfx("rsa1024e3", "Erin");
  const std::vector<std::string> all = {"Alice", "Bob", "Erin"};
  auto record = [this](const std::string& cn) { return My() / (IdOf(cn) + ".p2"); };
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string command, input;  // run after the damage
    std::string said;            // in its output, followed by the place of the key left
    std::string keptOf;          // whose key that place holds
    std::multiset<std::string> owners;  // of the keys left
  } cases[] = {
      {"CSP records swapped, Alice removed", [&] { Swap(record("Alice"), record("Bob")); }, "remove Alice", "",
       "(the key its record names stays at ", "Bob", {"Alice", "Bob", "Erin"}},
      {"CSP and key storage records swapped, Alice removed", [&] { Swap(record("Alice"), record("Erin")); },
       "remove Alice", "", "(the key its record names stays at ", "Erin", {"Alice", "Bob", "Erin"}},
      {"CSP records swapped, Alice imported again", [&] { Swap(record("Alice"), record("Bob")); },
       "import " + alice, "test\n", "the damaged entry of \"Alice\" named a key that stays at ", "Bob",
       {"Alice", "Alice", "Bob", "Erin"}},
      {"CSP and key storage records swapped, Erin imported again", [&] { Swap(record("Alice"), record("Erin")); },
       "import " + erin + " --ksp", "test\n", "the damaged entry of \"Erin\" named a key that stays at ", "Alice",
       {"Alice", "Bob", "Erin", "Erin"}},
      {"Erin's key file a symlink to her key elsewhere, Erin removed",
       [&] {
         const fs::path key = KeyFileOf("Erin"), elsewhere = FDir.Path() / "elsewhere.pem";
         fs::copy_file(key, elsewhere, fs::copy_options::overwrite_existing);
         fs::remove(key);
         fs::create_symlink(elsewhere, key);
       },
       "remove Erin", "", "(the key its record names stays at ", "Erin", {"Alice", "Bob", "Erin"}},
      // Alice's own key is then named by no record: the repair uses it again, and names the key
      // that the record it replaces named.
      {"Bob's record copied over Alice's, Alice imported again",
       [&] { fs::copy_file(record("Bob"), record("Alice"), fs::copy_options::overwrite_existing); }, "import " + alice,
       "test\n", "the damaged entry of \"Alice\" named a key that stays at ", "Bob", {"Alice", "Bob", "Erin"}},
      {"Alice's certificate cut to 100 bytes, Alice removed",
       [&] { fs::resize_file(My() / (IdOf("Alice") + ".cer"), 100); }, "remove (unreadable certificate)", "",
       "(the key its record names stays at ", "Alice", {"Alice", "Bob", "Erin"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(FreshStore("swap" + std::to_string(n++), alice, bob, erin));
    std::string output;
    ASSERT_EQ(KeyOwners(FHome, FDir, all), std::multiset<std::string>(all.begin(), all.end()));
    c.damage();
    std::string command = c.command;
    if (command.starts_with("remove ")) command = "remove " + PositionOf(command.substr(7));
    ASSERT_EQ(CertStore(command, c.input, &output), 0) << output;
    const size_t at = output.find(c.said);
    ASSERT_NE(at, std::string::npos) << output;
    const size_t from = at + c.said.size(), to = output.find(": ", from);
    const fs::path kept = output.substr(from, to - from);
    ASSERT_TRUE(fs::exists(kept)) << output;
    const fs::path file = fs::is_directory(kept) ? kept / "1.pem" : kept;
    EXPECT_NE(ShellOutput("openssl pkey -in " + file.string() + " -pubout"), "");
    EXPECT_EQ(ShellOutput("openssl pkey -in " + file.string() + " -pubout"),
              ShellOutput("openssl x509 -in " + FDir.File(c.keptOf + ".crt") + " -pubkey -noout"))
        << "the key left is " << c.keptOf << "'s";
    EXPECT_EQ(KeyOwners(FHome, FDir, all), c.owners) << output;
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
}


// A certificate whose key record cannot be read (mode 0000, a FIFO, a folder), or that lies in a
// store folder that is a symbolic link, may name any key: removing another certificate keeps
// that certificate's key and says what may name it. Here a copy of Alice (in CA, or a second copy
// in MY) names her key, which stays when Alice is removed from MY.
TEST_F(DamagedStore, ARecordOrStoreThatCannotBeReadKeepsTheKeyItMayName) {
  std::string why;
  const std::optional<std::string> user = AsOrdinaryUser(FDir, why);
  const std::string alice = MakePfx("rsa2048", "Alice");
  struct Case {
    std::string what;
    const char16_t* store;  // where the copy goes
    // Damages the copy of Alice whose record is at `record`; what the removal names.
    std::function<std::string(const fs::path& record, std::optional<ScopedMode>& mode)> damage;
    bool needsUser;
  };
  std::vector<Case> cases = {
      {"CA's record of mode 0000", u"CA",
       [](const fs::path& record, std::optional<ScopedMode>& mode) {
         mode.emplace(record, fs::perms::none);
         return "the key record " + record.string() + " cannot be read";
       },
       true},
      {"CA's record a FIFO", u"CA",
       [](const fs::path& record, std::optional<ScopedMode>&) {
         fs::remove(record);
         EXPECT_EQ(mkfifo(record.c_str(), 0600), 0);
         return "the key record " + record.string() + " cannot be read";
       },
       false},
      {"CA's record a folder", u"CA",
       [](const fs::path& record, std::optional<ScopedMode>&) {
         fs::remove(record);
         fs::create_directory(record);
         return "the key record " + record.string() + " cannot be read";
       },
       false},
      {"CA a symbolic link to its folder", u"CA",
       [](const fs::path& record, std::optional<ScopedMode>&) {
         const fs::path ca = record.parent_path(), moved = ca.parent_path().parent_path() / "CA-elsewhere";
         fs::rename(ca, moved);
         fs::create_directory_symlink(moved, ca);
         return "the store folder " + ca.string() + " is a symbolic link, which is not followed";
       },
       false},
      {"a second copy in MY, its record of mode 0000", u"MY",
       [](const fs::path& record, std::optional<ScopedMode>& mode) {
         mode.emplace(record, fs::perms::none);
         return "the key record " + record.string() + " cannot be read";
       },
       true},
      {"a second copy in MY, its record a FIFO", u"MY",
       [](const fs::path& record, std::optional<ScopedMode>&) {
         fs::remove(record);
         EXPECT_EQ(mkfifo(record.c_str(), 0600), 0);
         return "the key record " + record.string() + " cannot be read";
       },
       false},
  };
  // A record that is read but does not parse may name the key all the same.
  for (const auto& [name, store] : {std::pair{"CA's record", u"CA"}, std::pair{"a second copy in MY, its record", u"MY"}})
    for (const RecordDamage& damage : RecordDamages())
      cases.push_back({std::string(name) + " " + damage.what, store,
                       [&damage](const fs::path& record, std::optional<ScopedMode>&) {
                         damage.apply(record);
                         return "the key record " + record.string() + " cannot be parsed";
                       },
                       false});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsUser && !user) {
      std::printf("skipped \"%s\": %s\n", c.what.c_str(), why.c_str());
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(FreshHome("unread" + std::to_string(n++)));
    std::string output;
    ASSERT_EQ(CertStore("import " + alice, "test\n", &output), 0) << output;
    const fs::path key = KeyFileOf("Alice").parent_path();
    const std::string id = IdOf("Alice");
    {
      HeldStore my(CertOpenSystemStoreW(0, u"MY")), copies(CertOpenSystemStoreW(0, c.store));
      HeldCert first(CertEnumCertificatesInStore(my, nullptr));
      ASSERT_NE(first.get(), nullptr);
      ASSERT_TRUE(CertAddCertificateContextToStore(copies, first, CERT_STORE_ADD_ALWAYS, nullptr));
    }
    const fs::path folder = fs::path(FHome) / "stores" / (c.store == std::u16string(u"CA") ? "CA" : "MY");
    const fs::path record = folder / (id + (folder.filename() == "MY" ? "-2" : "") + ".p2");
    ASSERT_TRUE(fs::exists(record));
    const std::string position = PositionOf("Alice");
    {
      std::optional<ScopedMode> mode;
      const std::string namer = c.damage(record, mode);
      const ToolResult r = RunShell(user.value_or("") + SELVARO_CERTSTORE + " remove " + position);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("(the key its record names stays at " + key.string() + ": " + namer +
                           ", so a certificate there may name it)"),
                std::string::npos)
          << r.out << r.err;
      EXPECT_EQ(r.out.find("(and its private key)"), std::string::npos) << r.out;
    }
    // The key the copy names is still there, and is Alice's.
    EXPECT_EQ(KeyOwners(FHome, FDir, {"Alice"}), std::multiset<std::string>{"Alice"}) << "the key is gone";
    EXPECT_TRUE(fs::exists(key / "1.pem"));
  }
}

// Importing Alice again repairs her entry whose key is damaged (its private half no longer fits):
// that key would go, but a copy of Alice in CA that was not read (its record cannot be read, or
// CA is a symbolic link, which is not followed) may name it, so it stays and is named with what
// may name it.
TEST_F(DamagedStore, ARepairKeepsADamagedKeyThatARecordWhichCannotBeReadMayName) {
  const std::string alice = MakePfx("rsa2048", "Alice");
  struct Case {
    const char* what;
    std::function<std::string(const fs::path& record)> damage;  // what may name the key, as said
  } cases[] = {
      {"CA's record a folder",
       [](const fs::path& record) {
         EXPECT_TRUE(fs::remove(record));
         EXPECT_TRUE(fs::create_directory(record));
         return "the key record " + record.string() + " cannot be read";
       }},
      {"CA a symbolic link to its folder",
       [](const fs::path& record) {
         const fs::path ca = record.parent_path(), moved = ca.parent_path().parent_path() / "CA-elsewhere";
         fs::rename(ca, moved);
         fs::create_directory_symlink(moved, ca);
         return "the store folder " + ca.string() + " is a symbolic link, which is not followed";
       }},
      {"CA's record cut by 10 bytes",
       [](const fs::path& record) {
         RecordDamages().front().apply(record);
         return "the key record " + record.string() + " cannot be parsed";
       }},
      {"CA's record with a container name of 0x7fffffff bytes",
       [](const fs::path& record) {
         RecordDamages().back().apply(record);
         return "the key record " + record.string() + " cannot be parsed";
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(FreshHome("repair" + std::to_string(n++)));
    ASSERT_NO_FATAL_FAILURE(Import("rsa2048", "Alice", false));
    const fs::path keyFile = KeyFileOf("Alice");
    {
      HeldStore my(CertOpenSystemStoreW(0, u"MY")), ca(CertOpenSystemStoreW(0, u"CA"));
      HeldCert first(CertEnumCertificatesInStore(my, nullptr));
      ASSERT_NE(first.get(), nullptr);
      ASSERT_TRUE(CertAddCertificateContextToStore(ca, first, CERT_STORE_ADD_NEW, nullptr));
    }
    ASSERT_NO_FATAL_FAILURE(FlipPrivateBit(keyFile));
    const fs::path record = fs::path(FHome) / "stores" / "CA" / (IdOf("Alice") + ".p2");
    ASSERT_TRUE(fs::exists(record));
    const std::string namer = c.damage(record);
    std::string output;
    ASSERT_EQ(CertStore("import " + alice, "test\n", &output), 0) << output;
    EXPECT_NE(output.find("the damaged entry of \"Alice\" named a key that stays at " +
                          keyFile.parent_path().string() + ": " + namer + ", so a certificate there may name it"),
              std::string::npos)
        << output;
    EXPECT_TRUE(fs::exists(keyFile)) << "the damaged key was deleted";
    EXPECT_EQ(KeyOwners(FHome, FDir, {"Alice"}), (std::multiset<std::string>{"Alice", "Alice"}));
    std::string said;
    bool verified = false;
    EXPECT_EQ(Sign(PositionOf("Alice"), "Alice", said, verified), 0) << said;
    EXPECT_TRUE(verified) << "the repaired entry signs with its new key";
  }
}

// Alice's own key record read but not parsed: she is listed as damaged, naming the record, and
// her removal says so and keeps her key, which nothing else names and which the record may name.
TEST_F(DamagedStore, AnEntryWhoseRecordDoesNotParseIsListedAndRemovedAsDamaged) {
  const std::string alice = MakePfx("rsa2048", "Alice");
  int n = 0;
  for (const RecordDamage& damage : RecordDamages()) {
    SCOPED_TRACE(damage.what);
    ASSERT_NO_FATAL_FAILURE(FreshHome("own" + std::to_string(n++)));
    std::string output;
    ASSERT_EQ(CertStore("import " + alice, "test\n", &output), 0) << output;
    const fs::path container = KeyFileOf("Alice").parent_path();
    const fs::path record = My() / (IdOf("Alice") + ".p2");
    damage.apply(record);
    const std::string listed = "Alice\tno private key (damaged: its key record " + record.string() + " cannot be parsed)";
    EXPECT_EQ(Listed(), std::vector<std::string>{listed});
    ASSERT_EQ(CertStore("remove " + IdOf("Alice"), "", &output), 0) << output;
    EXPECT_NE(output.find(listed + " (its key record cannot be parsed, so the key it named is not known; the "
                          "certificate's own key that no certificate names stays at " + container.string() + ")"),
              std::string::npos)
        << output;
    EXPECT_EQ(Listed(), std::vector<std::string>{});
    EXPECT_EQ(KeyOwners(FHome, FDir, {"Alice"}), std::multiset<std::string>{"Alice"}) << "the key is gone";
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
}

// A key file removed after signing looked at it and before it opened it (every open of that file
// answered "no such file", as strace makes it): the signature says the key is not there, never
// that the file is damaged. Alice's key in a container, Erin's under the key storage provider.
TEST_F(DamagedStore, AKeyFileGoneAsItIsOpenedIsSaidToBeGoneNotDamaged) {
  ASSERT_NO_FATAL_FAILURE(FreshStore("gone", MakePfx("rsa2048", "Alice"), MakePfx("rsa1024", "Bob"),
                                     MakePfx("rsa1024e3", "Erin")));
  const std::string message = FDir.Write("gone.txt", "a message");
  for (const char* cn : {"Alice", "Erin"}) {
    SCOPED_TRACE(cn);
    const fs::path key = KeyFileOf(cn);
    const ToolResult r = RunShell(Traced("-P " + key.string() + " -e trace=open,openat -e inject=open,openat:error=ENOENT",
                                         std::string(SELVARO_PROBE) + " store sign --cert " + IdOf(cn) + " " + message));
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("has no private key: the private key its record names is not there: its key file is gone"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("damaged"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(key));
  }
}

// A folder whose mode keeps a key from being deleted whole (its container cannot be written or
// listed, or the folder of the containers cannot be written), tried as an ordinary user: the
// removal names that folder and says the key stays, and nothing of the key is deleted.
TEST_F(DamagedStore, ARemovalNamesTheFolderWhoseModeKeepsTheKey) {
  std::string why;
  const std::optional<std::string> user = AsOrdinaryUser(FDir, why);
  if (!user) GTEST_SKIP() << why;
  const std::string alice = MakePfx("rsa2048", "Alice");
  struct Case {
    const char* what;
    bool container;  // the container's mode, else its folder's (keys/csp)
    fs::perms mode;
    const char* said;  // of the folder named
  } cases[] = {
      {"container of mode 0100", true, fs::perms(0100), "cannot be read: Permission denied (mode 0100)"},
      {"container of mode 0300", true, fs::perms(0300), "cannot be read: Permission denied (mode 0300)"},
      {"keys/csp of mode 0500", false, fs::perms(0500), "cannot be written: Permission denied (mode 0500)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(FreshHome("refuses" + std::to_string(n++)));
    std::string output;
    ASSERT_EQ(CertStore("import " + alice, "test\n", &output), 0) << output;
    const fs::path container = KeyFileOf("Alice").parent_path();
    const fs::path refusing = c.container ? container : container.parent_path();
    const ByteArray keyBytes = ReadFileBytes(container / "1.pem");
    {
      ScopedMode mode(refusing, c.mode);
      const ToolResult r = RunShell(*user + SELVARO_CERTSTORE + " remove " + IdOf("Alice"));
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("(the key its record names stays at " + container.string() + ": " + refusing.string() + " " +
                           c.said + ", so it cannot be deleted)"),
                std::string::npos)
          << r.out << r.err;
      EXPECT_EQ(r.err.find("0x"), std::string::npos) << r.err;
    }
    EXPECT_EQ(Listed(), std::vector<std::string>{});
    EXPECT_EQ(ReadFileBytes(container / "1.pem"), keyBytes) << "the key was touched";
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
}

// Importing a certificate again while the key its record names merely cannot be read (its
// container or key file of mode 0000, tried as an ordinary user): nothing is repaired over it, the
// key is named, and once readable again the entry is as it was and signs.
TEST_F(DamagedStore, AnImportOverAKeyThatCannotBeReadIsRefusedNamingIt) {
  std::string why;
  const std::optional<std::string> user = AsOrdinaryUser(FDir, why);
  if (!user) GTEST_SKIP() << why;
  const std::string alice = MakePfx("rsa2048", "Alice");
  for (const bool ksp : {false, true}) {
    SCOPED_TRACE(ksp ? "key storage key" : "container");
    ASSERT_NO_FATAL_FAILURE(FreshHome(ksp ? "closed-ksp" : "closed-csp"));
    std::string output;
    ASSERT_EQ(CertStore("import " + alice + (ksp ? " --ksp" : ""), "test\n", &output), 0) << output;
    const std::vector<std::string> before = Listed();
    const fs::path key = ksp ? KeyFileOf("Alice") : KeyFileOf("Alice").parent_path();
    {
      ScopedMode closed(key, fs::perms::none);
      ToolOptions options;
      options.input = "test\n";
      const ToolResult r = RunShell(*user + SELVARO_CERTSTORE + " import " + alice + (ksp ? " --ksp" : ""), options);
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_NE(r.err.find(key.string() + " cannot be read: Permission denied (mode 0000)"), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("repaired"), std::string::npos) << r.out;
    }
    EXPECT_EQ(Listed(), before);
    EXPECT_EQ(KeyOwners(FHome, FDir, {"Alice"}), std::multiset<std::string>{"Alice"});
    std::string said;
    bool verified = false;
    EXPECT_EQ(Sign(PositionOf("Alice"), "Alice", said, verified), 0) << said;
    EXPECT_TRUE(verified);
  }
}

}  // namespace
}  // namespace selvaro::testing
