// An import or a removal killed at each of its writes (strace injects SIGKILL at the n-th call of
// each call that changes files) leaves the store as it was or with whole entries: the next import
// completes it, and after any command no key is left that no certificate names; two imports at
// once import once.
#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "tests/wincrypt/WinCryptTestSupport.h"

namespace selvaro::testing {
namespace {

namespace fs = std::filesystem;

class ImportCrash : public WinCryptTest {
 protected:
  std::vector<std::string> ListLines() {
    std::string output;
    EXPECT_EQ(CertStore("list", "", &output), 0) << output;
    std::vector<std::string> lines;
    std::istringstream in(output);
    // Position and thumbprint dropped: subject and key stay.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find('\t', line.find('\t') + 1) + 1));
    std::sort(lines.begin(), lines.end());  // the store's order follows the certificates' hashes
    return lines;
  }
  // The thumbprint of the certificate a listing shows with `who` (its subject and key), empty
  // when there is none.
  static std::string ThumbprintIn(const std::string& listing, const std::string& who) {
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);)
      if (line.ends_with("\t" + who)) return line.substr(line.find('\t') + 1, 40);
    return {};
  }
  // Runs the command, killed at the n-th call of `call`: it must have been killed there.
  static void KilledAt(const std::string& call, int n, const std::string& command, const ToolOptions& options = {}) {
    ToolResult r = RunShell(Traced("-e trace=" + call + " -e inject=" + call + ":signal=KILL:when=" + std::to_string(n), command),
                            options);
    ASSERT_TRUE(r.status == -1 || r.status == 128 + 9) << r.status << r.out << r.err;
  }
  int CountInCa() {
    HeldStore h(CertOpenSystemStoreW(0, u"CA"));
    return static_cast<int>(CertificatesIn(h).size());
  }
};

// The kill points of a command: each call of `calls` that touches the store folder, numbered per
// call name as strace counts them, from a run that shows each descriptor's path (-y).
std::vector<std::pair<std::string, int>> KillPoints(const std::string& calls, const std::string& command,
                                                    const std::string& home, const std::string& log,
                                                    const ToolOptions& options) {
  EXPECT_EQ(RunShell(Traced("-y -e trace=" + calls, command, log), options).status, 0);
  std::vector<std::pair<std::string, int>> points;
  std::map<std::string, int> seen;
  std::istringstream lines(ReadFileText(log));
  for (std::string line; std::getline(lines, line);) {
    size_t name = line.find_first_not_of("0123456789 "), open = line.find('(');
    if (name == std::string::npos || open == std::string::npos || open < name) continue;
    std::string call = line.substr(name, open - name);
    int n = ++seen[call];
    if (line.find(home + "/") != std::string::npos) points.push_back({call, n});
  }
  return points;
}

