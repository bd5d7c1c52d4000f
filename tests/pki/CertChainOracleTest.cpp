// Storage validation and chain building against `openssl verify`: each fixture's verdict at the
// same moment, the chain order of -show_chain, and every root of the ca-certificates package.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "X509TestUtil.h"
#include "security/base/SBTimeUtils.h"
#include "security/pki/SBCustomCertStorage.h"
#include "tests/support/TestCases.h"

namespace selvaro {
namespace {

// The fixtures as PEM files in a private folder, for openssl's -CAfile and -untrusted.
class PemFolder {
 public:
  std::string Pem(const std::string& fixture) {
    const std::string path = FDir.File(fixture + ".pem");
    if (!std::filesystem::exists(path) &&
        ShellStatus("openssl x509 -inform DER -in " + ShellQuote(X509Fixture(fixture)) + " -out " + ShellQuote(path)) != 0)
      throw std::runtime_error("openssl cannot read " + fixture);
    return path;
  }

 private:
  TempDir FDir;
};

struct OpensslVerdict {
  bool ok = false;
  int error = 0;
  int depth = -1;
  std::vector<std::string> chain;  // common names, end entity first (with -show_chain)
  std::string text;
};

OpensslVerdict OpensslVerify(PemFolder& pems, const char* trust, const char* untrusted, const char* leaf,
                             int64_t attime, bool showChain = false) {
  std::string command = "openssl verify";
  if (showChain) command += " -show_chain";
  if (attime) command += " -attime " + std::to_string(attime);
  command += " -CAfile '" + pems.Pem(trust) + "'";
  if (untrusted) command += " -untrusted '" + pems.Pem(untrusted) + "'";
  command += " '" + pems.Pem(leaf) + "' 2>&1";
  OpensslVerdict v;
  const ToolResult r = RunShell(command);
  v.text = r.out;
  v.ok = r.status == 0;
  std::istringstream in(v.text);
  for (std::string line; std::getline(in, line);) {
    if (sscanf(line.c_str(), "error %d at %d depth", &v.error, &v.depth) == 2) continue;
    if (line.rfind("depth=", 0) != 0) continue;
    size_t cn = line.find("CN = ");
    if (cn == std::string::npos) continue;
    std::string name = line.substr(cn + 5);
    name = name.substr(0, name.find(" (untrusted)"));
    v.chain.push_back(name.substr(0, name.find(',')));
  }
  return v;
}

// Seconds since 1970 as the library's day count.
TElDateTime FromUnix(int64_t seconds) { return 25569.0 + static_cast<double>(seconds) / 86400.0; }

std::unique_ptr<TElX509Certificate> Load(const std::string& name) { return LoadX509Fixture(name); }

// The reason our storage must give for openssl's error.
TSBCertificateValidityReason ReasonFor(int opensslError) {
  switch (opensslError) {
    case 7: return vrInvalidSignature;   // certificate signature failure
    case 9: return vrNotYetValid;        // certificate is not yet valid
    case 10: return vrExpired;           // certificate has expired
    case 2:
    case 20: return vrUnknownCA;         // unable to get (local) issuer certificate
    default: throw std::runtime_error("unexpected openssl error " + std::to_string(opensslError));
  }
}

// The cases, one per line of the table beside the fixtures.
const TestCaseTable& OracleCases() {
  static const TestCaseTable table = [] {
    TestCaseTable t = TestCaseTable::Read(X509Fixture("chain_oracle.cases"),
                                          {"name", "certificate", "trust", "untrusted", "moment", "check_ca_dates",
                                           "openssl", "when_accepted", "reason"});
    t.RequireFilesIn("certificate", X509Fixture(""))
        .RequireFilesIn("trust", X509Fixture(""))
        .RequireFilesIn("untrusted", X509Fixture(""))
        .RequireOneOf("check_ca_dates", {"yes", "no"})
        .RequireOneOf("when_accepted", {"ok", "self_signed", "chain_unvalidated", ""});
    return t;
  }();
  return table;
}

// "now", or a UTC day as YYYY-MM-DD, in seconds since 1970 (0 for now).
int64_t Moment(const TestCase& c) {
  const std::string& text = c["moment"];
  if (text == "now") return 0;
  std::tm day{};
  std::istringstream in(text);
  in >> std::get_time(&day, "%Y-%m-%d");
  if (in.fail() || !in.eof()) throw std::runtime_error(c.where + ": the moment is no YYYY-MM-DD day: " + text);
  return timegm(&day);
}

TSBCertificateValidity WhenAccepted(const TestCase& c) {
  const std::string& v = c["when_accepted"];
  if (v == "ok") return cvOk;
  if (v == "self_signed") return cvSelfSigned;
  return cvChainUnvalidated;
}

class CertChainOracleCases : public ::testing::TestWithParam<TestCase> {};

TEST_P(CertChainOracleCases, ValidateAgreesWithOpensslVerify) {
  const TestCase& c = GetParam();
  SCOPED_TRACE(c.Trace());
  PemFolder pems;
  const int64_t attime = Moment(c);
  const char* untrusted = c["untrusted"].empty() ? nullptr : c["untrusted"].c_str();
  const OpensslVerdict openssl = OpensslVerify(pems, c["trust"].c_str(), untrusted, c["certificate"].c_str(), attime);
  if (!c["openssl"].empty()) {
    EXPECT_EQ(openssl.ok ? "ok" : std::to_string(openssl.error), c["openssl"]) << openssl.text;
  }
  TElMemoryCertStorage storage;
  storage.Add(Load(c["trust"]).get());
  if (untrusted) storage.Add(Load(untrusted).get());
  auto cert = Load(c["certificate"]);
  TSBCertificateValidityReasons reasons = 0;
  const TSBCertificateValidity result =
      storage.Validate(cert.get(), reasons, c["check_ca_dates"] == "yes", attime ? FromUnix(attime) : 0);
  if (openssl.ok) {
    ASSERT_FALSE(c["when_accepted"].empty()) << "openssl accepts what the table has it refuse\n" << openssl.text;
    EXPECT_EQ(result, WhenAccepted(c)) << openssl.text;
    EXPECT_EQ(reasons, 0) << openssl.text;
  } else {
    EXPECT_EQ(result, cvInvalid) << openssl.text;
    EXPECT_TRUE(reasons & ReasonBit(ReasonFor(openssl.error))) << openssl.text << " reasons " << reasons;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CertChainOracleCases, ::testing::ValuesIn(OracleCases().Rows()), TestCaseName());

TEST(CertChainOracle, BuildChainFollowsOpensslsChain) {
  PemFolder pems;
  TElMemoryCertStorage storage;
  for (const char* name : {"chain_ec_root.der", "chain_rsa_root.der", "chain_rsa_inter_impostor.der",
                           "chain_rsa_inter.der"})
    storage.Add(Load(name).get());
  for (const char* leaf : {"chain_rsa_leaf.der", "chain_rsa_inter.der", "chain_ec_leaf.der"}) {
    SCOPED_TRACE(leaf);
    const bool ec = std::string(leaf) == "chain_ec_leaf.der";
    const OpensslVerdict openssl = OpensslVerify(pems, ec ? "chain_ec_root.der" : "chain_rsa_root.der",
                                                 ec ? nullptr : "chain_rsa_inter.der", leaf, 0, true);
    ASSERT_TRUE(openssl.ok) << openssl.text;
    // Built by name, so the impostor (stored before the real intermediate) must not be taken
    // first: restrict the storage to the real one for the comparison.
    TElMemoryCertStorage clean;
    for (int32_t i = 0; i < storage.GetCount(); ++i)
      if (storage.GetCertificates(i)->GetExtensions().IsIncluded(ceSubjectKeyIdentifier))
        clean.Add(storage.GetCertificates(i));
    auto chain = clean.BuildChain(Load(leaf).get());
    std::vector<std::string> names;
    for (int32_t i = 0; i < chain->GetCount(); ++i) {
      const std::u16string& cn = chain->GetCertificates(i)->GetSubjectName().CommonName;
      names.emplace_back(cn.begin(), cn.end());
    }
    EXPECT_EQ(names, openssl.chain) << openssl.text;
  }
  // With the same-named impostor first, the chain takes it: names alone decide.
  auto chain = storage.BuildChain(Load("chain_rsa_leaf.der").get());
  ASSERT_EQ(chain->GetCount(), 3);
  EXPECT_FALSE(chain->GetCertificates(1)->GetExtensions().IsIncluded(ceSubjectKeyIdentifier));
}

// Every root of the package, alone in a storage, at a moment inside its validity.
TEST(CertChainOracle, EveryPackageRootValidatesAsSelfSigned) {
  const char* dir = "/usr/share/ca-certificates/mozilla";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "ca-certificates is not installed";
  // One openssl run over all roots: each file trusted and verified on its own.
  const std::string listing = ShellOutput(std::string("for f in ") + dir +
                                         "/*.crt; do if openssl verify -no_check_time -CAfile \"$f\" \"$f\" "
                                         ">/dev/null 2>&1; then echo \"OK $f\"; else echo \"FAIL $f\"; fi; done");
  std::map<std::string, bool> accepted;
  std::istringstream in(listing);
  for (std::string verdict, path; in >> verdict >> path;) accepted[path] = verdict == "OK";
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().extension() == ".crt") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(accepted.size(), files.size());

  int rsa = 0, other = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    std::string body;
    std::istringstream lines(ReadFileText(file));
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("-----", 0) != 0) body += line;
    auto root = std::make_unique<TElX509Certificate>();
    root->LoadFromBuffer(ByteArray(body.begin(), body.end()));
    TElMemoryCertStorage storage;
    storage.Add(root.get());
    TSBCertificateValidityReasons reasons = 0;
    const TElDateTime moment = (root->GetValidFrom() + root->GetValidTo()) / 2;
    const TSBCertificateValidity result = storage.Validate(root.get(), reasons, moment);
    EXPECT_FALSE(reasons & ReasonBit(vrInvalidSignature));
    if (root->GetPublicKeyAlgorithm() == 0) {
      ++rsa;
      EXPECT_TRUE(accepted[file]);
      EXPECT_EQ(result, cvSelfSigned);
      EXPECT_EQ(reasons, 0);
    } else {
      ++other;
      EXPECT_EQ(result, cvChainUnvalidated);
    }
  }
  EXPECT_GT(rsa, 0);
  EXPECT_GT(other, 0);
}

}  // namespace
}  // namespace selvaro
