// The probe's Base64 and OID commands against the system's base64 tool and openssl.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "security/base/SBCompilerWarnings.h"
#include "security/base/SBConstants.h"
#include "security/base/SBStrUtils.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHex.h"
#include "tests/support/TestProcess.h"

namespace selvaro {
namespace {

using namespace ::selvaro::testsupport;

// A private scratch folder for this process, removed when the process ends.
std::string Dir() {
  static const TempDir dir;
  return dir.Path().string();
}

const std::string kProbe = SELVARO_PROBE;

// Runs the commands in eight shell scripts side by side; true when every command succeeded.
bool RunJobs(const std::vector<std::string>& jobs) {
  constexpr size_t kWorkers = 8;
  std::string all = "set -e; cd " + Dir() + "; ";
  for (size_t w = 0; w < kWorkers; ++w) {
    std::string script = "set -e\n";
    for (size_t i = w; i < jobs.size(); i += kWorkers) script += jobs[i] + "\n";
    const std::string name = Dir() + "/jobs" + std::to_string(w) + ".sh";
    WriteFile(name, script);
    all += "sh " + name + " & p" + std::to_string(w) + "=$!; ";
  }
  for (size_t w = 0; w < kWorkers; ++w) all += "wait $p" + std::to_string(w) + "; ";
  return RunShell(all).status == 0;
}

// Random data of every length from 0 to 300: our encoding equals `base64 -w0`, and our decoding
// of that reference text gives the data back, as `base64 -d` does.
TEST(ProbeOracle, Base64AgreesWithCoreutilsOnEveryLength) {
  std::mt19937 rng(300);
  std::vector<std::string> inputs, jobs;
  for (int len = 0; len <= 300; ++len) {
    std::string data(static_cast<size_t>(len), '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    const std::string f = Dir() + "/b64_" + std::to_string(len);
    WriteFile(f + ".in", data);
    inputs.push_back(data);
    jobs.push_back("base64 -w0 " + f + ".in > " + f + ".ref && '" + kProbe + "' base64 encode < " + f + ".in > " + f +
                   ".enc && '" + kProbe + "' base64 decode < " + f + ".ref > " + f + ".dec");
  }
  ASSERT_TRUE(RunJobs(jobs));
  for (int len = 0; len <= 300; ++len) {
    const std::string f = Dir() + "/b64_" + std::to_string(len);
    const std::string ref = ReadFileText(f + ".ref");
    ASSERT_EQ(ref.size(), static_cast<size_t>((len + 2) / 3 * 4));
    EXPECT_EQ(ReadFileText(f + ".enc"), ref) << "length " << len;
    EXPECT_EQ(ReadFileText(f + ".dec"), inputs[static_cast<size_t>(len)]) << "length " << len;
  }
}

TEST(ProbeOracle, Base64StrictDecodingRejects) {
  struct Case {
    std::string text;
    const char* why;
  };
  const Case rejected[] = {
      {"TWF", "not a whole group"},
      {"TW*u", "a character outside the alphabet"},
      {"TWE=TWFu", "data after padding"},
      {"TQ==TQ==", "a second padded group"},
      {"TQ=A", "a character after one ="},
      {"T===", "three ="},
      {"TWFu=", "a lone ="},
      {"TW F", "space counts toward the groups"},
  };
  for (const auto& c : rejected) {
    WriteFile(Dir() + "/bad", c.text);
    const ToolResult r = RunShell("'" + kProbe + "' base64 decode < " + Dir() + "/bad 2>/dev/null");
    EXPECT_EQ(r.status, 2) << c.why;
    EXPECT_EQ(r.out, "") << c.why;
  }
  // Unlike base64 -d, TAB, space and NUL are skipped inside whole groups, and CR/LF anywhere.
  WriteFile(Dir() + "/ws", std::string("TW\t Fu\0\0 \tTQ==\r\n", 16));
  const ToolResult ws = RunShell("'" + kProbe + "' base64 decode < " + Dir() + "/ws");
  EXPECT_EQ(ws.status, 0);
  EXPECT_EQ(ws.out, "ManM");
}

struct OidCase {
  const char* dotted;
  const SBConstArray* value;  // null for an arc that no constant holds
};

const OidCase kOids[] = {
#include "OidConstantsTable.inc"
    {"2.25.329800735698586629295641978511506172918", nullptr},  // a 128-bit UUID arc
};

// openssl encodes all the OIDs in one SEQUENCE; each element's content octets must equal the
// constant, the probe's `oid der`, and give the dotted text back through `oid text`.
TEST(ProbeOracle, OidConstantsAgreeWithOpenssl) {
  std::string conf = "asn1 = SEQUENCE:oids\n[oids]\n";
  SELVARO_GCC_IGNORE("-Wrestrict")  // GCC 12 at -O3: false positive on "literal" + temporary string
  for (size_t i = 0; i < std::size(kOids); ++i) conf += "o" + std::to_string(i) + " = OID:" + kOids[i].dotted + "\n";
  SELVARO_GCC_IGNORE_END
  WriteFile(Dir() + "/oids.conf", conf);
  ASSERT_EQ(RunShell("openssl asn1parse -genconf " + Dir() + "/oids.conf -out " + Dir() + "/oids.der -noout").status, 0);
  const std::string der = ReadFileText(Dir() + "/oids.der");

  // The SEQUENCE header (long-form length), then OBJECT IDENTIFIER elements of short length.
  ASSERT_GE(der.size(), 2u);
  ASSERT_EQ(static_cast<unsigned char>(der[0]), 0x30);
  size_t pos = 2 + ((static_cast<unsigned char>(der[1]) & 0x80) ? (static_cast<unsigned char>(der[1]) & 0x7F) : 0);
  std::vector<std::string> expected;
  while (pos + 2 <= der.size()) {
    ASSERT_EQ(static_cast<unsigned char>(der[pos]), 0x06);
    const size_t len = static_cast<unsigned char>(der[pos + 1]);
    ASSERT_LT(len, 0x80u);
    expected.push_back(ToLowerHex(BytesOf(der.substr(pos + 2, len))));
    pos += 2 + len;
  }
  ASSERT_EQ(expected.size(), std::size(kOids));

  std::vector<std::string> jobs;
  for (size_t i = 0; i < std::size(kOids); ++i) {
    const std::string f = Dir() + "/oid_" + std::to_string(i);
    jobs.push_back("'" + kProbe + "' oid der " + kOids[i].dotted + " > " + f + ".der && '" + kProbe + "' oid text " +
                   expected[i] + " > " + f + ".txt");
  }
  ASSERT_TRUE(RunJobs(jobs));
  for (size_t i = 0; i < std::size(kOids); ++i) {
    const auto& c = kOids[i];
    const std::string f = Dir() + "/oid_" + std::to_string(i);
    EXPECT_EQ(ReadFileText(f + ".der"), expected[i] + "\n") << c.dotted;
    EXPECT_EQ(ReadFileText(f + ".txt"), std::string(c.dotted) + "\n");
    if (c.value) {
      EXPECT_EQ(ToLowerHex(ByteArray(c.value->begin(), c.value->end())), expected[i]) << c.dotted;
    }
  }
}

TEST(ProbeOracle, OidProbeRejectsBadInput) {
  for (const char* args : {"der 3.1", "der 1.40", "der 1.x", "text 2A8", "text zz", "der"}) {
    const ToolResult r = RunShell("'" + kProbe + "' oid " + args + " 2>/dev/null");
    EXPECT_EQ(r.status, 2) << args;
  }
}

}  // namespace
}  // namespace selvaro
