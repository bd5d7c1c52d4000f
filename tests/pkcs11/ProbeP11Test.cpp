// The probe's p11 commands against SoftHSM2 and openssl.
#include <gtest/gtest.h>

#include "KeysTokenSupport.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestProcess.h"

namespace selvaro {
namespace {

using namespace p11test;
using testsupport::ReadFileText;
using testsupport::ShellQuote;
using testsupport::RunShell;
using testsupport::ToolResult;

std::string Probe(const std::string& args, int* status) {
  return ShellOutput(std::string(SELVARO_PROBE) + " p11 " + args + " 2>&1", status);
}

TEST(ProbeP11, SignEqualsOpensslAndWrongPinFails) {
  TokenCopy token;
  TempDir dir;
  std::string data = (dir.Path() / "data.txt").string();
  std::ofstream(data) << "imzalanacak metin\n";
  std::string module = std::string(kSoftHsm) + " --token '" + kTokenLabel + "'";
  int status = -1;
  std::string signature = ShellOutput(std::string(SELVARO_PROBE) + " p11 sign " + module + " --pin 1234 --id 01 '" +
                                         data + "'",
                                     &status);
  ASSERT_EQ(status, 0);
  std::string expected =
      ShellOutput("openssl dgst -sha256 -sign '" + token.Work("signer.key").string() + "' '" + data + "'");
  EXPECT_EQ(signature, expected);
  EXPECT_EQ(signature.size(), 256u);

  std::string out = Probe("sign " + module + " --pin 9999 --id 01 '" + data + "'", &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("CKR_PIN_INCORRECT"), std::string::npos) << out;
  EXPECT_EQ(out.find("9999"), std::string::npos);
  // A certificate without a key cannot sign.
  Probe("sign " + module + " --pin 1234 --id 03 '" + data + "'", &status);
  EXPECT_EQ(status, 1);
}

TEST(ProbeP11, ObjectsShowPrivateKeysOnlyAfterLogin) {
  TokenCopy token;
  int status = -1;
  std::string before = Probe(std::string("objects ") + kSoftHsm + " --token '" + kTokenLabel + "'", &status);
  ASSERT_EQ(status, 0) << before;
  std::string after = Probe(std::string("objects ") + kSoftHsm + " --token '" + kTokenLabel + "' --pin 1234", &status);
  ASSERT_EQ(status, 0) << after;
  auto count = [](const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(before, "private-key\t"), 0u);
  EXPECT_EQ(count(after, "private-key\t"), 2u);
  EXPECT_EQ(count(after, "certificate\tid=01\tlabel=imzaci"), 1u);
  Probe("objects /nonexistent/module.so --token x", &status);
  EXPECT_EQ(status, 2);
}

// The counter-signature made on the token equals the one made with the same key from its file: the
// signing time is fixed and PKCS#1 v1.5 signatures are deterministic, so the files are identical.
TEST(ProbeP11, CountersignOnTheTokenEqualsTheKeyFileSignature) {
  TokenCopy token;
  TempDir dir;
  std::string in = std::string(SELVARO_FIXTURES_DIR) + "/countersign/service.xml";
  std::string onToken = (dir.Path() / "token.xml").string(), fromFile = (dir.Path() / "file.xml").string();
  const std::string time = " --time 2026-12-01T10:00:00Z ";
  ToolResult run = RunShell(std::string(SELVARO_PROBE) + " countersign --p11 " + kSoftHsm + " --token '" +
                            kTokenLabel + "' --pin 1234 --id 01" + time + in + " " + onToken + " 2>&1");
  ASSERT_EQ(run.status, 0) << run.out;
  run = RunShell(std::string(SELVARO_PROBE) + " countersign --key " + token.Work("signer.key").string() + " --cert " +
                 token.Work("signer.pem").string() + time + in + " " + fromFile + " 2>&1");
  ASSERT_EQ(run.status, 0) << run.out;
  std::string a = ReadFileText(onToken), b = ReadFileText(fromFile);
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
  // A refused PIN is an error (2) and writes nothing.
  std::string refused = (dir.Path() / "refused.xml").string();
  run = RunShell(std::string(SELVARO_PROBE) + " countersign --p11 " + kSoftHsm + " --token '" + kTokenLabel +
                 "' --pin 0000 --id 01" + time + in + " " + refused + " 2>&1");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.out.find("CKR_PIN_INCORRECT"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(refused));
}

class ProbeKeys : public ::testing::Test {
 protected:
  // The probe's p11 command on the keys token; stdin from input when given.
  ToolResult P11(const std::string& command, const std::string& rest, const std::string& input = "") {
    testsupport::ToolOptions options;
    options.input = input;
    return RunShell(std::string(SELVARO_PROBE) + " p11 " + command + " " + kSoftHsm + " --token '" + kKeysTokenLabel +
                        "' " + rest,
                    options);
  }
  std::string Work(const std::string& name) { return FToken.WorkFile(name); }
  bool OpensslVerifies(const std::string& label, const std::string& signature, const std::string& options = "") {
    ToolResult r = RunShell("openssl dgst -sha256 " + options + " -verify " + ShellQuote(Work(label + ".pub")) +
                            " -signature " + ShellQuote(FDir.Write("sig", signature)) + " " + ShellQuote(FData));
    return r.status == 0;
  }

