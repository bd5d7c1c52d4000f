// selvaro-certstore against files a user may have and stores a user may have left: messages that
// say what happened, options in any order, damaged entries repaired by a new import, keys deleted
// with the last certificate that names them, removals the folder refuses, special and stray files
// in the store folder.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "security/base/SBStrUtils.h"
#include "tests/wincrypt/WinCryptFaults.h"
#include "tests/wincrypt/WinCryptTestSupport.h"

namespace selvaro::testing {
namespace {

namespace fs = std::filesystem;

class ImportTool : public WinCryptTest {
 protected:
  // The store folder of this case, empty.
  void FreshHome(const std::string& name) {
    FHome = (FDir.Path() / name).string();
    ASSERT_EQ(mkdir(FHome.c_str(), 0700), 0);
    setenv("SELVARO_WINCRYPT_HOME", FHome.c_str(), 1);
  }
  // The listing without its thumbprint column (position, subject and key stay).
  std::string List() {
    std::string output;
    EXPECT_EQ(CertStore("list", "", &output), 0) << output;
    return WithoutThumbprints(output);
  }
  static std::string WithoutThumbprints(const std::string& listing) {
    std::string out;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
      size_t a = line.find('\t'), b = a == std::string::npos ? a : line.find('\t', a + 1);
      out += (b == std::string::npos ? line : line.substr(0, a + 1) + line.substr(b + 1)) + "\n";
    }
    return out;
  }
  int CountIn(const char16_t* store) {
    HeldStore h(CertOpenSystemStoreW(0, store));
    return static_cast<int>(CertificatesIn(h).size());
  }
  // The one file of MY's folder with this suffix.
  fs::path MyFile(const std::string& suffix) {
    for (const auto& item : fs::directory_iterator(fs::path(FHome) / "stores" / "MY"))
      if (item.path().filename().string().ends_with(suffix)) return item.path();
    ADD_FAILURE() << "no " << suffix << " in MY";
    return {};
  }
  bool FirstSignsVerifiably() {
    ProvInfo info;
    HeldCert cert = FirstInMy(info);
    return cert != nullptr && SignsVerifiably(cert, FDir);
  }
  // The SHA-1 fingerprint of <cn>.crt as openssl prints it (upper case, colons), and in the
  // listing's form (lower case, no colons).
  std::string Fingerprint(const std::string& cn) {
    std::string out = ShellOutput("openssl x509 -in " + FDir.File(cn + ".crt") + " -noout -fingerprint -sha1");
    return out.substr(out.find('=') + 1, 59);
  }
  static std::string Plain(const std::string& colons) {
    std::string hex;
    for (char c : colons)
      if (c != ':') hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return hex;
  }
  // Whether the key file (or the key of a CSP container) has the public key of <cn>.crt, as
  // openssl reads both.
  bool HoldsKeyOf(const fs::path& key, const std::string& cn) {
    const fs::path file = fs::is_directory(key) ? key / "1.pem" : key;
    const std::string pub = ShellOutput("openssl pkey -in " + file.string() + " -pubout 2>/dev/null");
    return !pub.empty() && pub == ShellOutput("openssl x509 -in " + FDir.File(cn + ".crt") + " -pubkey -noout");
  }

  // A .p12 of a certificate over rsa2048 whose private key has a wrong CRT exponent (the last bit
  // of dP flipped in openssl's own ASN.1 of the key): its public half is the certificate's, and
  // openssl's key check says what is wrong.
  std::string MakeDamagedKeyPfx(const std::string& cn) {
    const std::string key = RsaKeyFixture("rsa2048"), conf = FDir.File(cn + ".conf"), der = FDir.File(cn + ".der"),
                      pem = FDir.File(cn + ".key"), cert = FDir.File(cn + ".crt"), p12 = FDir.File(cn + ".p12");
    EXPECT_EQ(ShellStatus("(echo asn1=SEQUENCE:key; echo '[key]'; openssl rsa -in " + key +
                          " -traditional -outform DER 2>/dev/null | openssl asn1parse -inform DER | awk -F: "
                          "'/INTEGER/ { v = $NF; if (++n == 7) v = substr(v, 1, length(v) - 1) "
                          "(substr(v, length(v)) == \"0\" ? \"1\" : \"0\"); print \"f\" n \"=INTEGER:0x\" v }') > " +
                          conf + " && openssl asn1parse -genconf " + conf + " -noout -out " + der +
                          " && openssl pkey -inform DER -in " + der + " -out " + pem),
              0);
    EXPECT_NE(ShellOutput("openssl pkey -in " + pem + " -check -noout 2>&1").find("dmp1 not congruent to d"),
              std::string::npos);
    EXPECT_EQ(ShellStatus("openssl req -x509 -new -key " + key + " -subj '/CN=" + cn + "' -days 30 -out " + cert +
                          " 2>/dev/null && openssl pkcs12 -export -inkey " + pem + " -in " + cert + " -name " + cn +
                          " -passout pass:test -out " + p12),
              0);
    return p12;
  }

  // A .p12 of an RSA key whose certificate gives the key's algorithm parameters as an empty
  // [APPLICATION 5] instead of NULL (the certificate's own signature no longer matters here):
  // openssl still reads the key, pairs it with the certificate and exports both.
  std::string MakeOddParametersPfx(const std::string& cn) {
    const std::string key = RsaKeyFixture("rsa1024"), cert = FDir.File(cn + ".crt"), p12 = FDir.File(cn + ".p12");
    EXPECT_EQ(ShellStatus("openssl req -x509 -new -key " + key + " -subj '/CN=" + cn +
                          "' -days 30 -outform DER 2>/dev/null | python3 -c 'import sys; sys.stdout.buffer.write("
                          "sys.stdin.buffer.read().replace(bytes.fromhex(\"06092a864886f70d0101010500\"), "
                          "bytes.fromhex(\"06092a864886f70d0101014500\"), 1))' | openssl x509 -inform DER -out " +
                          cert + " && openssl pkcs12 -export -inkey " + key +
                          " -in " + cert + " -name " + cn + " -passout pass:test -out " + p12),
              0);
    EXPECT_NE(ShellOutput("openssl asn1parse -in " + cert).find("appl [ 5 ]"), std::string::npos);
    return p12;
  }