TEST_F(ImportCrash, AKillAtAnyWriteLeavesNothingNewOrWholeEntriesAndTheNextImportCompletes) {
  // The calls by which the import changes files, and for the key storage provider its flushes as
  // well: killed at the flush of a key written under a temporary name, the import leaves that key
  // in the clear. (The containers' key files are written and swept alike.)
  const std::string changes = "write,rename,renameat,renameat2,mkdir,mkdirat,unlink,unlinkat";
  const std::string flushes = changes + ",fsync";
  const fs::path home = FHome, before = FDir.Path() / "before";
  struct Mode {
    const char* what;
    std::string file, option, provider;
    std::vector<std::string> names;  // the certificates the file brings with their keys
    int chain;                       // and those it brings for "CA"
    std::string calls;               // the kill points
    bool rsa = true;
  } modes[] = {
      {"two keys and a chain into containers", std::string(SELVARO_FIXTURES_DIR) + "/wincrypt/two-keys.p12", "",
       "Microsoft Enhanced RSA and AES Cryptographic Provider", {"Key One", "Key Two"}, 1, changes},
      {"one key into the key storage provider", MakePfx("rsa1024e3", "Solo"), " --ksp",
       "Microsoft Software Key Storage Provider", {"Solo"}, 0, flushes},
      {"an EC key, which goes to the key storage provider", MakeEcPfx("Curve"), "",
       "Microsoft Software Key Storage Provider", {"Curve"}, 0, flushes, false},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.what);
    std::vector<std::string> whole;
    for (const std::string& name : mode.names) whole.push_back(name + "\tprivate key in " + mode.provider);
    // A store that already holds a certificate of its own, which no import may touch.
    fs::remove_all(home);
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    Import("rsa2048", "Other", false);
    const std::string other = ListLines().at(0);
    std::vector<std::string> all = whole;
    all.push_back(other);
    std::sort(all.begin(), all.end());
    fs::remove_all(before);
    fs::copy(home, before, fs::copy_options::recursive);
    auto restore = [&] {
      fs::remove_all(home);
      fs::copy(before, home, fs::copy_options::recursive);
    };
    const std::string import = "import " + mode.file + mode.option;
    ToolOptions options;
    options.input = "test\n";
    // Other calls, such as a sanitizer's writes to its own pipe, are no kill points.
    const auto points = KillPoints(mode.calls, std::string(SELVARO_CERTSTORE) + " " + import, home.string(),
                                   FDir.File("calls.log"), options);
    auto killed = [&](const char* call) {
      return std::count_if(points.begin(), points.end(), [&](const auto& p) { return p.first.starts_with(call); });
    };
    // Keys, records and certificates are written and renamed into place.
    EXPECT_GT(killed("write"), 3);
    EXPECT_GT(killed("rename"), 3);
    if (mode.calls == flushes) {
      EXPECT_GT(killed("fsync"), 3);
    }
    for (const auto& [call, n] : points) {
      SCOPED_TRACE(call + " #" + std::to_string(n));
      restore();
      ASSERT_NO_FATAL_FAILURE(KilledAt(call, n, std::string(SELVARO_CERTSTORE) + " " + import, options));
      // Nothing new, or whole entries: each one listed with a key that is there. The listing alone
      // clears what the kill left: no key that no certificate names, no key in a temporary file.
      const std::vector<std::string> listed = ListLines();
      for (const std::string& line : listed)
        EXPECT_TRUE(line == other || std::find(whole.begin(), whole.end(), line) != whole.end()) << line;
      EXPECT_EQ(KeyCount(), listed.size()) << "no key without its certificate after a listing";
      EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << "after a listing";
      EXPECT_LE(CountInCa(), mode.chain);
      // The next import completes what the killed one began and clears what it left.
      std::string output;
      int status = CertStore(import, "test\n", &output);
      EXPECT_TRUE(status == 0 || (status == 1 && output.find("in the stores already") != std::string::npos)) << output;
      EXPECT_EQ(ListLines(), all);
      EXPECT_EQ(CountInCa(), mode.chain);
      EXPECT_EQ(KeyCount(), all.size()) << "no key without its certificate";
      EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
    // The completed entries sign (an EC key's signatures are checked by the damaged-store tests).
    if (mode.rsa) {
      HeldStore my(CertOpenSystemStoreW(0, u"MY"));
      for (const HeldCert& c : CertificatesIn(my)) EXPECT_TRUE(SignsVerifiably(c, FDir));
    }
  }
}

