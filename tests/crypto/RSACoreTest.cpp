// The software RSA core against openssl's raw RSA on keys that openssl made.
#include "security/crypto/internal/RSACore.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

namespace selvaro::rsacore {
namespace {

std::string Run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

std::string KeyPath(const std::string& name) { return std::string(SELVARO_FIXTURES_DIR) + "/rsa/" + name + ".pem"; }

// The key's parts as openssl prints them ("modulus:", "prime1:" ... in colon-separated hex).
PrivateKeyParts LoadParts(const std::string& name) {
  std::istringstream text(Run("openssl pkey -noout -text -in " + KeyPath(name)));
  std::map<std::string, Bytes> fields;
  std::string line, current;
  while (std::getline(text, line)) {
    if (line.empty()) continue;
    if (line[0] != ' ') {
      auto colon = line.find(':');
      current = line.substr(0, colon);
      // "publicExponent: 65537 (0x10001)" stands on one line.
      auto open = line.find("(0x");
      if (open != std::string::npos) {
        std::string hex = line.substr(open + 3, line.find(')') - open - 3);
        if (hex.size() % 2) hex = "0" + hex;
        for (size_t i = 0; i < hex.size(); i += 2) fields[current].push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
      }
      continue;
    }
    std::istringstream bytes(line);
    std::string part;
    while (std::getline(bytes, part, ':')) {
      auto start = part.find_first_not_of(' ');
      if (start == std::string::npos) continue;
      fields[current].push_back(uint8_t(std::stoul(part.substr(start), nullptr, 16)));
    }
  }
  return PrivateKeyParts{fields["modulus"], fields["publicExponent"], fields["prime1"], fields["prime2"],
                         fields["exponent1"], fields["exponent2"], fields["coefficient"]};
}

Bytes Strip(Bytes v) {
  size_t i = 0;
  while (i + 1 < v.size() && v[i] == 0) ++i;
  return Bytes(v.begin() + long(i), v.end());
}

// openssl's raw RSA (no padding) on x, given at the modulus' length: the private operation
// (x^d) or the public one (x^e).
Bytes OpensslRaw(const std::string& name, const Bytes& x, bool privateOp) {
  char path[] = "/tmp/selvaro-rsa-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "wb");
  fwrite(x.data(), 1, x.size(), f);
  fclose(f);
  std::string op = privateOp ? "-decrypt" : "-encrypt -pubin";
  std::string key = privateOp ? KeyPath(name) : "<(openssl pkey -pubout -in " + KeyPath(name) + ")";
  std::string out = Run("bash -c 'openssl pkeyutl " + op + " -inkey " + key +
                        " -pkeyopt rsa_padding_mode:none -in " + path + "'");
  std::remove(path);
  return Bytes(out.begin(), out.end());
}

void TestRandom(uint8_t* out, size_t size) {
  static std::mt19937_64 gen(42);
  for (size_t i = 0; i < size; ++i) out[i] = uint8_t(gen());
}

Bytes RandomBelow(const Bytes& n, std::mt19937_64& gen) {
  Bytes x(n.size());
  for (auto& b : x) b = uint8_t(gen());
  size_t top = 0;
  while (n[top] == 0) ++top;
  for (size_t i = 0; i <= top; ++i) x[i] = 0;  // the first significant byte of n stays zero
  return x;
}

class RSACoreKeys : public ::testing::TestWithParam<const char*> {};

TEST_P(RSACoreKeys, PrivateAndPublicOpsMatchOpenssl) {
  PrivateKeyParts parts = LoadParts(GetParam());
  ASSERT_FALSE(parts.n.empty());
  ASSERT_FALSE(parts.qInv.empty());
  std::unique_ptr<PrivateKey> key;
  ASSERT_EQ(PrivateKey::Create(parts, key), Status::Ok);
  std::mt19937_64 gen(7);
  // Several operations on one key: the blinding pair changes every time.
  for (int round = 0; round < 3; ++round) {
    Bytes x = RandomBelow(parts.n, gen);
    Bytes sig;
    ASSERT_EQ(key->Decrypt(x, TestRandom, sig), Status::Ok);
    EXPECT_EQ(sig.size(), Strip(parts.n).size());
    Bytes xAtLength(x.end() - long(sig.size()), x.end());
    EXPECT_EQ(sig, OpensslRaw(GetParam(), xAtLength, true)) << "round " << round;
    Bytes back;
    ASSERT_EQ(PublicOp(parts.n, parts.e, sig, back), Status::Ok);
    EXPECT_EQ(Strip(back), Strip(x));
    EXPECT_EQ(Strip(OpensslRaw(GetParam(), sig, false)), Strip(x));
  }
}

INSTANTIATE_TEST_SUITE_P(Openssl, RSACoreKeys,
                         ::testing::Values("rsa1024", "rsa1024e3", "rsa2048", "rsa3072", "rsa4096"));

TEST(RSACore, DegenerateNumbersAreRefusedBeforeArithmetic) {
  const Bytes e65537{0x01, 0x00, 0x01};
  struct Case {
    Bytes n, e;
    Status want;
  } cases[] = {
      {{}, e65537, Status::BadModulus},          {{0x00}, e65537, Status::BadModulus},
      {{0x01}, e65537, Status::BadModulus},      {{0x00, 0x01}, e65537, Status::BadModulus},
      {{0xC0, 0x10}, e65537, Status::BadModulus}, {{0xC0, 0x11}, {}, Status::BadExponent},
      {{0xC0, 0x11}, {0x01}, Status::BadExponent}, {{0xC0, 0x11}, {0x00, 0x00}, Status::BadExponent},
      {{0xC0, 0x11}, {0x03}, Status::Ok},
  };
  for (const auto& c : cases) {
    Bytes out;
    EXPECT_EQ(PublicOp(c.n, c.e, Bytes{0x02}, out), c.want);
  }
}

TEST(RSACore, InputMustBeBelowTheModulus) {
  Bytes out;
  // 0xC011 = 49169 = 7 * 7024.1...: any odd modulus will do for the range check.
  EXPECT_EQ(PublicOp(Bytes{0xC0, 0x11}, Bytes{0x03}, Bytes{0xC0, 0x11}, out), Status::InputTooLarge);
  EXPECT_EQ(PublicOp(Bytes{0xC0, 0x11}, Bytes{0x03}, Bytes{0x01, 0x00, 0x00}, out), Status::InputTooLarge);
  ASSERT_EQ(PublicOp(Bytes{0xC0, 0x11}, Bytes{0x03}, Bytes{0x00, 0x00, 0x02}, out), Status::Ok);
  EXPECT_EQ(out, (Bytes{0x00, 0x08}));  // 2^3, at the modulus' length
}

TEST(RSACore, InconsistentPrivateKeysAreRefused) {
  PrivateKeyParts good = LoadParts("rsa1024");
  std::unique_ptr<PrivateKey> key;

  PrivateKeyParts wrongN = good;
  wrongN.n.back() ^= 0x02;  // still odd, no longer p * q
  EXPECT_EQ(PrivateKey::Create(wrongN, key), Status::BadPrimes);

  PrivateKeyParts wrongQInv = good;
  wrongQInv.qInv.back() ^= 0x01;
  EXPECT_EQ(PrivateKey::Create(wrongQInv, key), Status::BadPrimes);

  PrivateKeyParts evenP = good;
  evenP.p.back() &= 0xFE;
  EXPECT_EQ(PrivateKey::Create(evenP, key), Status::BadPrimes);

  PrivateKeyParts noDP = good;
  noDP.dP.clear();
  EXPECT_EQ(PrivateKey::Create(noDP, key), Status::BadExponent);
  EXPECT_EQ(key, nullptr);
}

TEST(RSACore, AWrongCrtExponentIsCaughtBeforeTheResultLeaves) {
  PrivateKeyParts parts = LoadParts("rsa1024");
  parts.dP.back() ^= 0x04;
  std::unique_ptr<PrivateKey> key;
  ASSERT_EQ(PrivateKey::Create(parts, key), Status::Ok);
  Bytes x(parts.n.size(), 0);
  x.back() = 5;
  Bytes out;
  EXPECT_EQ(key->Decrypt(x, TestRandom, out), Status::Fault);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace selvaro::rsacore