  // A .p12 of a certificate over rsa1024 whose key or certificates are encrypted under scrypt with
  // N, r and p, with a sound MAC over SHA-256 (password "test"). "key": the key as openssl
  // encrypts it, its N, r and p then set to those given (it decrypts only when openssl made it
  // with them: `made` says so); "certificates": the certificate under scrypt, as bytes that never
  // decrypt.
  std::string MakeScryptPfx(const std::string& name, const std::string& what, const std::string& n,
                            const std::string& r, const std::string& p, bool made = false) {
    static const char kScript[] = R"(
import hashlib, hmac, os, sys

def tlv(tag, content):
    n = len(content)
    length = bytes([n]) if n < 128 else bytes([0x80 | ((n.bit_length() + 7) // 8)]) + n.to_bytes((n.bit_length() + 7) // 8, 'big')
    return bytes([tag]) + length + content
def seq(*parts): return tlv(0x30, b''.join(parts))
def integer(v): return tlv(0x02, v.to_bytes(max(1, (v.bit_length() + 8) // 8), 'big'))
def octets(b): return tlv(0x04, b)
def oid(text):
    arcs = [int(a) for a in text.split('.')]
    body = bytes([40 * arcs[0] + arcs[1]])
    for a in arcs[2:]:
        chunk = [a & 0x7f]
        while a > 0x7f:
            a >>= 7
            chunk.insert(0, 0x80 | (a & 0x7f))
        body += bytes(chunk)
    return tlv(0x06, body)
def parse(der, at=0):  # (tag, content start, end)
    tag, n = der[at], der[at + 1]
    at += 2
    if n & 0x80:
        k = n & 0x7f
        n = int.from_bytes(der[at:at + k], 'big')
        at += k
    return tag, at, at + n
def children(der, start, end):
    out = []
    while start < end:
        tag, s, e = parse(der, start)
        out.append((tag, s, e))
        start = e
    return out

DATA, PBES2, SCRYPT, AES = '1.2.840.113549.1.7.1', '1.2.840.113549.1.5.13', '1.3.6.1.4.1.11591.4.11', '2.16.840.1.101.3.4.1.42'
def scrypt_pbes2(salt, n, r, p, iv):
    return seq(oid(PBES2), seq(seq(oid(SCRYPT), seq(octets(salt), integer(n), integer(r), integer(p))), seq(oid(AES), octets(iv))))

key, cert, out, what, n, r, p = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], *map(int, sys.argv[5:8])
key = open(key, 'rb').read()
cert = open(cert, 'rb').read()
# The key's encryption as openssl made it: its salt, IV and encrypted bytes, its N, r and p replaced.
_, s, e = parse(key)
(_, as_, ae), (_, es, ee) = children(key, s, e)
_, ps, pe = children(key, as_, ae)[1]
(_, ks, ke), (_, cs, ce) = children(key, ps, pe)
_, ss, se = children(key, ks, ke)[1]
salt_tlv = children(key, ss, se)[0]
salt = key[salt_tlv[1]:salt_tlv[2]]
iv_tlv = children(key, cs, ce)[1]
iv = key[iv_tlv[1]:iv_tlv[2]]
encrypted = key[es:ee]
if what == 'key':
    key = seq(scrypt_pbes2(salt, n, r, p, iv), octets(encrypted))
cert_bag = seq(oid('1.2.840.113549.1.12.10.1.3'), tlv(0xA0, seq(oid('1.2.840.113549.1.9.22.1'), tlv(0xA0, octets(cert)))))
key_bag = seq(oid('1.2.840.113549.1.12.10.1.2'), tlv(0xA0, key))
def data_content(bags): return seq(oid(DATA), tlv(0xA0, octets(seq(*bags))))
if what == 'certificates':
    certs = seq(oid('1.2.840.113549.1.7.6'), tlv(0xA0, seq(integer(0), seq(oid(DATA), scrypt_pbes2(salt, n, r, p, iv), tlv(0x80, os.urandom(64))))))
else:
    certs = data_content([cert_bag])
auth_safe = seq(certs, data_content([key_bag]))

def p12_kdf(password, salt, ident, iterations, size):
    u, v = 32, 64
    fill = lambda b: (b * ((v * ((len(b) + v - 1) // v)) // len(b) + 1))[:v * ((len(b) + v - 1) // v)] if b else b''
    i = bytearray(fill(salt) + fill(password))
    out = b''
    while len(out) < size:
        a = hashlib.sha256(bytes([ident]) * v + bytes(i)).digest()
        for _ in range(iterations - 1):
            a = hashlib.sha256(a).digest()
        b = int.from_bytes((a * (v // u + 1))[:v], 'big')
        for j in range(0, len(i), v):
            block = (int.from_bytes(i[j:j + v], 'big') + b + 1) % (1 << (8 * v))
            i[j:j + v] = block.to_bytes(v, 'big')
        out += a
    return out[:size]
mac_salt, iterations = os.urandom(8), 2048
mac_key = p12_kdf('test'.encode('utf-16-be') + b'\0\0', mac_salt, 3, iterations, 32)
mac = hmac.new(mac_key, auth_safe, hashlib.sha256).digest()
mac_data = seq(seq(seq(oid('2.16.840.1.101.3.4.2.1'), b'\x05\x00'), octets(mac)), octets(mac_salt), integer(iterations))
open(out, 'wb').write(seq(integer(3), seq(oid(DATA), tlv(0xA0, octets(auth_safe))), mac_data))
)";
    const std::string script = FDir.Write("scrypt_p12.py", kScript), key = RsaKeyFixture("rsa1024"),
                      cert = FDir.File(name + ".der"), encrypted = FDir.File(name + ".key.der"),
                      p12 = FDir.File(name + ".p12");
    EXPECT_EQ(ShellStatus("openssl req -x509 -new -key " + key + " -subj '/CN=" + name + "' -days 30 -outform DER -out " +
                          cert + " 2>/dev/null && openssl pkcs8 -topk8 -in " + key + " -scrypt -scrypt_N " +
                          (made ? n : "1024") + " -scrypt_r " + (made ? r : "1") + " -scrypt_p " + (made ? p : "1") +
                          " -passout pass:test -outform DER -out " + encrypted + " && /usr/bin/python3 " + script + " " +
                          encrypted + " " + cert + " " + p12 + " " + what + " " + n + " " + r + " " + p),
              0);
    return p12;
  }

  // A .p12 whose MAC is made over GOST R 34.11-2012 (256 bits) by openssl's GOST engine, which
  // verifies it with the password "test"; libcrypto alone has no such digest.
  std::string MakeGostMacPfx(const std::string& cn) {
    const std::string key = RsaKeyFixture("rsa1024"), cert = FDir.File(cn + ".crt"), p12 = FDir.File(cn + ".p12");
    EXPECT_EQ(ShellStatus("openssl req -x509 -new -key " + key + " -subj '/CN=" + cn + "' -days 30 -out " + cert +
                          " 2>/dev/null && openssl pkcs12 -export -engine gost -macalg md_gost12_256 -inkey " + key +
                          " -in " + cert + " -passout pass:test -out " + p12 + " 2>/dev/null"),
              0);
    EXPECT_EQ(ShellStatus("openssl pkcs12 -engine gost -in " + p12 + " -passin pass:test -noout 2>/dev/null"), 0);
    return p12;
  }
};

// DER by hand, for files no exporter would make: a tag and its content.
ByteArray Der(uint8_t tag, const ByteArray& content) {
  ByteArray out{tag};
  if (content.size() < 128) {
    out.push_back(static_cast<uint8_t>(content.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(content.size() >> 8));
    out.push_back(static_cast<uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
ByteArray Cat(std::initializer_list<ByteArray> parts) {
  ByteArray out;
  for (const ByteArray& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A PKCS#12 file (version 3) whose authenticated safe holds the given content infos, with a MAC
// over SHA-1 that asks for `macIterations` when that is not empty (its value is never right:
// nothing may get as far as computing it).
ByteArray HandMadePfx(const ByteArray& contentInfos, const ByteArray& macIterations) {
  const ByteArray data = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
  const ByteArray sha1 = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A};
  ByteArray pfx = Cat({{0x02, 0x01, 0x03}, Der(0x30, Cat({data, Der(0xA0, Der(0x04, Der(0x30, contentInfos)))}))});
  if (!macIterations.empty())
    pfx = Cat({pfx, Der(0x30, Cat({Der(0x30, Cat({Der(0x30, Cat({sha1, {0x05, 0x00}})), Der(0x04, ByteArray(20, 0))})),
                                   Der(0x04, ByteArray(8, 1)), macIterations}))});
  return Der(0x30, pfx);
}

// An encrypted content info whose password-based encryption is `algorithm` (an OID's DER) with a
// salt and `iterations`; `bytes` false leaves out the encrypted bytes, which the syntax allows.
ByteArray EncryptedContent(const ByteArray& algorithm, const ByteArray& iterations, bool bytes = true) {
  const ByteArray data = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
  const ByteArray encryptedData = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x06};
  ByteArray pbe = Der(0x30, Cat({algorithm, Der(0x30, Cat({Der(0x04, ByteArray(8, 2)), iterations}))}));
  ByteArray content = Der(0x30, Cat({data, pbe, bytes ? Der(0x80, ByteArray(16, 3)) : ByteArray{}}));
  return Der(0x30, Cat({encryptedData, Der(0xA0, Der(0x30, Cat({{0x02, 0x01, 0x00}, content})))}));
}

TEST_F(ImportTool, SaysWhatHappened) {
  std::string twoKeys = std::string(SELVARO_FIXTURES_DIR) + "/wincrypt/two-keys.p12";
  std::string whole = MakePfx("rsa2048", "Whole");
  ByteArray wholeBytes = ReadFileBytes(whole);
  std::string cut = FDir.Write("cut.p12", ByteArray(wholeBytes.begin(), wholeBytes.begin() + 100));
  std::string junk = FDir.Write("junk.p12", "certificate, honest");
  std::string noMac = MakePfx("rsa2048", "NoMac", "-nomac");
  std::string certOnly = MakePfx("rsa1024", "CertOnly", "-nokeys");
  std::string folder = (FDir.Path() / "folder.p12").string();
  fs::create_directory(folder);
  std::string empty = FDir.Write("empty.p12", "");
  std::string ec = MakeEcPfx("p256");
  // As older systems and card vendors export: certificates under RC2-40, the key under 3DES.
  std::string legacy = MakePfx("rsa2048", "Legacy", "-legacy");
  const ByteArray most = {0x02, 0x04, 0x7F, 0xFF, 0xFF, 0xFF};  // 2^31 - 1
  const ByteArray rc2 = {0x06, 0x0A, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x06};
  std::string macIterations = FDir.Write("mac-iterations.p12", HandMadePfx({}, most));
  std::string pbeIterations = FDir.Write("pbe-iterations.p12", HandMadePfx(EncryptedContent(rc2, most), {}));
  const ByteArray minusFive = {0x02, 0x01, 0xFB};
  std::string macNegative = FDir.Write("mac-negative.p12", HandMadePfx({}, minusFive));
  std::string pbeNegative = FDir.Write("pbe-negative.p12", HandMadePfx(EncryptedContent(rc2, minusFive), {}));
  std::string macNone = FDir.Write("mac-none.p12", HandMadePfx({}, {0x02, 0x01, 0x00}));
  std::string pbeNone = FDir.Write("pbe-none.p12", HandMadePfx(EncryptedContent(rc2, {0x02, 0x01, 0x00}), {}));
  // 2^64 and -2^71: beyond 64 bits either way.
  std::string macHuge = FDir.Write("mac-huge.p12", HandMadePfx({}, {0x02, 0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
  std::string macHugeNegative =
      FDir.Write("mac-huge-negative.p12", HandMadePfx({}, {0x02, 0x09, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}));
  std::string damagedKey = MakeDamagedKeyPfx("Damaged");
  std::string gostMac = MakeGostMacPfx("GostMac");
  std::string oddParameters = MakeOddParametersPfx("OddParameters");
  std::string noBytes = FDir.Write("no-bytes.p12", HandMadePfx(EncryptedContent(rc2, {0x02, 0x01, 0x01}, false), {}));
  // PBKDF2 where the encryption belongs: libcrypto knows it, as a derivation with no cipher.
  const ByteArray pbkdf2 = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C};
  std::string noCipher = FDir.Write("no-cipher.p12", HandMadePfx(EncryptedContent(pbkdf2, {0x02, 0x01, 0x01}), {}));
  // scrypt at the cost an exporter asks for, and at costs no import pays: p = 200000 derives for
  // most of an hour, N = 2^20 with r = 8 needs a GiB, beyond libcrypto's limit.
  std::string scrypt = MakeScryptPfx("Scrypt", "key", "16384", "8", "1", true);
  std::string scryptKey = MakeScryptPfx("ScryptKey", "key", "16384", "1", "200000");
  std::string scryptCerts = MakeScryptPfx("ScryptCerts", "certificates", "16384", "1", "200000");
  std::string scryptMemory = MakeScryptPfx("ScryptMemory", "key", "1048576", "8", "1");
  std::string unknownCipher =
      FDir.Write("unknown.p12", HandMadePfx(EncryptedContent({0x06, 0x03, 0x2A, 0x03, 0x04}, {0x02, 0x01, 0x01}), {}));
  // /dev/zero is never read: under a limit of 256 MiB of address space reading it would fail.
  // (The address and thread sanitizers reserve more than that for themselves: without them only.)
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::string limit;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  const std::string limit;
#else
  const std::string limit = "ulimit -v 262144; ";
#endif
#else
  const std::string limit = "ulimit -v 262144; ";
#endif
  struct Case {
    const char* what;
    std::string file, password;
    int status;
    std::vector<std::string> said;
    int inMy, inCa;
    std::string shell = "";  // put before the command
  } cases[] = {
      {"a folder", folder, "test", 1, {"folder.p12 is a folder, not a PKCS#12 file; nothing imported"}, 0, 0},
      {"a device that never ends",
       "/dev/zero",
       "test",
       1,
       {"/dev/zero is a device, FIFO or socket, not a PKCS#12 file; nothing imported"},
       0,
       0,
       limit},
      {"an empty file", empty, "test", 1, {"empty.p12 is empty; nothing imported"}, 0, 0},
      {"an EC key, asked for no provider",
       ec,
       "test",
       0,
       {"imported \"p256\" with its 256-bit EC private key into MY (key storage provider)"},
       1,
       0},
      {"not DER at all", junk, "test", 1, {"junk.p12 is not a PKCS#12 file; nothing imported"}, 0, 0},
      {"a file cut short", cut, "test", 1, {"cut.p12 is not a PKCS#12 file; nothing imported"}, 0, 0},
      {"the wrong password", whole, "tset", 1, {"wrong password; nothing imported"}, 0, 0},
      {"no MAC, the right password",
       noMac,
       "test",
       0,
       {"NoMac.p12 has no MAC: its integrity cannot be checked",
        "imported \"NoMac\" with its 2048-bit RSA private key into MY (cryptographic service provider)"},
       1,
       0},
      {"no MAC, the wrong password",
       noMac,
       "tset",
       1,
       {"NoMac.p12 has no MAC", "wrong password; nothing imported"},
       0,
       0},
      {"a certificate without its key", certOnly, "test", 1, {"holds no certificate with its private key; nothing imported"}, 0, 0},
      {"an older export (RC2-40 certificates, 3DES key)",
       legacy,
       "test",
       0,
       {"imported \"Legacy\" with its 2048-bit RSA private key into MY (cryptographic service provider)"},
       1,
       0},
      // Refused before any derivation: timeout bounds the import that would run for most of an hour.
      {"a MAC asking for 2^31 - 1 iterations",
       macIterations,
       "test",
       1,
       {"mac-iterations.p12 asks for 2147483647 iterations of its password derivation, far more than any exporter "
        "uses (at most 10000000 are taken); refused unread, nothing imported"},
       0,
       0,
       "timeout 120 "},
      {"an encryption asking for 2^31 - 1 iterations",
       pbeIterations,
       "test",
       1,
       {"pbe-iterations.p12 asks for 2147483647 iterations"},
       0,
       0,
       "timeout 120 "},
      {"a key under scrypt with N=16384, r=8, p=1",
       scrypt,
       "test",
       0,
       {"imported \"Scrypt\" with its 1024-bit RSA private key into MY"},
       1,
       0},
      {"a key under scrypt with p=200000",
       scryptKey,
       "test",
       1,
       {"ScryptKey.p12 asks for scrypt with N=16384, r=1, p=200000 for its password derivation, far more work than any "
        "exporter asks for (at most 10000000 for N times r times p are taken); refused unread, nothing imported"},
       0,
       0,
       "timeout 120 "},
      {"certificates under scrypt with p=200000",
       scryptCerts,
       "test",
       1,
       {"ScryptCerts.p12 asks for scrypt with N=16384, r=1, p=200000 for its password derivation, far more work"},
       0,
       0,
       "timeout 120 "},
      {"a key under scrypt needing more memory than libcrypto allows",
       scryptMemory,
       "test",
       1,
       {"ScryptMemory.p12 asks for scrypt with N=1048576, r=8, p=1 for its password derivation, which needs 1025 MiB of "
        "memory, more than this system's libcrypto allows; refused unread, nothing imported"},
       0,
       0,
       "timeout 120 "},
      {"a MAC asking for -5 iterations",
       macNegative,
       "test",
       1,
       {"mac-negative.p12 asks for -5 iterations of its password derivation, which is no count of iterations; "
        "refused unread, nothing imported"},
       0,
       0},
      {"an encryption asking for -5 iterations",
       pbeNegative,
       "test",
       1,
       {"pbe-negative.p12 asks for -5 iterations of its password derivation, which is no count of iterations"},
       0,
       0},
      {"a MAC asking for no iterations",
       macNone,
       "test",
       1,
       {"mac-none.p12 asks for 0 iterations of its password derivation, which is no count of iterations; "
        "refused unread, nothing imported"},
       0,
       0},
      {"an encryption asking for no iterations",
       pbeNone,
       "test",
       1,
       {"pbe-none.p12 asks for 0 iterations of its password derivation, which is no count of iterations"},
       0,
       0},
      {"a MAC asking for 2^64 iterations",
       macHuge,
       "test",
       1,
       {"mac-huge.p12 asks for 18446744073709551616 iterations of its password derivation, far more than any "
        "exporter uses"},
       0,
       0},
      {"a MAC asking for -2^71 iterations",
       macHugeNegative,
       "test",
       1,
       {"mac-huge-negative.p12 asks for -2361183241434822606848 iterations of its password derivation, which is no "
        "count of iterations"},
       0,
       0},
      {"a private key with a wrong CRT exponent (openssl: dmp1 not congruent to d)",
       damagedKey,
       "test",
       1,
       {"the private key of \"Damaged\" in " + damagedKey +
            " is damaged: its private half does not belong to its public half",
        "Damaged.p12 holds a damaged private key; nothing imported"},
       0,
       0},
      {"a MAC over GOST R 34.11-2012, which openssl verifies with its GOST engine",
       gostMac,
       "test",
       1,
       {"GostMac.p12 is protected by a MAC over GOST R 34.11-2012 with 256 bit hash, a digest this system's "
        "libcrypto does not offer, so its password cannot be checked; nothing imported"},
       0,
       0},
      // A key stored beside it would be listed as a key of an unknown kind and sign nothing.
      {"an RSA key whose certificate gives its algorithm parameters other than NULL",
       oddParameters,
       "test",
       1,
       {"OddParameters.p12 holds no private key with a certificate the store can read it by: each RSA key's "
        "certificate gives its algorithm parameters other than NULL; nothing imported"},
       0,
       0},
      {"encrypted content without its bytes",
       noBytes,
       "test",
       1,
       {"no-bytes.p12 is damaged: its contents do not decode; nothing imported"},
       0,
       0},
      {"a key derivation where the encryption belongs",
       noCipher,
       "test",
       1,
       {"no-cipher.p12 is damaged: its contents do not decode; nothing imported"},
       0,
       0},
      {"an encryption no libcrypto knows",
       unknownCipher,
       "test",
       1,
       {"unknown.p12 is encrypted with 1.2.3.4, which this system's libcrypto does not offer; nothing imported"},
       0,
       0},
      {"two keys and a chain certificate",
       twoKeys,
       "test",
       0,
       {"imported \"Key One\" with its 1024-bit RSA private key into MY",
        "imported \"Key Two\" with its 1024-bit RSA private key into MY",
        "chain certificate \"Selvaro Chain CA\" added to CA"},
       2,
       1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshHome("home" + std::to_string(n++));
    ToolOptions options;
    options.input = c.password + "\n";
    ToolResult r = RunShell(c.shell + std::string(SELVARO_CERTSTORE) + " import " + c.file, options);
    std::string output = r.out + r.err;
    EXPECT_EQ(r.status, c.status) << output;
    for (const std::string& text : c.said) EXPECT_NE(output.find(text), std::string::npos) << output;
    EXPECT_EQ(output.find(c.password + "\n"), std::string::npos) << "the password is never echoed";
    EXPECT_EQ(CountIn(u"MY"), c.inMy);
    EXPECT_EQ(CountIn(u"CA"), c.inCa);
    EXPECT_EQ(KeyCount(), static_cast<size_t>(c.inMy));
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
  // Everything there already (in the last case's store): said per certificate, and nothing imported.
  std::string output;
  EXPECT_EQ(CertStore("import " + twoKeys, "test\n", &output), 1);
  EXPECT_NE(output.find("\"Key Two\" is already in MY with its private key; left as it was"), std::string::npos) << output;
  EXPECT_NE(output.find("chain certificate \"Selvaro Chain CA\" is already in CA"), std::string::npos) << output;
  EXPECT_NE(output.find("is in the stores already; nothing imported"), std::string::npos) << output;
}

// What is no .p12 file is refused before the password is read: strace sees no read of stdin.
TEST_F(ImportTool, InputsThatAreNoFileAreRefusedBeforeThePasswordIsRead) {
  std::string folder = (FDir.Path() / "folder.p12").string();
  fs::create_directory(folder);
  std::string empty = FDir.Write("empty.p12", "");
  std::string large = (FDir.Path() / "large.p12").string();
  fs::copy_file(MakePfx("rsa1024", "Large"), large);
  fs::resize_file(large, (1u << 20) + 1);  // a real .p12 with a tail making it just too large
  const std::string socket = (FDir.Path() / "socket.p12").string();
  ASSERT_EQ(ShellStatus("/usr/bin/python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"" + socket + "\")'"), 0);
  struct Case {
    std::string file, said;
  } cases[] = {{socket, "is a device, FIFO or socket, not a PKCS#12 file"},
               {folder, "is a folder, not a PKCS#12 file"},
               {"/dev/zero", "is a device, FIFO or socket, not a PKCS#12 file"},
               {empty, "is empty"},
               {large, "is larger than 1 MiB, too large for a PKCS#12 certificate file"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ToolOptions options;
    options.input = "test\n";
    std::string log = FDir.File("reads.log");
    ToolResult r = RunShell(Traced("-e trace=read", std::string(SELVARO_CERTSTORE) + " import " + c.file, log), options);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.file + " " + c.said + "; nothing imported"), std::string::npos) << r.err;
    const std::string reads = ReadFileText(log);
    EXPECT_NE(reads.find("read("), std::string::npos) << "strace saw the reads";
    EXPECT_EQ(reads.find("read(0,"), std::string::npos) << "the password was read";
  }
  EXPECT_EQ(KeyCount(), 0u);
}

TEST_F(ImportTool, OptionsStandBeforeOrAfterTheFile) {
  std::string output;
  ASSERT_EQ(CertStore("import --ksp " + MakePfx("rsa1024", "Before"), "test\n", &output), 0) << output;
  EXPECT_NE(output.find("(key storage provider)"), std::string::npos) << output;
  ASSERT_EQ(CertStore("import " + MakePfx("rsa1024e3", "After") + " --ksp", "test\n", &output), 0) << output;
  std::string listed = List();
  for (const char* name : {"After", "Before"})
    EXPECT_NE(listed.find(std::string(name) + "\tprivate key in Microsoft Software Key Storage Provider\n"), std::string::npos)
        << listed;
  EXPECT_EQ(CertStore("import --nonsense " + MakePfx("rsa2048", "Other"), "test\n", &output), 1);
  EXPECT_NE(output.find("usage:"), std::string::npos) << output;
  EXPECT_EQ(CertStore("list --ksp", "", &output), 1);
  EXPECT_EQ(CertStore("remove -1", "", &output), 1);
}

TEST_F(ImportTool, ImportingAgainRepairsADamagedEntryAndSaysSo) {
  std::string p12 = MakePfx("rsa2048", "Alice");
  std::string otherKey = RsaKeyFixture("rsa1024");
  const std::string csp = "Microsoft Enhanced RSA and AES Cryptographic Provider",
                    ksp = "Microsoft Software Key Storage Provider";
  struct Damage {
    const char* what;
    std::function<void()> apply;
    std::string listed;  // what list shows for the damaged entry; "{key}" the key's place
    size_t keys = 1;     // keys after the repair: one not proven Alice's stays, named
    const char* kept = "";
    const char* first = "";  // options of the first import
    std::string provider = "Microsoft Enhanced RSA and AES Cryptographic Provider";  // where the key is
  } damages[] = {
      {"the certificate file emptied", [this] { WriteFile(MyFile(".cer"), ""); },
       "0\t(unreadable certificate)\tno private key (damaged: its file does not hold the certificate filed under this "
       "thumbprint; its record names the key at {key})\n"},
      {"the key container gone", [this] { fs::remove_all(fs::path(FHome) / "keys" / "csp"); },
       "0\tAlice\tprivate key in " + csp + " (missing)\n"},
      {"the key record gone", [this] { fs::remove(MyFile(".p2")); }, "0\tAlice\tno private key\n"},
      {"another key in the container",
       [&] {
         for (const auto& c : fs::directory_iterator(fs::path(FHome) / "keys" / "csp"))
           fs::copy_file(otherKey, c.path() / "1.pem", fs::copy_options::overwrite_existing);
       },
       "0\tAlice\tno private key (its record names another certificate's key)\n", 2,
       ": it is not that certificate's key (another public key)"},
      {"the key file garbled",
       [&] {
         for (const auto& c : fs::directory_iterator(fs::path(FHome) / "keys" / "csp"))
           WriteFile(c.path() / "1.pem", "-----BEGIN PRIVATE KEY-----\ngarbled\n-----END PRIVATE KEY-----\n");
       },
       "", 2,  // what list says of a damaged key is the provider key's answer, not checked here
       ": it cannot be read as a key, so nothing proves it that certificate's"},
      // The repair keeps the key where it is, and says so, whatever this import asked for.
      {"the certificate file cut short, its key under the key storage provider, imported again without --ksp",
       [this] { fs::resize_file(MyFile(".cer"), 100); },
       "0\t(unreadable certificate)\tno private key (damaged: its file does not hold the certificate filed under this "
       "thumbprint; its record names the key at {key})\n",
       1, "", " --ksp", ksp},
  };
  int n = 0;
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    FreshHome("home" + std::to_string(n++));
    std::string output;
    ASSERT_EQ(CertStore("import " + p12 + d.first, "test\n", &output), 0) << output;
    fs::path key;  // the one key there is
    for (const char* kind : {"csp", "ksp"})
      if (fs::exists(fs::path(FHome) / "keys" / kind))
        for (const auto& item : fs::directory_iterator(fs::path(FHome) / "keys" / kind)) key = item.path();
    d.apply();
    if (!d.listed.empty()) {
      std::string listed = d.listed;
      if (size_t at = listed.find("{key}"); at != std::string::npos) listed.replace(at, 5, key.string());
      EXPECT_EQ(List(), listed);
    }
    ASSERT_EQ(CertStore("import " + p12, "test\n", &output), 0) << output;
    const std::string where = d.provider == ksp ? "key storage provider" : "cryptographic service provider";
    EXPECT_NE(output.find("repaired \"Alice\" in MY: its damaged entry was replaced, with its 2048-bit RSA private key (" +
                          where + ")\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(List(), "0\tAlice\tprivate key in " + d.provider + "\n");
    EXPECT_TRUE(FirstSignsVerifiably());
    EXPECT_EQ(KeyCount(), d.keys) << output;
    if (*d.kept != 0) {
      // Named with its place, which is the old container.
      const std::string said = "the damaged entry of \"Alice\" named a key that stays at ";
      const size_t at = output.find(said);
      ASSERT_NE(at, std::string::npos) << output;
      const size_t from = at + said.size(), to = output.find(": ", from);
      EXPECT_EQ(output.substr(from, to - from), key.string()) << output;
      EXPECT_TRUE(fs::is_directory(key)) << output;
      EXPECT_NE(output.find(d.kept, to), std::string::npos) << output;
    }
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
}

TEST_F(ImportTool, RemovingDeletesTheKeyThatNoOtherCertificateNames) {
  Import("rsa2048", "Alice", false);
  Import("rsa1024", "Bob", true);
  ASSERT_EQ(KeyCount(), 2u);
  std::string output;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(CertStore("remove 0", "", &output), 0) << output;
    EXPECT_NE(output.find("(and its private key)"), std::string::npos) << output;
  }
  EXPECT_EQ(KeyCount(), 0u);
}

// The removal table: a key stays while another entry names it, a copy of the certificate in MY or
// in another store, whole or with its certificate file damaged (too large, or a folder), and the
// key left is the certificate's (openssl). Importing again repairs a damaged copy in MY with that
// very key.
TEST_F(ImportTool, RemovingKeepsTheKeyAnyOtherEntryNamesDamagedOrNot) {
  const std::string p12 = MakePfx("rsa2048", "Carol");
  enum class Damage { None, TooLarge, Folder };
  struct Case {
    const char* what;
    const char16_t* store;  // where the copy is
    const char* folder;
    Damage damage;
  } cases[] = {
      {"a copy in ADDRESSBOOK", u"ADDRESSBOOK", "ADDRESSBOOK", Damage::None},
      {"a second copy in MY", u"MY", "MY", Damage::None},
      {"a second copy in MY, its certificate file over 1 MiB", u"MY", "MY", Damage::TooLarge},
      {"a second copy in MY, its certificate file a folder", u"MY", "MY", Damage::Folder},
      {"a copy in ADDRESSBOOK, its certificate file over 1 MiB", u"ADDRESSBOOK", "ADDRESSBOOK", Damage::TooLarge},
      {"a copy in ADDRESSBOOK, its certificate file a folder", u"ADDRESSBOOK", "ADDRESSBOOK", Damage::Folder},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshHome("home" + std::to_string(n++));
    std::string output;
    ASSERT_EQ(CertStore("import " + p12, "test\n", &output), 0) << output;
    fs::path key;
    for (const auto& item : fs::directory_iterator(fs::path(FHome) / "keys" / "csp")) key = item.path();
    {
      ProvInfo info;
      HeldCert carol = FirstInMy(info);
      ASSERT_NE(carol.get(), nullptr);
      HeldStore store(CertOpenSystemStoreW(0, c.store));
      ASSERT_TRUE(CertAddCertificateContextToStore(store, carol, CERT_STORE_ADD_ALWAYS, nullptr));
    }
    const std::string id = Plain(Fingerprint("Carol")) + (std::u16string(c.store) == u"MY" ? "-2" : "");
    const fs::path copy = fs::path(FHome) / "stores" / c.folder / (id + ".cer");
    ASSERT_TRUE(fs::is_regular_file(copy));
    if (c.damage == Damage::TooLarge) fs::resize_file(copy, (1u << 20) + 1);
    if (c.damage == Damage::Folder) {
      fs::remove(copy);
      fs::create_directory(copy);
    }
    ASSERT_EQ(CertStore("remove 0", "", &output), 0) << output;
    EXPECT_NE(output.find("removed 0\t"), std::string::npos) << output;
    EXPECT_NE(output.find("(its private key stays: another certificate uses it)"), std::string::npos) << output;
    EXPECT_EQ(KeyCount(), 1u);
    EXPECT_TRUE(HoldsKeyOf(key, "Carol")) << "the key left is Carol's";
    if (c.damage == Damage::TooLarge && std::u16string(c.store) == u"MY") {
      ASSERT_EQ(CertStore("import " + p12, "test\n", &output), 0) << output;
      EXPECT_NE(output.find("repaired \"Carol\" in MY"), std::string::npos) << output;
      EXPECT_EQ(List(), "0\tCarol\tprivate key in Microsoft Enhanced RSA and AES Cryptographic Provider\n");
      EXPECT_TRUE(FirstSignsVerifiably());
      EXPECT_EQ(KeyCount(), 1u);
    }
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
}

// A certificate file cut short, or holding another certificate: listed under the thumbprint it is
// filed under as damaged, with the key its record names; removed by that thumbprint, the key left
// where the listing said (openssl: it is Alice's); importing Alice again uses that key again.
TEST_F(ImportTool, AMisfiledCertificateIsListedAndRemovedUnderTheThumbprintItIsFiledUnder) {
  const std::string alice = MakePfx("rsa2048", "Alice");
  MakePfx("rsa1024", "Bob");
  const std::string bobDer = FDir.File("Bob.der");
  ASSERT_EQ(ShellStatus("openssl x509 -in " + FDir.File("Bob.crt") + " -outform DER -out " + bobDer), 0);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    const char* subject;
  } cases[] = {
      {"cut to 100 bytes", [](const fs::path& cer) { fs::resize_file(cer, 100); }, "(unreadable certificate)"},
      {"holding Bob's certificate", [&](const fs::path& cer) { fs::copy_file(bobDer, cer, fs::copy_options::overwrite_existing); },
       "Bob"},
  };
  const std::string thumbprint = Plain(Fingerprint("Alice"));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshHome("home" + std::to_string(n++));
    std::string output;
    ASSERT_EQ(CertStore("import " + alice, "test\n", &output), 0) << output;
    fs::path key;
    for (const auto& item : fs::directory_iterator(fs::path(FHome) / "keys" / "csp")) key = item.path();
    c.damage(fs::path(FHome) / "stores" / "MY" / (thumbprint + ".cer"));
    ASSERT_EQ(CertStore("list", "", &output), 0) << output;
    EXPECT_EQ(output, "0\t" + thumbprint + "\t" + c.subject +
                          "\tno private key (damaged: its file does not hold the certificate filed under this "
                          "thumbprint; its record names the key at " +
                          key.string() + ")\n");
    ASSERT_EQ(CertStore("remove " + thumbprint, "", &output), 0) << output;
    EXPECT_NE(output.find("removed 0\t" + thumbprint + "\t" + c.subject), std::string::npos) << output;
    EXPECT_NE(output.find("(the key its record names stays at " + key.string() +
                          ": its file does not hold the certificate the record was filed with)"),
              std::string::npos)
        << output;
    EXPECT_EQ(List(), "");
    EXPECT_EQ(KeyCount(), 1u);
    EXPECT_TRUE(HoldsKeyOf(key, "Alice"));
    ASSERT_EQ(CertStore("import " + alice, "test\n", &output), 0) << output;
    EXPECT_EQ(List(), "0\tAlice\tprivate key in Microsoft Enhanced RSA and AES Cryptographic Provider\n");
    EXPECT_EQ(KeyCount(), 1u) << "the key left is used again";
    EXPECT_TRUE(FirstSignsVerifiably());
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
}

// An import reads each file of the store folder at most once, whatever the file brings: keys and
// certificates are looked up in what was read, never read again for each certificate of the file
// (strace counts the opens). Three imports: A (20 keys, 100 chain certificates) into an empty
// store, B (20 other keys, the same chain) beside it, and A again, which proves each of its keys
// once and adds nothing.
TEST_F(ImportTool, AnImportReadsEachFileOfTheStoreOnce) {
  static const char kMake[] = R"(
import sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID
import datetime
out, prefix, pairs, chain = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
def der(tag, content):
    n = len(content)
    head = bytes([tag, n]) if n < 0x80 else bytes([tag, 0x80 | ((n.bit_length() + 7) // 8)]) + n.to_bytes((n.bit_length() + 7) // 8, 'big')
    return head + content
def oid(hex): return der(0x06, bytes.fromhex(hex))
now = datetime.datetime(2025, 1, 1)
ca = ec.derive_private_key(7, ec.SECP256R1())
def cert(cn, public, serial):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    return (x509.CertificateBuilder().subject_name(name).issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'Chain CA')]))
            .public_key(public).serial_number(serial).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=3650))
            .sign(ca, hashes.SHA256()).public_bytes(serialization.Encoding.DER))
def cert_bag(d): return der(0x30, oid('2a864886f70d010c0a0103') + der(0xA0, der(0x30, oid('2a864886f70d01091601') + der(0xA0, der(0x04, d)))))
bags = b''
for i in range(pairs):
    key = rsa.generate_private_key(65537, 1024)
    p8 = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
    bags += der(0x30, oid('2a864886f70d010c0a0101') + der(0xA0, p8))
    bags += cert_bag(cert('%s %d' % (prefix, i), key.public_key(), 1000 + i))
for i in range(chain):
    bags += cert_bag(cert('Chain %d' % i, ec.derive_private_key(100 + i, ec.SECP256R1()).public_key(), 5000 + i))
data = oid('2a864886f70d010701')
safe = der(0x30, der(0x30, data + der(0xA0, der(0x04, der(0x30, bags)))))
open(out, 'wb').write(der(0x30, der(0x02, b'\x03') + der(0x30, data + der(0xA0, der(0x04, safe)))))
)";
  const std::string script = FDir.Write("make.py", kMake);
  const std::string a = FDir.File("a.p12"), b = FDir.File("b.p12");
  ASSERT_EQ(ShellStatus("/usr/bin/python3 " + script + " " + a + " A 20 100"), 0);
  ASSERT_EQ(ShellStatus("/usr/bin/python3 " + script + " " + b + " B 20 100"), 0);
  // The store's files each import opened for reading (not its folders, not what it writes), and
  // how often.
  auto readsOf = [&](const std::string& file, std::string& output, int status) {
    const std::string log = FDir.File("opens.log");
    ToolOptions options;
    options.input = "test\n";
    ToolResult r = RunShell(Traced("-e trace=open,openat", std::string(SELVARO_CERTSTORE) + " import " + file, log), options);
    output = r.out + r.err;
    EXPECT_EQ(r.status, status) << output;
    std::map<std::string, int> reads;
    std::istringstream lines(ReadFileText(log));
    for (std::string line; std::getline(lines, line);) {
      const size_t from = line.find("\"" + FHome + "/"), to = from == std::string::npos ? from : line.find('"', from + 1);
      if (to == std::string::npos || line.find("O_CREAT") != std::string::npos ||
          line.find("O_DIRECTORY") != std::string::npos || line.find("O_WRONLY") != std::string::npos)
        continue;
      ++reads[line.substr(from + 1, to - from - 1)];
    }
    return reads;
  };
  // How many files were read more than once, and the one read most often.
  auto readTwice = [](const std::map<std::string, int>& reads) {
    int twice = 0;
    auto most = reads.begin();
    for (auto it = reads.begin(); it != reads.end(); ++it) {
      if (it->second > 1) ++twice;
      if (it->second > most->second) most = it;
    }
    return twice == 0 ? std::string()
                      : std::to_string(twice) + " files, " + most->first + " " + std::to_string(most->second) + " times";
  };
  auto keyReads = [](const std::map<std::string, int>& reads) {
    return std::count_if(reads.begin(), reads.end(), [](const auto& r) { return r.first.find("/keys/") != std::string::npos; });
  };
  std::string output;
  auto reads = readsOf(a, output, 0);
  EXPECT_EQ(readTwice(reads), "");
  EXPECT_EQ(CountIn(u"MY"), 20);
  EXPECT_EQ(CountIn(u"CA"), 100);
  reads = readsOf(b, output, 0);
  EXPECT_EQ(readTwice(reads), "");
  EXPECT_EQ(keyReads(reads), 0) << "every key there is named: none is read";
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1 + 20 + 100) << output;  // the missing MAC, and each
  reads = readsOf(a, output, 1);
  EXPECT_EQ(readTwice(reads), "");
  EXPECT_EQ(keyReads(reads), 20) << "each of A's keys proven once";
  EXPECT_NE(output.find("is in the stores already; nothing imported"), std::string::npos) << output;
  EXPECT_EQ(CountIn(u"MY"), 40);
  EXPECT_EQ(KeyCount(), 40u);
}

// What a user placed in a container (a folder under the name of a file the store writes, a note)
// is not the store's: a removal of the certificate deletes the key files and leaves those, with
// the container that holds them, and so does CRYPT_DELETEKEYSET.
TEST_F(ImportTool, ARemovalDeletesOnlyWhatTheStoreWroteInAContainer) {
  Import("rsa2048", "Alice", false);
  ProvInfo info;
  ASSERT_NE(FirstInMy(info).get(), nullptr);
  const fs::path container = fs::path(FHome) / "keys" / "csp" / ToLowerHex(BytesOf(ToUTF8(info.container)));
  ASSERT_TRUE(fs::exists(container / "1.pem"));
  ASSERT_TRUE(fs::create_directory(container / "1.exportable"));
  WriteFile(container / "1.exportable" / "notes.txt", "the user's own");
  std::string output;
  ASSERT_EQ(CertStore("remove 0", "", &output), 0) << output;
  EXPECT_NE(output.find("(and its private key)"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(container / "1.pem"));
  EXPECT_EQ(ReadFileText(container / "1.exportable" / "notes.txt"), "the user's own");

  // Imported again into a new container, which CRYPT_DELETEKEYSET deletes.
  ASSERT_EQ(CertStore("import " + FDir.File("Alice.p12"), "test\n", &output), 0) << output;
  ASSERT_NE(FirstInMy(info).get(), nullptr);
  const fs::path made = fs::path(FHome) / "keys" / "csp" / ToLowerHex(BytesOf(ToUTF8(info.container)));
  ASSERT_TRUE(fs::exists(made / "1.pem"));
  ASSERT_TRUE(fs::create_directory(made / "2.exportable"));
  WriteFile(made / "2.exportable" / "notes.txt", "the user's own");
  HCRYPTPROV none = 0;
  ASSERT_TRUE(CryptAcquireContextW(&none, info.container.c_str(), info.provider.c_str(), info.type, CRYPT_DELETEKEYSET))
      << std::hex << GetLastError();
  EXPECT_FALSE(fs::exists(made / "1.pem"));
  EXPECT_EQ(ReadFileText(made / "2.exportable" / "notes.txt"), "the user's own");
}

// What the file system refuses is named with the file and the file system's reason, never a bare
// code: a full disk and a read-only file system (a small tmpfs mounted in a namespace of the test's
// own, where unshare is allowed), and a folder where a removal's mark belongs.
TEST_F(ImportTool, WhatTheFileSystemRefusesIsNamedWithTheFileAndWhy) {
  const std::string alice = MakePfx("rsa2048", "Alice"), bob = MakePfx("rsa1024", "Bob");
  const std::string certstore = SELVARO_CERTSTORE;
  auto noBareCode = [](const std::string& said) { return said.find("(0x") == std::string::npos; };
  {
    SCOPED_TRACE("a folder where the removal's mark belongs");
    std::string output;
    ASSERT_EQ(CertStore("import " + alice, "test\n", &output), 0) << output;
    const fs::path cer = MyFile(".cer");
    const fs::path mark = cer.parent_path() / (cer.stem().string() + ".pending");
    ASSERT_TRUE(fs::create_directory(mark));
    EXPECT_EQ(CertStore("remove 0", "", &output), 2) << output;
    EXPECT_NE(output.find(mark.string() + " could not be written: Is a directory"), std::string::npos) << output;
    EXPECT_TRUE(noBareCode(output)) << output;
    fs::remove(mark);
    EXPECT_EQ(List(), "0\tAlice\tprivate key in Microsoft Enhanced RSA and AES Cryptographic Provider\n");
    EXPECT_EQ(KeyCount(), 1u);
  }
  if (ShellStatus("unshare -rm true 2>/dev/null") != 0) {
    std::printf("skipped the full disk and the read-only file system: unshare -rm is not allowed here\n");
    return;
  }
  // Runs `steps` in a namespace where the store folder is a tmpfs of 512 KiB, the first step an
  // import of Alice; the status of the last step follows "status=".
  auto inTmpfs = [&](const std::string& name, const std::string& steps, std::string& home) {
    home = FDir.File(name);
    EXPECT_TRUE(fs::create_directory(home));
    const std::string script = "mount -t tmpfs -o size=512k,mode=0700 tmpfs " + home + " || exit 97\n" +
                               "export SELVARO_WINCRYPT_HOME=" + home + "\n" + "printf 'test\\n' | " + certstore +
                               " import " + alice + " >/dev/null || exit 98\n" + steps + "\necho status=$?\n";
    const std::string file = FDir.Write(name + ".sh", script);
    return RunShell("unshare -rm sh " + file);
  };
  {
    SCOPED_TRACE("a full disk");
    std::string home;
    const ToolResult r = inTmpfs("full", "dd if=/dev/zero of=$SELVARO_WINCRYPT_HOME/filler bs=4k 2>/dev/null\n"
                                          "printf 'test\\n' | " + certstore + " import " + bob, home);
    EXPECT_NE(r.out.find("status=2"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("import failed: " + home + "/"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" could not be written: No space left on device"), std::string::npos) << r.err;
    EXPECT_TRUE(noBareCode(r.err)) << r.err;
  }
  for (const std::string& command : {std::string("remove 0"), "import " + bob}) {
    SCOPED_TRACE("a read-only file system: " + command);
    std::string home;
    const ToolResult r = inTmpfs("readonly" + std::to_string(command.size()),
                                 "mount -o remount,ro $SELVARO_WINCRYPT_HOME || exit 99\nprintf 'test\\n' | " + certstore +
                                     " " + command,
                                 home);
    EXPECT_NE(r.out.find("status=2"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find(home + "/stores/MY/"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" could not be written: Read-only file system"), std::string::npos) << r.err;
    EXPECT_TRUE(noBareCode(r.err)) << r.err;
  }
}

// The folder refuses to let the certificate go (EACCES from every unlink, as a read-only folder
// answers): the failure is reported naming the file and why, and the certificate and its key are
// still there.
TEST_F(ImportTool, ARemovalTheFolderRefusesIsReportedAndChangesNothing) {
  Import("rsa2048", "Alice", false);
  ToolOptions options;
  ToolResult r = RunShell(Traced("-e trace=unlink,unlinkat -e inject=unlink,unlinkat:error=EACCES",
                                 std::string(SELVARO_CERTSTORE) + " remove 0"),
                          options);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("0 not removed: " + MyFile(".cer").string() + " could not be removed: Permission denied; nothing "
                       "removed"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("removed"), std::string::npos) << r.out;
  EXPECT_EQ(List(), "0\tAlice\tprivate key in Microsoft Enhanced RSA and AES Cryptographic Provider\n");
  EXPECT_EQ(KeyCount(), 1u);
}

// Two removals of one certificate at once, the second held up (strace) between its listing and its
// removal: the first removes it, the second says it is gone rather than describing it.
TEST_F(ImportTool, TheLoserOfTwoRemovalsSaysTheCertificateIsGone) {
  Import("rsa2048", "Alice", false);
  ToolOptions options;
  const std::string held =
      Traced("-e trace=flock -e inject=flock:delay_enter=4000000:when=2", std::string(SELVARO_CERTSTORE) + " remove 0");
  const std::string out = FDir.File("held.out");
  ToolResult r = RunShell("(" + held + " > " + out + " 2>&1; echo $? >> " + out + ") & sleep 1; " +
                              std::string(SELVARO_CERTSTORE) + " remove 0; wait",
                          options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("removed 0\t"), std::string::npos) << r.out << r.err;
  const std::string loser = ReadFileText(out);
  EXPECT_NE(loser.find("0 is no longer in MY: another command removed it meanwhile; nothing done\n1\n"),
            std::string::npos)
      << loser;
  EXPECT_EQ(loser.find("removed 0\t"), std::string::npos) << loser;
  EXPECT_EQ(KeyCount(), 0u);
}

// A removal stopped (strace) between its description of the certificate and the removal itself,
// while an import puts back the key that the description found missing: the line it prints is the
// removal's own finding, the key deleted, with no "missing" beside it.
TEST_F(ImportTool, ARemovalSaysWhatItFoundNotWhatItReadBefore) {
  const std::string p12 = MakePfx("rsa2048", "Alice");
  std::string output;
  ASSERT_EQ(CertStore("import " + p12, "test\n", &output), 0) << output;
  for (const auto& item : fs::directory_iterator(fs::path(FHome) / "keys" / "csp")) fs::remove_all(item.path());
  ASSERT_EQ(List(), "0\tAlice\tprivate key in Microsoft Enhanced RSA and AES Cryptographic Provider (missing)\n");
  const std::string log = FDir.File("held.log"), out = FDir.File("held.out");
  // Its third flock is the removal's own (the first opens MY, the second looks for the key): it
  // fails with EINTR, which the lock retries, and the command stops there until it is continued.
  const std::string held = Traced("-e trace=flock -e inject=flock:error=EINTR:signal=SIGSTOP:when=3",
                                  std::string(SELVARO_CERTSTORE) + " remove 0", log);
  // Each wait gives up after 30 seconds, so that nothing hangs when the command never stops.
  const std::string stopped = "grep 'stopped by SIGSTOP' " + log + " 2>/dev/null";
  ToolResult r = RunShell("(" + held + " > " + out + " 2>&1; echo $? >> " + out + ") & held=$!; i=0; until " + stopped +
                          " >/dev/null || [ $i -gt 1500 ]; do i=$((i+1)); sleep 0.02; done; echo test | " +
                          SELVARO_CERTSTORE + " import " + p12 + "; i=0; while kill -0 $held 2>/dev/null && [ $i -lt 1500 ]; " +
                          "do i=$((i+1)); kill -CONT $(" + stopped + " | cut -d' ' -f1) 2>/dev/null; sleep 0.02; done");
  EXPECT_NE(r.out.find("repaired \"Alice\" in MY"), std::string::npos) << r.out << r.err;
  const std::string removal = ReadFileText(out);
  EXPECT_NE(removal.find("\tAlice\tprivate key in Microsoft Enhanced RSA and AES Cryptographic Provider (and its "
                         "private key)\n0\n"),
            std::string::npos)
      << removal;
  EXPECT_EQ(removal.find("(missing)"), std::string::npos) << removal;
  EXPECT_EQ(List(), "");
  EXPECT_EQ(KeyCount(), 0u);
}

// A FIFO, a folder and a dangling symlink named as store files: listing skips them instead of
// waiting on the FIFO. timeout bounds a listing that would wait for ever.
TEST_F(ImportTool, SpecialFilesInTheStoreFolderAreSkipped) {
  Import("rsa2048", "Alice", false);
  fs::path my = fs::path(FHome) / "stores" / "MY";
  std::string id = MyFile(".cer").stem().string();
  ASSERT_EQ(mkfifo((my / (id + ".p3")).c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((my / (std::string(40, '0') + ".cer")).c_str(), 0600), 0);
  fs::create_directory(my / (id + ".p4"));
  fs::create_symlink("/nonexistent", my / (std::string(40, '1') + ".cer"));
  ToolResult list = RunShell("timeout 30 " + std::string(SELVARO_CERTSTORE) + " list");
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(WithoutThumbprints(list.out), "0\tAlice\tprivate key in Microsoft Enhanced RSA and AES Cryptographic Provider\n");
  ToolResult probe = RunShell("timeout 30 " + std::string(SELVARO_PROBE) + " store list");
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_TRUE(probe.out.starts_with("0\tAlice\tyes\t")) << probe.out;
}

// Files beside a record whose names only begin like one (a backup, a suffix, a leading zero)
// are not records, even when the record itself is missing.
TEST_F(ImportTool, OnlyExactRecordNamesCount) {
  Import("rsa2048", "Alice", false);
  fs::path record = MyFile(".p2");
  std::string id = record.stem().string();
  // A record naming another provider: type 1, no flags, key kind 1, container "x".
  ByteArray stray = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 'x', 14, 0, 0, 0};
  for (char c : std::string("Stray Provider")) stray.push_back(static_cast<uint8_t>(c));
  for (const char* name : {".p2.orig", ".p2x", ".p02", ".p2 "}) WriteFile(record.parent_path() / (id + name), stray);
  EXPECT_EQ(List(), "0\tAlice\tprivate key in Microsoft Enhanced RSA and AES Cryptographic Provider\n");
  fs::remove(record);
  EXPECT_EQ(List(), "0\tAlice\tno private key\n");
}

// list shows each certificate's SHA-1 thumbprint (openssl's fingerprint), which remove and the
// probe's --cert take as well as a position: a certificate added meanwhile cannot turn a removal
// or a signature onto another one.
TEST_F(ImportTool, RemoveAndSignTakeTheThumbprintListShows) {
  Import("rsa2048", "Alice", false);
  Import("rsa1024", "Bob", false);
  std::string listing;
  ASSERT_EQ(CertStore("list", "", &listing), 0);
  const std::string alice = Plain(Fingerprint("Alice")), bob = Plain(Fingerprint("Bob"));
  EXPECT_NE(listing.find("\t" + alice + "\tAlice\t"), std::string::npos) << listing;
  EXPECT_NE(listing.find("\t" + bob + "\tBob\t"), std::string::npos) << listing;

  // Bob's signature, asked for by his thumbprint, verifies with his certificate.
  std::string message = FDir.Write("message.txt", "by thumbprint"), sig = FDir.File("message.sig");
  ASSERT_EQ(ShellStatus(std::string(SELVARO_PROBE) + " store sign --cert " + bob + " " + message + " > " + sig), 0);
  std::string pub = FDir.File("bob.pub");
  ASSERT_EQ(ShellStatus("openssl x509 -in " + FDir.File("Bob.crt") + " -pubkey -noout -out " + pub), 0);
  EXPECT_EQ(ShellStatus("openssl dgst -sha256 -verify " + pub + " -signature " + sig + " " + message), 0);

  std::string output;
  EXPECT_EQ(CertStore("remove " + std::string(40, '0'), "", &output), 1);
  EXPECT_NE(output.find("no certificate with thumbprint 0000000000000000000000000000000000000000 in MY"),
            std::string::npos)
      << output;
  // As openssl prints it: upper case, colons.
  ASSERT_EQ(CertStore("remove " + Fingerprint("Alice"), "", &output), 0) << output;
  EXPECT_NE(output.find(alice + "\tAlice\t"), std::string::npos) << output;
  EXPECT_EQ(List(), "0\tBob\tprivate key in Microsoft Enhanced RSA and AES Cryptographic Provider\n");
  EXPECT_EQ(CertStore("remove " + bob.substr(0, 39), "", &output), 1) << "39 digits are neither position nor thumbprint";
}

// Faults are injected by a test's environment, never by a file in the user's store.
TEST_F(ImportTool, FaultsComeFromTheEnvironmentNeverFromTheStore) {
  Import("rsa2048", "Alice", false);
  WriteFile(fs::path(FHome) / "settings", "fail.CertOpenStore = 5\nfail.write = 112\nfail.unlink = 5\n");
  EXPECT_EQ(List(), "0\tAlice\tprivate key in Microsoft Enhanced RSA and AES Cryptographic Provider\n");
  std::string output;
  EXPECT_EQ(CertStore("import " + MakePfx("rsa1024", "Bob"), "test\n", &output), 0) << output;
  ToolOptions options;
  options.env = {{"SELVARO_WINCRYPT_FAULTS", "fail.CertOpenStore = 5"}};
  ToolResult r = RunShell(std::string(SELVARO_CERTSTORE) + " list", options);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot open MY (0x00000005)"), std::string::npos) << r.err;
}

// A store folder open to others is refused, and the tools say which folder and what it must be:
// the listing too when it is a key folder, whose keys it cannot then reach.
TEST_F(ImportTool, AFolderOpenToOthersIsNamed) {
  Import("rsa2048", "Alice", true);
  const fs::path my = fs::path(FHome) / "stores" / "MY";
  struct Case {
    fs::path folder;
    fs::perms mode;
    const char* said;
  } cases[] = {{FHome, fs::perms(0755), "is open to others (mode 0755)"},
               {my, fs::perms(0777), "is open to others (mode 0777)"},
               {fs::path(FHome) / "keys", fs::perms(0750), "is open to others (mode 0750)"},
               {fs::path(FHome) / "keys" / "ksp", fs::perms(0755), "is open to others (mode 0755)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    fs::permissions(c.folder, c.mode);
    std::string output;
    EXPECT_EQ(CertStore("list", "", &output), 2);
    const std::string expected = "the store folder " + c.folder.string() + " " + c.said +
                                 "; it must be a folder of your own, private to you (mode 0700)";
    EXPECT_NE(output.find(expected), std::string::npos) << output;
    EXPECT_EQ(CertStore("import --ksp " + MakePfx("rsa1024", "Bob"), "test\n", &output), 2);
    EXPECT_NE(output.find(expected), std::string::npos) << output;
    fs::permissions(c.folder, fs::perms(0700));
  }
  EXPECT_EQ(List(), "0\tAlice\tprivate key in Microsoft Software Key Storage Provider\n");
}

// A certificate file too large to be one is not listed, and the listing says which file it skipped.
TEST_F(ImportTool, ListNamesADamagedCertificateFile) {
  Import("rsa2048", "Alice", false);
  const fs::path cer = MyFile(".cer");
  fs::resize_file(cer, 2u << 20);
  ToolResult r = RunShell(std::string(SELVARO_CERTSTORE) + " list");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("skipped " + cer.string() + ": damaged, it cannot be read as a certificate"), std::string::npos)
      << r.err;
}

// A folder where a certificate file belongs: no import can write over it, so the listing says to
// remove it rather than that an import repairs it, and an import names it instead of a bare code.
// Once it is removed, importing again makes the entry whole with the one key it had.
TEST_F(ImportTool, AFolderInPlaceOfACertificateFileIsNamedUntilRemoved) {
  const std::string p12 = MakePfx("rsa2048", "Alice");
  std::string output;
  ASSERT_EQ(CertStore("import " + p12, "test\n", &output), 0) << output;
  const fs::path cer = MyFile(".cer");
  ASSERT_TRUE(fs::remove(cer));
  ASSERT_TRUE(fs::create_directory(cer));
  ToolResult r = RunShell(std::string(SELVARO_CERTSTORE) + " list");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("skipped " + cer.string() + ": damaged, it is a folder where a certificate file belongs; "
                       "remove it, then import its .p12 again"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(CertStore("import " + p12, "test\n", &output), 2);
  EXPECT_NE(output.find(cer.string() + " is a folder where a certificate file belongs, so the import cannot write the "
                        "certificate there"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("import failed (0x"), std::string::npos) << output;
  ASSERT_TRUE(fs::remove(cer));
  EXPECT_EQ(CertStore("import " + p12, "test\n", &output), 0) << output;
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(FHome) / "keys" / "csp"), fs::directory_iterator()), 1);
  EXPECT_EQ(List(), "0\tAlice\tprivate key in Microsoft Enhanced RSA and AES Cryptographic Provider\n");
  EXPECT_TRUE(FirstSignsVerifiably());
}

// Two imports whose random container names meet (the random source made to repeat its first
// GUID in every process): the second draws another name, and neither key is written over the
// other. Every certificate then signs with its own key, as openssl verifies.
TEST_F(ImportTool, ANewKeyNeverReplacesTheKeyOfAnotherCertificate) {
  const std::string alice = MakePfx("rsa2048", "Alice"), bob = MakePfx("rsa1024", "Bob");
  for (const bool ksp : {false, true}) {
    SCOPED_TRACE(ksp ? "key storage provider" : "containers");
    FreshHome(ksp ? "meet-ksp" : "meet-csp");
    ScopedFaults repeating("fail.CoCreateGuid = 0x5A17C0DE");
    std::string output;
    for (const std::string* p12 : {&alice, &bob})
      EXPECT_EQ(CertStore("import " + *p12 + (ksp ? " --ksp" : ""), "test\n", &output), 0) << output;
    EXPECT_EQ(KeyCount(), 2u);
    HeldStore my(CertOpenSystemStoreW(0, u"MY"));
    const auto certs = CertificatesIn(my);
    ASSERT_EQ(certs.size(), 2u);
    std::set<std::u16string> containers;
    for (const HeldCert& cert : certs) {
      ProvInfo info;
      ASSERT_TRUE(ReadProvInfo(cert, info));
      containers.insert(info.container);
      EXPECT_TRUE(SignsVerifiably(cert, FDir)) << "a certificate signs with another key";
    }
    EXPECT_EQ(containers.size(), 2u);
  }
}

// A copy into CA made from a context read before another process removed the certificate (and
// its key) is refused: its record would name a key that is gone.
TEST_F(ImportTool, ACopyOfACertificateRemovedSinceItWasReadIsRefused) {
  Import("rsa2048", "Alice", false);
  HeldStore my(CertOpenSystemStoreW(0, u"MY")), ca(CertOpenSystemStoreW(0, u"CA"));
  HeldCert alice(CertEnumCertificatesInStore(my, nullptr));
  ASSERT_NE(alice.get(), nullptr);
  std::string output;
  ASSERT_EQ(CertStore("remove 0", "", &output), 0) << output;
  ASSERT_NE(output.find("(and its private key)"), std::string::npos) << output;
  EXPECT_FALSE(CertAddCertificateContextToStore(ca, alice, CERT_STORE_ADD_ALWAYS, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  EXPECT_EQ(CountIn(u"CA"), 0);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// MY bind-mounted onto CA (in a namespace of the test's own, where unshare is allowed): the one
// folder seen twice is one entry, which names the key alone, so its removal deletes the key.
TEST_F(ImportTool, AStoreFolderSeenTwiceNamesItsKeyOnce) {
  if (ShellStatus("unshare -rm true 2>/dev/null") != 0) GTEST_SKIP() << "unshare -rm is not allowed here";
  Import("rsa2048", "Alice", false);
  {
    HeldStore made(CertOpenSystemStoreW(0, u"CA"));  // the folder the mount covers
    ASSERT_NE(made.get(), nullptr);
  }
  const fs::path stores = fs::path(FHome) / "stores";
  const std::string script = FDir.Write("bind.sh", "mount --bind " + (stores / "MY").string() + " " +
                                                        (stores / "CA").string() + " || exit 97\n" +
                                                        SELVARO_CERTSTORE + " remove 0\necho status=$?\n");
  const ToolResult r = RunShell("unshare -rm sh " + script);
  EXPECT_NE(r.out.find("status=0"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("(and its private key)"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(CountIn(u"MY"), 0);
  EXPECT_EQ(KeyCount(), 0u);
}

}  // namespace
}  // namespace selvaro::testing