  KeysTokenCopy FToken;
  TempDir FDir;
  std::string FData = FDir.Write("data.txt", "imzalanacak metin\n");
};

// Each mechanism writes what openssl writes for that kind of key: PKCS#1 v1.5 byte for byte, and
// PSS, ECDSA and DSA signatures openssl verifies; without --mech the key's own kind.
TEST_F(ProbeKeys, SignWritesWhatOpensslWrites) {
  const std::string expected = ShellOutput("openssl dgst -sha256 -sign " + ShellQuote(Work("rsa4096.key")) + " " +
                                           ShellQuote(FData));
  for (const char* mech : {"", "--mech rsa-pkcs", "--mech sha256-rsa-pkcs"}) {
    ToolResult r = P11("sign", "--pin 1234 --id 13 " + std::string(mech) + " " + ShellQuote(FData));
    ASSERT_EQ(r.status, 0) << mech << r.err;
    EXPECT_EQ(r.out, expected) << mech;
  }
  ToolResult pss = P11("sign", "--pin 1234 --id 12 --mech pss " + ShellQuote(FData));
  ASSERT_EQ(pss.status, 0) << pss.err;
  EXPECT_TRUE(OpensslVerifies("rsa2048", pss.out, "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32"));
  struct Case {
    const char* id;
    const char* mech;
    const char* label;
  } cases[] = {{"21", "", "ec256"}, {"22", "--mech ecdsa", "ec384"}, {"31", "", "dsa224"}, {"32", "--mech dsa", "dsa256"}};
  for (const Case& c : cases) {
    ToolResult r = P11("sign", std::string("--pin 1234 --id ") + c.id + " " + c.mech + " " + ShellQuote(FData));
    ASSERT_EQ(r.status, 0) << c.label << r.err;
    EXPECT_EQ(static_cast<uint8_t>(r.out[0]), 0x30) << c.label;  // DER
    EXPECT_TRUE(OpensslVerifies(c.label, r.out)) << c.label;
  }
  // A mechanism of another key kind, or one that does not sign, is refused.
  EXPECT_EQ(P11("sign", "--pin 1234 --id 21 --mech pss " + ShellQuote(FData)).status, 1);
  EXPECT_EQ(P11("sign", "--pin 1234 --id 12 --mech dsa " + ShellQuote(FData)).status, 1);
  EXPECT_EQ(P11("sign", "--pin 1234 --id 12 --mech oaep " + ShellQuote(FData)).status, 1);
  EXPECT_EQ(P11("sign", "--pin 1234 --id 12 --mech md5 " + ShellQuote(FData)).status, 2);
}

// The PIN comes from standard input or a descriptor as well as the command line, and a refused
// one is named by the token's answer, never repeated.
TEST_F(ProbeKeys, PinFromStandardInputOrDescriptor) {
  const std::string expected = ShellOutput("openssl dgst -sha256 -sign " + ShellQuote(Work("rsa1024.key")) + " " +
                                           ShellQuote(FData));
  ToolResult r = P11("sign", "--pin - --id 11 " + ShellQuote(FData), "1234\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  const std::string pinFile = FDir.Write("pin", "1234\n");
  r = P11("sign", "--pin-fd 3 --id 11 " + ShellQuote(FData) + " 3<" + ShellQuote(pinFile));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  r = P11("sign", "--pin - --id 11 " + ShellQuote(FData), "8642\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("CKR_PIN_INCORRECT"), std::string::npos) << r.err;
  EXPECT_EQ((r.out + r.err).find("8642"), std::string::npos);
  // The data cannot come from standard input too.
  EXPECT_EQ(P11("sign", "--pin - --id 11", "1234\n").status, 2);
}

// What openssl encrypts the token decrypts (PKCS#1 v1.5 and OAEP), and the token's verdict on
// openssl's signatures is 0 for a good one and 1 for a changed one.
TEST_F(ProbeKeys, DecryptAndVerify) {
  const std::string secret = FDir.Write("secret", "gizli anahtar 0123456789");
  for (const char* mech : {"", "--mech oaep"}) {
    const bool oaep = std::string(mech) == "--mech oaep";
    ToolResult enc = RunShell("openssl pkeyutl -encrypt -pubin -inkey " + ShellQuote(Work("rsa2048.pub")) + " -in " +
                              ShellQuote(secret) + (oaep ? " -pkeyopt rsa_padding_mode:oaep" : ""));
    ASSERT_EQ(enc.status, 0);
    ToolResult dec = P11("decrypt", std::string("--pin 1234 --id 12 ") + mech + " " + ShellQuote(FDir.Write("ct", enc.out)));
    ASSERT_EQ(dec.status, 0) << mech << dec.err;
    EXPECT_EQ(dec.out, "gizli anahtar 0123456789") << mech;
  }
  EXPECT_EQ(P11("decrypt", "--pin 1234 --id 21 " + ShellQuote(FData)).status, 1);  // an EC key decrypts nothing
  for (const char* label : {"rsa2048", "ec384", "dsa256"}) {
    const std::string id = std::string(label) == "rsa2048" ? "12" : std::string(label) == "ec384" ? "22" : "32";
    std::string signature = ShellOutput("openssl dgst -sha256 -sign " + ShellQuote(Work(std::string(label) + ".key")) +
                                        " " + ShellQuote(FData));
    const std::string good = FDir.Write("good", signature);
    EXPECT_EQ(P11("verify", "--id " + id + " --signature " + ShellQuote(good) + " " + ShellQuote(FData)).status, 0)
        << label;
    EXPECT_EQ(P11("verify", "--pin 1234 --id " + id + " --signature " + ShellQuote(good) + " " + ShellQuote(FData)).status,
              0)
        << label;
    signature[signature.size() - 2] ^= 0x10;
    EXPECT_EQ(P11("verify", "--id " + id + " --signature " + ShellQuote(FDir.Write("bad", signature)) + " " +
                                ShellQuote(FData))
                  .status,
              1)
        << label;
  }
}

// Two key pairs share CKA_ID 99: each certificate signs with its own key, and a counter-signature
// made with the certificate the probe chose equals the one made with that certificate's key file.
TEST_F(ProbeKeys, DuplicateIdSignsWithTheChosenCertificatesKey) {
  for (const char* label : {"twin-a", "twin-b"}) {
    ToolResult r = P11("sign", std::string("--pin 1234 --id 99 --label ") + label + " " + ShellQuote(FData));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(OpensslVerifies(label, r.out)) << label;
  }
  const std::string in = std::string(SELVARO_FIXTURES_DIR) + "/countersign/service.xml";
  const std::string time = " --time 2026-12-01T10:00:00Z ";
  const std::string onToken = FDir.File("token.xml");
  ToolResult run = RunShell(std::string(SELVARO_PROBE) + " countersign --p11 " + kSoftHsm + " --token '" +
                            kKeysTokenLabel + "' --pin 1234 --id 99" + time + in + " " + onToken + " 2>&1");
  ASSERT_EQ(run.status, 0) << run.out;
  int matches = 0;
  for (const char* label : {"twin-a", "twin-b"}) {
    const std::string fromFile = FDir.File(std::string(label) + ".xml");
    run = RunShell(std::string(SELVARO_PROBE) + " countersign --key " + Work(std::string(label) + ".key") + " --cert " +
                   Work(std::string(label) + ".pem") + time + in + " " + fromFile + " 2>&1");
    ASSERT_EQ(run.status, 0) << run.out;
    matches += ReadFileText(onToken) == ReadFileText(fromFile);
  }
  EXPECT_EQ(matches, 1);
  // The PIN from a descriptor serves the counter-signature too.
  const std::string pinFile = FDir.Write("pin", "1234\n");
  run = RunShell(std::string(SELVARO_PROBE) + " countersign --p11 " + kSoftHsm + " --token '" + kKeysTokenLabel +
                 "' --pin-fd 3 --id 12" + time + in + " " + FDir.File("fd.xml") + " 3<" + ShellQuote(pinFile) + " 2>&1");
  EXPECT_EQ(run.status, 0) << run.out;
}

// On demand from several threads: four threads sign five times each with copies of their own,
// every signature file verifies with openssl under the certificate's key, and the token still
// lists its objects afterwards. A certificate that is not there is refused (1), a refused PIN is
// an error (2), and neither writes a signature.
TEST(ProbeP11, OnDemandSignsFromThreads) {
  TokenCopy token;
  TempDir dir;
  const std::string data = dir.Write("data.txt", "aynı anda imzalanacak metin\n");
  const std::string pub = dir.File("signer.pub");
  ASSERT_EQ(RunShell("openssl x509 -in " + ShellQuote(token.WorkFile("signer.pem")) + " -pubkey -noout > " +
                     ShellQuote(pub))
                .status,
            0);
  const std::string listedBefore = TokenObjectListing(kTokenLabel);
  ASSERT_NE(listedBefore.find("Private Key Object"), std::string::npos) << listedBefore;
  const auto sign = [&](const std::string& id, const std::string& pin, const std::string& out) {
    fs::create_directories(out);
    testsupport::ToolOptions options;
    options.input = pin + "\n";
    return RunShell(std::string(SELVARO_PROBE) + " p11 sign " + kSoftHsm + " --token " + ShellQuote(kTokenLabel) +
                        " --pin - --id " + id + " --on-demand --threads 4 --repeat 5 --out " + ShellQuote(out) + " " +
                        ShellQuote(data),
                    options);
  };
  ToolResult r = sign("01", "1234", dir.File("out"));
  ASSERT_EQ(r.status, 0) << r.err;
  int files = 0;
  for (int t = 1; t <= 4; ++t)
    for (int round = 1; round <= 5; ++round) {
      const std::string sig = dir.File("out/" + std::to_string(t) + "-" + std::to_string(round) + ".sig");
      ASSERT_TRUE(fs::exists(sig)) << sig;
      ++files;
      ToolResult v = RunShell("openssl dgst -sha256 -verify " + ShellQuote(pub) + " -signature " + ShellQuote(sig) +
                              " " + ShellQuote(data));
      EXPECT_EQ(v.status, 0) << sig << v.out << v.err;
    }
  EXPECT_EQ(files, 20);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.File("out")), fs::directory_iterator()), 20);
  EXPECT_EQ(TokenObjectListing(kTokenLabel), listedBefore);

