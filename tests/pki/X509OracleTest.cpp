// `selvaro-probe x509 show` against openssl x509 and python3-cryptography, for every root of
// the ca-certificates package and for the fixtures that cover what the roots lack.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "PkiTestUtil.h"
#include "tests/support/TestCases.h"

namespace selvaro {
namespace {

const char* kRootDir = "/usr/share/ca-certificates/mozilla";

// A missing directory gives an empty list and no error, and each caller decides what that means.
// The sort is needed because directory iteration has no defined order.
std::vector<std::string> RootFiles() {
  std::vector<std::string> files;
  if (!std::filesystem::is_directory(kRootDir)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(kRootDir))
    if (entry.path().extension() == ".crt") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// An empty name gives the fixture directory itself, which the case table uses for its file check.
std::string Fixture(const std::string& name) { return std::string(SELVARO_FIXTURES_DIR) + "/x509/" + name; }

std::map<std::string, std::string> ProbeShow(const std::string& path, int* status) {
  // Error output is merged into the result, and lines without an equals sign are dropped below, so
  // plain messages do not become fields.
  const ToolResult r = RunShell(std::string(SELVARO_PROBE) + " x509 show '" + path + "' 2>&1");
  *status = r.status;
  const std::string& out = r.out;
  std::map<std::string, std::string> fields;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // Splitting at the first equals sign keeps any later ones in the value. If a key repeats, its
    // last line wins.
    size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// "Jun  4 11:04:38 2015 GMT" as 2015-06-04T11:04:38Z.
std::string IsoFromOpenssl(const std::string& text) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Extraction with >> skips runs of blanks, so the padded day in "Jun  4" reads as 4. The zone is
  // read but not used, as openssl prints these dates in GMT.
  std::istringstream in(text);
  std::string month, time, zone;
  int day = 0, year = 0;
  in >> month >> day >> time >> year >> zone;
  // An unknown month makes find return the end, which gives 13. The date then fails the
  // comparison.
  int m = static_cast<int>(std::find(kMonths, kMonths + 12, month) - kMonths) + 1;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%sZ", year, m, day, time.c_str());
  return buf;
}

// Holds the openssl values in the probe's own spelling, so they compare as plain strings. A field
// that openssl does not print stays empty.
struct OpensslView {
  std::string serial, notBefore, notAfter, sha1, subjectCN, subjectSN, issuerCN, keyUsage;
};

// The name options put each attribute on its own indented line as "commonName = X", below a line
// that is just "subject=" or "issuer=". The parser therefore has to remember which heading it is
// under.
OpensslView RunOpenssl(const std::string& path, bool der) {
  std::string out = ShellOutput(std::string("openssl x509 ") + (der ? "-inform DER " : "") + "-in '" + path +
                               "' -noout -serial -dates -fingerprint -subject -issuer -ext keyUsage "
                               "-nameopt sep_multiline,space_eq,lname,utf8 2>&1");
  static const std::map<std::string, std::string> kUsage = {
      {"Digital Signature", "digitalSignature"}, {"Non Repudiation", "nonRepudiation"},
      {"Key Encipherment", "keyEncipherment"},   {"Data Encipherment", "dataEncipherment"},
      {"Key Agreement", "keyAgreement"},         {"Certificate Sign", "keyCertSign"},
      {"CRL Sign", "cRLSign"},                   {"Encipher Only", "encipherOnly"},
      {"Decipher Only", "decipherOnly"}};
  OpensslView v;
  std::istringstream in(out);
  std::string section;
  for (std::string line; std::getline(in, line);) {
    auto value = [&line](const std::string& prefix) { return line.substr(prefix.size()); };
    if (line.rfind("serial=", 0) == 0) {
      v.serial = value("serial=");
    } else if (line.rfind("notBefore=", 0) == 0) {
      v.notBefore = IsoFromOpenssl(value("notBefore="));
    } else if (line.rfind("notAfter=", 0) == 0) {
      v.notAfter = IsoFromOpenssl(value("notAfter="));
    } else if (line.rfind("SHA1 Fingerprint=", 0) == 0) {
      // Turns a fingerprint such as AB:0C into ab0c, the form the probe prints.
      for (char c : value("SHA1 Fingerprint="))
        if (c != ':') v.sha1.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (line == "subject=" || line == "issuer=" || line.rfind("X509v3 Key Usage", 0) == 0) {
      // The key usage heading may end in "critical", so it is later matched by its prefix, while
      // the two name headings are matched whole.
      section = line;
    } else if (line.rfind("    ", 0) == 0) {
      std::string item = line.substr(4);
      if (section.rfind("X509v3 Key Usage", 0) == 0) {
        std::istringstream names(item);
        for (std::string name; std::getline(names, name, ',');) {
          name.erase(0, name.find_first_not_of(' '));
          // "Certificate Sign, CRL Sign" becomes "keyCertSign,cRLSign". A name missing from the
          // table makes at() throw, so it cannot be silently dropped.
          v.keyUsage += (v.keyUsage.empty() ? "" : ",") + kUsage.at(name);
        }
      } else if (item.rfind("commonName = ", 0) == 0) {
        (section == "subject=" ? v.subjectCN : v.issuerCN) = item.substr(13);
      } else if (section == "subject=" && item.rfind("serialNumber = ", 0) == 0) {
        // This is the serialNumber attribute of the subject's name, not the certificate's serial.
        // The 15 is the length of "serialNumber = ".
        v.subjectSN = item.substr(15);
      }
    }
  }
  return v;
}

struct Comparison {
  std::string name;
  int status = -1;
  std::map<std::string, std::string> got;
  OpensslView want;
};

// The two inputs may be different files for the same certificate: for the roots, the probe gets
// the bare Base64 body and openssl the PEM file. It makes no test assertions, so it can run on a
// worker thread.
Comparison Compare(const std::string& probeInput, const std::string& opensslInput, bool der) {
  Comparison c;
  c.name = opensslInput;
  c.got = ProbeShow(probeInput, &c.status);
  c.want = RunOpenssl(opensslInput, der);
  return c;
}

// Taken by value because operator[] inserts an empty string for a missing key. A field that
// neither tool reports thus compares equal, while one reported by a single side fails.
void ExpectAgrees(Comparison c) {
  ASSERT_EQ(c.status, 0) << c.name;
  EXPECT_EQ(c.got["serial"], c.want.serial) << c.name;
  EXPECT_EQ(c.got["notBefore"], c.want.notBefore) << c.name;
  EXPECT_EQ(c.got["notAfter"], c.want.notAfter) << c.name;
  EXPECT_EQ(c.got["sha1"], c.want.sha1) << c.name;
  EXPECT_EQ(c.got["subject.CN"], c.want.subjectCN) << c.name;
  EXPECT_EQ(c.got["subject.SN"], c.want.subjectSN) << c.name;
  EXPECT_EQ(c.got["issuer.CN"], c.want.issuerCN) << c.name;
  EXPECT_EQ(c.got["keyUsage"], c.want.keyUsage) << c.name;
}

// The bare Base64 body of a PEM file (the armour is no certificate encoding of ours), CR LF.
std::string PemBody(const std::string& path) {
  std::ifstream in(path);
  std::string body;
  // Every line that is not armour is joined, so the file has to hold one certificate and no text
  // around it.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("-----", 0) != 0) body += line + "\r\n";
  return body;
}

TEST(X509Oracle, EveryRootAgreesWithOpenssl) {
  auto files = RootFiles();
  if (files.empty()) GTEST_SKIP() << "ca-certificates is not installed";
  // Process start-up dominates, so the roots run a few at a time.
  const size_t batch = 8;
  for (size_t start = 0; start < files.size(); start += batch) {
    // Declared before the futures and so destroyed after them. Futures from std::async wait for
    // their task on destruction, so the directory object outlives every task that reads from it,
    // even when an exception ends the loop early.
    TempDir bodies;
    std::vector<std::future<Comparison>> running;
    for (size_t i = start; i < std::min(files.size(), start + batch); ++i) {
      const std::string body = bodies.Write(std::to_string(i) + ".b64", PemBody(files[i]));
      running.push_back(std::async(std::launch::async, Compare, body, files[i], false));
    }
    // The results are checked on the test's own thread, in file order. An exception from a worker
    // is thrown again by get.
    for (auto& r : running) ExpectAgrees(r.get());
  }
}

const TestCaseTable& ShowCases() {
  static const TestCaseTable table = [] {
    TestCaseTable t = TestCaseTable::Read(Fixture("show_oracle.cases"), {"name", "file", "python", "reason"});
    t.RequireFilesIn("file", Fixture("")).RequireOneOf("python", {"yes", "no"});
    return t;
  }();
  return table;
}

class X509OracleFixture : public ::testing::TestWithParam<TestCase> {};

TEST_P(X509OracleFixture, AgreesWithOpenssl) {
  const TestCase& c = GetParam();
  SCOPED_TRACE(c.Trace());
  // The fixtures are DER files, which both tools read directly, so the same path serves twice.
  ExpectAgrees(Compare(Fixture(c["file"]), Fixture(c["file"]), true));
}

INSTANTIATE_TEST_SUITE_P(Table, X509OracleFixture, ::testing::ValuesIn(ShowCases().Rows()), TestCaseName());

TEST(X509Oracle, NegativeSerialIsTheMagnitudeOfTheStoredOctets) {
  // openssl prints the negative value (-7AFF, content 85 01); the probe prints the octets that
  // are kept with a 00 in front, and flags them.
  int status = -1;
  auto got = ProbeShow(Fixture("negative_serial.der"), &status);
  ASSERT_EQ(status, 0);
  // Read as a 16-bit two's complement number, 8501 is negative, and its magnitude is 10000 - 8501
  // = 7AFF in hex.
  EXPECT_EQ(RunOpenssl(Fixture("negative_serial.der"), true).serial, "-7AFF");
  EXPECT_EQ(got["serial"], "8501");
  EXPECT_EQ(got["negativeSerial"], "1");
}

TEST(X509Oracle, EveryRootAndFixtureAgreesWithPythonCryptography) {
  std::string command = std::string("/usr/bin/python3 '") + SELVARO_SOURCE_DIR + "/tests/pki/x509_python_oracle.py' '" +
                        SELVARO_PROBE + "'";
  // Without installed roots this loop adds nothing, and the test still runs on the fixtures
  // instead of being skipped.
  for (const std::string& file : RootFiles()) command += " '" + file + "'";
  for (const TestCase& c : ShowCases().Rows())
    if (c["python"] == "yes") command += " '" + Fixture(c["file"]) + "'";
  const ToolResult r = RunShell(command + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("0 mismatches"), std::string::npos) << r.out;
}

TEST(X509Oracle, KeySizeAgreesWithOpensslForRsaPss) {
  int status = -1;
  auto got = ProbeShow(Fixture("rsa_pss.der"), &status);
  ASSERT_EQ(status, 0);
  std::string text = ShellOutput("openssl x509 -inform DER -in '" + Fixture("rsa_pss.der") + "' -noout -text");
  // The probe's number is placed into openssl's own wording, for example "Public-Key: (2048 bit)".
  // A missing keyBits field would leave "( bit)", which does not match.
  EXPECT_NE(text.find("Public-Key: (" + got["keyBits"] + " bit)"), std::string::npos) << text;
  EXPECT_EQ(got["keyAlgorithm"], "RSA-PSS");
}

}  // namespace
}  // namespace selvaro
