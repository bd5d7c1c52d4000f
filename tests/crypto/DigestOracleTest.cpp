// Digests of the probe (hash front end, default manager, built-in provider) against openssl dgst:
// every length 0..300 for each algorithm, a large file, and the front end fed in random pieces.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ProviderTestSupport.h"
#include "security/base/SBCompilerWarnings.h"
#include "security/crypto/SBHashFunction.h"

namespace selvaro {
namespace {

using namespace testing;

struct Algorithm {
  const char* probeName;
  const char* opensslName;
  int32_t code;
};
const Algorithm kAlgorithms[] = {
    {"sha1", "sha1", 0x7101},     {"sha224", "sha224", 0x7107}, {"sha256", "sha256", 0x7104},
    {"sha384", "sha384", 0x7105}, {"sha512", "sha512", 0x7106}, {"md5", "md5", 0x7102},
};

ByteArray RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  ByteArray data(size);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  return data;
}

// openssl dgst -r prints "<hex> *<file>" per file.
std::map<std::string, std::string> OpenSSLDigests(const char* algorithm, const std::vector<std::string>& files) {
  std::string command = std::string("openssl dgst -") + algorithm + " -r";
  for (const auto& f : files) command += " '" + f + "'";
  std::map<std::string, std::string> result;
  std::istringstream lines(ShellOutput(command));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t space = line.find(" *");
    if (space != std::string::npos) result[line.substr(space + 2)] = line.substr(0, space);
  }
  return result;
}

std::string ProbeDigest(const char* algorithm, const std::string& file) {
  std::string out = ShellOutput(std::string(SELVARO_PROBE) + " digest " + algorithm + " '" + file + "'");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

ByteArray FrontEndDigest(int32_t code, const ByteArray& data) {
  TElHashFunction hash(code);
  hash.Update(data.data(), static_cast<int32_t>(data.size()));
  return hash.Finish();
}

// Every length 0..300 through the front end and the default manager (the path the probe takes),
// and the probe program itself at the lengths around the padding boundaries. Starting a process
// per length for every algorithm would make this test take over a minute.
TEST(DigestOracle, EveryLengthUpTo300AgreesWithOpenSSL) {
  TempDir dir;
  std::vector<std::string> files;
  std::vector<ByteArray> messages;
  const ByteArray source = RandomBytes(300, 0x5EED);
  for (size_t length = 0; length <= 300; ++length) {
    messages.emplace_back(source.begin(), source.begin() + static_cast<long>(length));
    SELVARO_GCC_IGNORE("-Wrestrict")  // GCC 12 at -O3: false positive on "literal" + temporary string
    files.push_back(dir.Write("m" + std::to_string(length), messages.back()));
    SELVARO_GCC_IGNORE_END
  }
  const size_t boundaries[] = {0, 1, 55, 56, 63, 64, 65, 111, 112, 119, 120, 127, 128, 129, 300};
  for (const Algorithm& alg : kAlgorithms) {
    SCOPED_TRACE(alg.probeName);
    const auto expected = OpenSSLDigests(alg.opensslName, files);
    ASSERT_EQ(expected.size(), files.size()) << "openssl dgst did not answer for every file";
    for (size_t length = 0; length <= 300; ++length) {
      EXPECT_EQ(ToLowerHex(FrontEndDigest(alg.code, messages[length])), expected.at(files[length])) << "length " << length;
    }
    for (size_t length : boundaries) {
      EXPECT_EQ(ProbeDigest(alg.probeName, files[length]), expected.at(files[length])) << "probe, length " << length;
    }
  }
}

TEST(DigestOracle, StandardInputAndUsageErrors) {
  const std::string out =
      ShellOutput("printf abc | " + std::string(SELVARO_PROBE) + " digest sha256");
  EXPECT_EQ(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n");
  const std::string rc = ShellOutput(std::string(SELVARO_PROBE) + " digest sha3 /dev/null >/dev/null 2>&1; echo $?");
  EXPECT_EQ(rc, "2\n");
}

// Standard input named as a file is a pipe here: the probe hashes all of it, as sha256sum does.
TEST(DigestOracle, PipeNamedAsAFileAgreesWithSha256sum) {
  TempDir dir;
  const std::string file = dir.Write("in.bin", RandomBytes(100000, 7));
  const std::string ours = ShellOutput("cat " + file + " | " + std::string(SELVARO_PROBE) + " digest sha256 /dev/stdin");
  const std::string theirs = ShellOutput("sha256sum < " + file + " | cut -d' ' -f1");
  ASSERT_EQ(theirs.size(), 65u);
  EXPECT_EQ(ours, theirs);
}

TEST(DigestOracle, LargeFileAndRandomPieces) {
  TempDir dir;
  const ByteArray data = RandomBytes((3u << 20) + 4097, 0xB16);
  const std::string file = dir.Write("large", data);
  std::mt19937 rng(77);
  for (const Algorithm& alg : kAlgorithms) {
    SCOPED_TRACE(alg.probeName);
    const std::string expected = OpenSSLDigests(alg.opensslName, {file}).at(file);
    EXPECT_EQ(ProbeDigest(alg.probeName, file), expected);

    TElHashFunction hash(alg.code);
    size_t offset = 0;
    while (offset < data.size()) {
      // Mostly small odd pieces that straddle block boundaries, now and then a large one.
      size_t piece = (rng() % 8 == 0) ? rng() % 70000 : rng() % 300;
      piece = std::min(piece, data.size() - offset);
      hash.Update(data.data() + offset, static_cast<int32_t>(piece));
      offset += piece;
    }
    EXPECT_EQ(ToLowerHex(hash.Finish()), expected);
  }
}

}  // namespace
}  // namespace selvaro