  r = sign("03", "1234", dir.File("keyless"));  // a certificate without a key
  EXPECT_EQ(r.status, 1) << r.err;
  r = sign("01", "9999", dir.File("refused"));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("CKR_PIN_INCORRECT"), std::string::npos) << r.err;
  for (const char* folder : {"keyless", "refused"})
    EXPECT_TRUE(fs::is_empty(dir.File(folder))) << folder;
}

// The token hashing (--mech sha256-rsa-pkcs) from several threads, on demand and not: every
// signature's C_SignInit, C_SignUpdate and C_SignFinal run while the other threads sign, and each
// of the files is openssl's signature of the data, byte for byte.
TEST(ProbeP11, TokenHashingSignsFromThreads) {
  KeysTokenCopy token;
  TempDir dir;
  const std::string data = dir.Write("data.txt", "belirteç özetler, dört iş parçacığı imzalar\n");
  const ToolResult expected = RunShell("openssl dgst -sha256 -sign " + ShellQuote(token.WorkFile("rsa2048.key")) + " " +
                                       ShellQuote(data));
  ASSERT_EQ(expected.status, 0) << expected.err;
  for (bool onDemand : {false, true}) {
    SCOPED_TRACE(onDemand ? "on demand" : "session opened for good");
    const std::string out = dir.File(onDemand ? "on-demand" : "opened");
    fs::create_directories(out);
    testsupport::ToolOptions options;
    options.input = "1234\n";
    const ToolResult r = RunShell(std::string(SELVARO_PROBE) + " p11 sign " + kSoftHsm + " --token " +
                                      ShellQuote(kKeysTokenLabel) + " --pin - --id 12 --mech sha256-rsa-pkcs" +
                                      (onDemand ? " --on-demand" : "") + " --threads 4 --repeat 10 --out " +
                                      ShellQuote(out) + " " + ShellQuote(data),
                                  options);
    ASSERT_EQ(r.status, 0) << r.err;
    int files = 0;
    for (const auto& entry : fs::directory_iterator(out)) {
      ++files;
      EXPECT_EQ(ReadFileBytes(entry.path()), expected.out) << entry.path();
    }
    EXPECT_EQ(files, 40);
  }
}