TEST_F(ImportCrash, ARemovalKilledAnywhereLeavesNoKeyThatNoCertificateNamesAfterOneMoreCommand) {
  const std::string calls = "write,rename,renameat,renameat2,unlink,unlinkat,rmdir,fsync";
  const fs::path home = FHome, before = FDir.Path() / "before";
  Import("rsa2048", "Alice", false);
  Import("rsa1024e3", "Erin", true);
  const std::string alice = "Alice\tprivate key in Microsoft Enhanced RSA and AES Cryptographic Provider",
                    erin = "Erin\tprivate key in Microsoft Software Key Storage Provider";
  ASSERT_EQ(ListLines(), (std::vector<std::string>{alice, erin}));
  fs::copy(home, before, fs::copy_options::recursive);
  auto restore = [&] {
    fs::remove_all(home);
    fs::copy(before, home, fs::copy_options::recursive);
  };
  // Each certificate by its thumbprint, as the listing shows it.
  std::string listing;
  ASSERT_EQ(CertStore("list", "", &listing), 0);
  for (const std::string& who : {alice, erin}) {
    SCOPED_TRACE(who);
    const std::string thumbprint = ThumbprintIn(listing, who);
    ASSERT_EQ(thumbprint.size(), 40u) << listing;
    const std::string remove = std::string(SELVARO_CERTSTORE) + " remove " + thumbprint;
    const std::string other = who == alice ? erin : alice;
    restore();
    auto points = KillPoints(calls, remove, home.string(), FDir.File("calls.log"), {});
    EXPECT_GE(points.size(), 5u);
    for (const auto& [call, n] : points) {
      SCOPED_TRACE(call + " #" + std::to_string(n));
      restore();
      ASSERT_NO_FATAL_FAILURE(KilledAt(call, n, remove));
      // One more command (a listing) finishes or undoes the removal: the certificate is whole or
      // gone, and every key left is named by a certificate.
      std::vector<std::string> listed = ListLines();
      EXPECT_TRUE(listed == (std::vector<std::string>{alice, erin}) || listed == std::vector<std::string>{other})
          << listed.size();
      EXPECT_EQ(KeyCount(), listed.size()) << "no key without its certificate";
      EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
  }
}

// A removal that leaves the key in place (a copy in CA names it too), killed at each of its
// writes: after one more command the certificate is in MY with its key, or gone from MY, and its
// key is there either way; never a certificate that lost its key record.
TEST_F(ImportCrash, ARemovalThatKeepsTheKeyKilledAnywhereLeavesTheEntryWholeOrGone) {
  const std::string calls = "write,rename,renameat,renameat2,unlink,unlinkat,rmdir,fsync";
  const fs::path home = FHome, before = FDir.Path() / "before";
  Import("rsa2048", "Alice", false);
  Import("rsa1024e3", "Erin", true);
  {
    HeldStore my(CertOpenSystemStoreW(0, u"MY")), ca(CertOpenSystemStoreW(0, u"CA"));
    for (const HeldCert& c : CertificatesIn(my)) ASSERT_TRUE(CertAddCertificateContextToStore(ca, c, CERT_STORE_ADD_NEW, nullptr));
  }
  const std::string alice = "Alice\tprivate key in Microsoft Enhanced RSA and AES Cryptographic Provider",
                    erin = "Erin\tprivate key in Microsoft Software Key Storage Provider";
  ASSERT_EQ(ListLines(), (std::vector<std::string>{alice, erin}));
  fs::copy(home, before, fs::copy_options::recursive);
  auto restore = [&] {
    fs::remove_all(home);
    fs::copy(before, home, fs::copy_options::recursive);
  };
  std::string listing;
  ASSERT_EQ(CertStore("list", "", &listing), 0);
  for (const std::string& who : {alice, erin}) {
    SCOPED_TRACE(who);
    const std::string thumbprint = ThumbprintIn(listing, who);
    ASSERT_EQ(thumbprint.size(), 40u) << listing;
    const std::string remove = std::string(SELVARO_CERTSTORE) + " remove " + thumbprint;
    const std::string other = who == alice ? erin : alice;
    restore();
    std::string said;
    ASSERT_EQ(CertStore("remove " + thumbprint, "", &said), 0) << said;
    ASSERT_NE(said.find("(its private key stays: another certificate uses it)"), std::string::npos) << said;
    restore();
    auto points = KillPoints(calls, remove, home.string(), FDir.File("calls.log"), {});
    EXPECT_GE(points.size(), 5u);
    for (const auto& [call, n] : points) {
      SCOPED_TRACE(call + " #" + std::to_string(n));
      restore();
      ASSERT_NO_FATAL_FAILURE(KilledAt(call, n, remove));
      std::vector<std::string> listed = ListLines();
      EXPECT_TRUE(listed == (std::vector<std::string>{alice, erin}) || listed == std::vector<std::string>{other})
          << (listed.empty() ? std::string() : listed[0]) << " / " << listed.size();
      EXPECT_EQ(KeyCount(), 2u) << "a key was deleted that a copy in CA names";
      EXPECT_EQ(CountInCa(), 2);
      EXPECT_EQ(Leftovers(), std::vector<std::string>{});
      HeldStore my(CertOpenSystemStoreW(0, u"MY"));
      for (const HeldCert& c : CertificatesIn(my)) EXPECT_TRUE(SignsVerifiably(c, FDir));
    }
  }
}

// Four imports of one file started together, each held up at its first folder creation: the check
// and the write are one step, so one imports and the others find it there.
TEST_F(ImportCrash, ImportsAtOnceImportOnce) {
  std::string p12 = MakePfx("rsa2048", "Alice");
  std::string script;
  for (int i = 0; i < 4; ++i)
    script += "(echo test | " +
              Traced("-e trace=mkdir,mkdirat -e inject=mkdir,mkdirat:delay_enter=300000",
                     std::string(SELVARO_CERTSTORE) + " import " + p12) +
              " > " + FDir.File("out" + std::to_string(i)) + " 2>&1; echo $? >> " + FDir.File("out" + std::to_string(i)) +
              ") & ";
  ASSERT_EQ(ShellStatus(script + "wait"), 0);
  int imported = 0, present = 0;
  for (int i = 0; i < 4; ++i) {
    std::string out = ReadFileText(FDir.File("out" + std::to_string(i)));
    if (out.find("imported \"Alice\"") != std::string::npos && out.ends_with("\n0\n")) ++imported;
    else if (out.find("\"Alice\" is already in MY") != std::string::npos && out.ends_with("\n1\n")) ++present;
    else ADD_FAILURE() << out;
  }
  EXPECT_EQ(imported, 1);
  EXPECT_EQ(present, 3);
  EXPECT_EQ(ListLines(), std::vector<std::string>{"Alice\tprivate key in Microsoft Enhanced RSA and AES Cryptographic Provider"});
  EXPECT_EQ(KeyCount(), 1u);
}

}  // namespace
}  // namespace selvaro::testing
