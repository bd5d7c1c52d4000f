// Storage validation and chain building against `openssl verify`: each fixture's verdict at the
// same moment, the chain order of -show_chain, and every root of the ca-certificates package.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "X509TestUtil.h"
#include "security/base/SBTimeUtils.h"
#include "security/pki/SBCustomCertStorage.h"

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

struct OracleRow {
  const char* certificate;
  const char* trust;      // -CAfile, stored
  const char* untrusted;  // -untrusted, stored too; may be null
  int64_t attime;         // 0: now
  bool checkCACertDates;
  // What the storage answers where openssl accepts: cvOk, cvSelfSigned, or cvChainUnvalidated
  // for a signature this library does not verify (ECDSA).
  TSBCertificateValidity whenAccepted;
};

constexpr int64_t k2024_02_15 = 1707955200, k2040_06_01 = 2222208000, k2050_06_01 = 2537654400;

const OracleRow kRows[] = {
    {"chain_rsa_leaf.der", "chain_rsa_root.der", "chain_rsa_inter.der", 0, false, cvOk},
    {"chain_rsa_leaf_md5.der", "chain_rsa_root.der", "chain_rsa_inter.der", 0, false, cvOk},
    {"chain_rsa_leaf_sha1.der", "chain_rsa_root.der", "chain_rsa_inter.der", 0, false, cvOk},
    {"chain_rsa_leaf_sha224.der", "chain_rsa_root.der", "chain_rsa_inter.der", 0, false, cvOk},
    {"chain_rsa_leaf_sha384.der", "chain_rsa_root.der", "chain_rsa_inter.der", 0, false, cvOk},
    {"chain_rsa_leaf_sha512.der", "chain_rsa_root.der", "chain_rsa_inter.der", 0, false, cvOk},
    {"chain_rsa_leaf_pss.der", "chain_rsa_root.der", "chain_rsa_inter.der", 0, false, cvOk},
    {"chain_rsa_leaf_pss_sha384_max.der", "chain_rsa_root.der", "chain_rsa_inter.der", 0, false, cvOk},
    {"chain_rsa_leaf_badsig.der", "chain_rsa_root.der", "chain_rsa_inter.der", 0, false, cvOk},
    {"chain_rsa_leaf_expired.der", "chain_rsa_root.der", "chain_rsa_inter.der", 0, false, cvOk},
    {"chain_rsa_leaf_expired.der", "chain_rsa_root.der", "chain_rsa_inter.der", k2024_02_15, false, cvOk},
    {"chain_rsa_leaf_notyet.der", "chain_rsa_root.der", "chain_rsa_inter.der", 0, false, cvOk},
    {"chain_rsa_leaf_notyet.der", "chain_rsa_root.der", "chain_rsa_inter.der", k2040_06_01, false, cvOk},
    {"chain_rsa_leaf_outlives.der", "chain_rsa_root.der", "chain_rsa_inter.der", k2050_06_01, true, cvOk},
    {"chain_rsa_leaf.der", "chain_rsa_root.der", nullptr, 0, false, cvOk},
    {"chain_rsa_inter.der", "chain_rsa_root.der", nullptr, 0, false, cvOk},
    {"chain_rsa_root.der", "chain_rsa_root.der", nullptr, 0, false, cvSelfSigned},
    {"rsa_pss.der", "rsa_pss.der", nullptr, 0, false, cvSelfSigned},
    {"chain_ec_root.der", "chain_ec_root.der", nullptr, 0, false, cvChainUnvalidated},
    {"chain_ec_leaf.der", "chain_ec_root.der", nullptr, 0, false, cvChainUnvalidated},
};

TEST(CertChainOracle, ValidateAgreesWithOpensslVerify) {
  PemFolder pems;
  int failures = 0;
  for (const OracleRow& row : kRows) {
    SCOPED_TRACE(std::string(row.certificate) + (row.attime ? " at " + std::to_string(row.attime) : " now"));
    const OpensslVerdict openssl = OpensslVerify(pems, row.trust, row.untrusted, row.certificate, row.attime);
    TElMemoryCertStorage storage;
    storage.Add(Load(row.trust).get());
    if (row.untrusted) storage.Add(Load(row.untrusted).get());
    auto cert = Load(row.certificate);
    TSBCertificateValidityReasons reasons = 0;
    const TSBCertificateValidity result =
        storage.Validate(cert.get(), reasons, row.checkCACertDates, row.attime ? FromUnix(row.attime) : 0);
    if (openssl.ok) {
      EXPECT_EQ(result, row.whenAccepted) << openssl.text;
      EXPECT_EQ(reasons, 0) << openssl.text;
    } else {
      ++failures;
      EXPECT_EQ(result, cvInvalid) << openssl.text;
      EXPECT_TRUE(reasons & ReasonBit(ReasonFor(openssl.error))) << openssl.text << " reasons " << reasons;
    }
  }
  // The table holds failing cases too (flipped signature, dates); openssl must see them.
  EXPECT_GE(failures, 3);
}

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