// --relogin: every thread's copy signs once, the session logs out and in again, and the threads
// sign with those same copies, on demand or not, for RSA, EC and DSA keys: every signature file
// verifies with openssl under the certificate's key. A certificate that is not there is still
// refused (1), a refused PIN still an error (2), and neither writes a signature.
TEST_F(ProbeKeys, SignsWithTheSameCopiesAfterLogoutAndLogin) {
  struct Row {
    const char* id;
    const char* label;
    bool onDemand;
  } rows[] = {{"12", "rsa2048", false}, {"21", "ec256", true}, {"32", "dsa256", false}, {"32", "dsa256", true}};
  const auto sign = [&](const std::string& id, const std::string& pin, bool onDemand, const std::string& out) {
    fs::create_directories(out);
    return P11("sign", "--pin - --id " + id + (onDemand ? " --on-demand" : "") +
                           " --threads 3 --repeat 2 --relogin --out " + ShellQuote(out) + " " + ShellQuote(FData),
               pin + "\n");
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.label) + (row.onDemand ? " on demand" : ""));
    const std::string out = FDir.File(std::string("out-") + row.id + (row.onDemand ? "-od" : ""));
    ToolResult r = sign(row.id, "1234", row.onDemand, out);
    ASSERT_EQ(r.status, 0) << r.err;
    for (int t = 1; t <= 3; ++t)
      for (int round = 1; round <= 2; ++round) {
        const std::string sig = out + "/" + std::to_string(t) + "-" + std::to_string(round) + ".sig";
        ASSERT_TRUE(fs::exists(sig)) << sig;
        EXPECT_TRUE(OpensslVerifies(row.label, ReadFileText(sig))) << sig;
      }
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 6);
  }
  ToolResult r = sign("51", "1234", false, FDir.File("keyless"));
  EXPECT_EQ(r.status, 1) << r.err;
  r = sign("12", "9999", true, FDir.File("refused"));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("CKR_PIN_INCORRECT"), std::string::npos) << r.err;
  for (const char* folder : {"keyless", "refused"})
    EXPECT_TRUE(fs::is_empty(FDir.File(folder))) << folder;
}

