// An import killed at each of its writes (strace injects SIGKILL at the n-th call of each call that
// changes files) leaves the store as it was or with whole entries, and the next import completes
// it; two imports at once import once.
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
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find('\t') + 1));
    std::sort(lines.begin(), lines.end());  // the store's order follows the certificates' hashes
    return lines;
  }
  int CountInCa() {
    HCERTSTORE h = CertOpenSystemStoreW(0, u"CA");
    int n = 0;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(h, nullptr); c != nullptr; c = CertEnumCertificatesInStore(h, c))
      ++n;
    CertCloseStore(h, 0);
    return n;
  }
};

TEST_F(ImportCrash, AKillAtAnyWriteLeavesNothingNewOrWholeEntriesAndTheNextImportCompletes) {
  const std::string twoKeys = std::string(SELVARO_FIXTURES_DIR) + "/wincrypt/two-keys.p12";
  // Every call by which the import changes files; each is killed at its 1st, 2nd, ... call until
  // the import runs to its end. (A kill at a flush leaves the files as a kill at the rename or write
  // after it does; flushes matter to a power cut, which no test here makes.)
  const char* calls[] = {"write", "rename", "renameat", "renameat2", "mkdir", "mkdirat", "unlink", "unlinkat"};
  const fs::path home = FHome, before = FDir.Path() / "before";
  for (bool ksp : {false, true}) {
    SCOPED_TRACE(ksp ? "key storage provider" : "cryptographic service provider");
    const std::string provider = ksp ? "Microsoft Software Key Storage Provider"
                                     : "Microsoft Enhanced RSA and AES Cryptographic Provider";
    const std::string whole[] = {"Key One\tprivate key in " + provider, "Key Two\tprivate key in " + provider};
    // A store that already holds a certificate of its own, which no import may touch.
    fs::remove_all(home);
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    Import("rsa2048", "Other", false);
    const std::string other = ListLines().at(0);
    fs::remove_all(before);
    fs::copy(home, before, fs::copy_options::recursive);
    const std::string import = std::string(SELVARO_CERTSTORE) + " import " + twoKeys + (ksp ? " --ksp" : "");
    std::map<std::string, int> kills;
    for (const char* call : calls) {
      for (int n = 1;; ++n) {
        SCOPED_TRACE(std::string(call) + " #" + std::to_string(n));
        fs::remove_all(home);
        fs::copy(before, home, fs::copy_options::recursive);
        ToolOptions options;
        options.input = "test\n";
        ToolResult r = RunShell("strace -f -qq -o /dev/null -e trace=" + std::string(call) + " -e inject=" + call +
                                    ":signal=KILL:when=" + std::to_string(n) + " " + import,
                                options);
        if (r.status == 0) break;  // it ran to its end: every call of this kind was a kill point
        ASSERT_TRUE(r.status == -1 || r.status == 128 + 9) << r.status << r.out << r.err;
        ++kills[call];
        // Nothing new, or whole entries: each one listed with a key that is there.
        for (const std::string& line : ListLines())
          EXPECT_TRUE(line == other || line == whole[0] || line == whole[1]) << line;
        EXPECT_LE(CountInCa(), 1);
        // The next import completes what the killed one began and clears what it left.
        std::string output;
        int status = CertStore("import " + twoKeys + (ksp ? " --ksp" : ""), "test\n", &output);
        EXPECT_TRUE(status == 0 || (status == 1 && output.find("in the stores already") != std::string::npos)) << output;
        std::vector<std::string> all = {whole[0], whole[1], other};
        std::sort(all.begin(), all.end());
        EXPECT_EQ(ListLines(), all);
        EXPECT_EQ(CountInCa(), 1);
        EXPECT_EQ(KeyCount(), 3u) << "no key without its certificate";
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
        ASSERT_LT(n, 200) << "the import never ran to its end";
      }
    }
    // The kill points were reached: keys, records and certificates are written and renamed.
    EXPECT_GT(kills["write"], 0);
    EXPECT_GT(kills["rename"] + kills["renameat"] + kills["renameat2"], 0);
    // The completed entries sign.
    HCERTSTORE my = CertOpenSystemStoreW(0, u"MY");
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(my, nullptr); c != nullptr; c = CertEnumCertificatesInStore(my, c))
      EXPECT_TRUE(SignsVerifiably(c, FDir));
    CertCloseStore(my, 0);
  }
}

// Four imports of one file started together, each held up at its first folder creation: the check
// and the write are one step, so one imports and the others find it there.
TEST_F(ImportCrash, ImportsAtOnceImportOnce) {
  std::string p12 = MakePfx("rsa2048", "Alice");
  std::string script;
  for (int i = 0; i < 4; ++i)
    script += "(echo test | strace -f -qq -o /dev/null -e trace=mkdir,mkdirat -e inject=mkdir,mkdirat:delay_enter=300000 " +
              std::string(SELVARO_CERTSTORE) + " import " + p12 + " > " + FDir.File("out" + std::to_string(i)) +
              " 2>&1; echo $? >> " + FDir.File("out" + std::to_string(i)) + ") & ";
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