// A key that asks for a login before each use signs with the operation PIN read after the PIN
// from standard input (openssl verifies); without it the token refuses.
TEST(ProbeP11, OperationPinFromStandardInput) {
  KeysTokenCopy token;
  TempDir dir;
  const std::string data = (dir.Path() / "data.txt").string();
  std::ofstream(data) << "her seferinde PIN\n";
  const std::string sign = std::string(SELVARO_PROBE) + " p11 sign " + kSoftHsm + " --token '" + kKeysTokenLabel +
                           "' --pin - --id 41 ";
  const std::string signature = (dir.Path() / "sig.bin").string();
  ToolResult r = RunShell("printf '1234\\n1234\\n' | " + sign + "--op-pin - " + ShellQuote(data) + " > " +
                          ShellQuote(signature));
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunShell("openssl dgst -sha256 -verify " + ShellQuote(token.WorkFile("always.pub")) + " -signature " +
               ShellQuote(signature) + " " + ShellQuote(data));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = RunShell("printf '1234\\n' | " + sign + ShellQuote(data) + " 2>&1 >/dev/null");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("CKR_USER_NOT_LOGGED_IN"), std::string::npos) << r.out;
  // The operation PIN never comes from the command line.
  r = RunShell("printf '1234\\n' | " + sign + "--op-pin 1234 " + ShellQuote(data) + " 2>&1 >/dev/null");
  EXPECT_EQ(r.status, 2) << r.out;
}

// NSS's soft token, reached with its library parameters: its slots and the certificate certutil
// put in its database.
TEST(ProbeP11, NssSoftTokenWithLibraryParameters) {
  TokenCopy token;
  TempDir db;
  const std::string dir = "sql:" + db.Path().string();
  ToolResult r = RunShell("certutil -N -d " + ShellQuote(dir) + " --empty-password");
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunShell("certutil -A -d " + ShellQuote(dir) + " -n 'imza sertifikasi' -t ,, -i " +
               ShellQuote(token.WorkFile("signer.der")));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string params =
      " --nss-params " + ShellQuote("configdir='" + dir + "' certPrefix='' keyPrefix='' secmod='secmod.db' flags=readOnly");
  // NSS's soft token leaves its own allocations behind when the probe unloads it; a sanitizer
  // build's leak check would fail the probe for them, with no module left to name.
  const auto nss = [](const std::string& args, int* status) {
    return ShellOutput("ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" " + std::string(SELVARO_PROBE) +
                           " p11 " + args + " 2>&1",
                       status);
  };
  int status = -1;
  std::string slots = nss(std::string("slots libsoftokn3.so") + params, &status);
  ASSERT_EQ(status, 0) << slots;
  EXPECT_NE(slots.find("\ttoken\tNSS Certificate DB\n"), std::string::npos) << slots;
  std::string objects = nss("objects libsoftokn3.so --token 'NSS Certificate DB'" + params, &status);
  ASSERT_EQ(status, 0) << objects;
  EXPECT_NE(objects.find("certificate\tid="), std::string::npos) << objects;
  EXPECT_NE(objects.find("label=imza sertifikasi\tsize=" + std::to_string(ReadFileBytes(token.Work("signer.der")).size())),
            std::string::npos)
      << objects;
  // Without them the module refuses to start.
  std::string refused = nss("slots libsoftokn3.so", &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(refused.find("PKCS#11 provider DLL function returned fatal error: C_Initialize answered CKR_ARGUMENTS_BAD"),
            std::string::npos)
      << refused;
}

// `p11 objects` tells a certificate's value size from a value the module does not give: one it
// announces at 2 GiB is refused and said so, one it calls unavailable is called that.
TEST(ProbeP11, ObjectSizeSaysWhyThereIsNone) {
  struct Case {
    const char* settings;  // FAKEP11_SET for the probe's scripted module
    const char* expected;
  } cases[] = {
      {"object_count=2;class_1=1", "size=1200"},
      {"object_count=2;class_1=1;huge_attr=0x11;huge_attr_len=0x80000000",
       "size=refused (The PKCS#11 module announced a 2147483648-byte value of attribute 0x11 (error code is -1))"},
      {"object_count=2;class_1=1;huge_attr=0x11;huge_attr_len=-1", "size=unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ToolResult r = RunShell("FAKEP11_SET='" + std::string(c.settings) + "' " + SELVARO_PROBE + " p11 objects " +
                            FakeModule::Path() + " --token 'Fake t\xc3\xb6ken'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("certificate\tid=01\tlabel=obj 1\t" + std::string(c.expected) + "\n"), std::string::npos)
        << r.out;
  }
}

}  // namespace
}  // namespace selvaro
