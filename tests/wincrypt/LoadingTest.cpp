// The provider module and libcrypto are loaded only when a provider, a key or a certificate hash is
// first needed, and a missing module fails the calls the way a provider that cannot be loaded does.
// Each case runs in a fresh child process (this suite has loaded the module long since).
#include <filesystem>

#include "tests/wincrypt/WinCryptTestSupport.h"

namespace selvaro::testing {
namespace {

class Loading : public WinCryptTest {
 protected:
  // A certificate (DER) to add to a store.
  std::string CertificateDer() {
    std::string der = FDir.File("cert.der");
    EXPECT_EQ(ShellStatus("openssl req -x509 -new -key " + RsaKeyFixture("rsa2048") +
                          " -subj /CN=Loading -days 2 -outform DER -out " + der + " 2>/dev/null"),
              0);
    return der;
  }

  // What the child printed for the steps, run over the core library `core`.
  std::string Child(const std::string& core, const std::vector<std::string>& steps) {
    std::vector<std::string> argv = {SELVARO_WINCRYPT_LOAD_CHILD, core};
    argv.insert(argv.end(), steps.begin(), steps.end());
    ToolResult r = RunTool(argv);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.out;
  }
};

TEST_F(Loading, ProviderModuleAndLibcryptoComeWithTheFirstCallThatNeedsThem) {
  std::string der = CertificateDer();
  struct Case {
    const char* what;
    std::vector<std::string> steps;
    const char* expected;
  } cases[] = {
      {"a provider context",
       {"mapped", "idle", "mapped", "acquire", "mapped"},
       "mapped crypto=0 module=0\n"
       "idle error=234 home=1\n"
       "mapped crypto=0 module=0\n"
       "acquire ok=1 error=0x00000000 handle=1\n"
       "mapped crypto=1 module=1\n"
       "live=0\n"},
      {"a key storage provider",
       {"ncrypt", "mapped"},
       "ncrypt status=0x00000000 error=0x00000000\n"
       "mapped crypto=1 module=1\n"
       "live=0\n"},
      {"a certificate's hash in a store",
       {"mapped", "add=" + der, "mapped"},
       "mapped crypto=0 module=0\n"
       "add ok=1 error=0x00000000 sha=20\n"
       "mapped crypto=1 module=1\n"
       "live=0\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Child(SELVARO_WINCRYPT_CORE, c.steps), c.expected) << c.what;
}

// The core alone in a folder: every provider call and the store calls that need a hash fail with
// NTE_PROV_DLL_NOT_FOUND; everything else keeps working and nothing crashes.
TEST_F(Loading, WithoutTheModuleProviderCallsFailAsForAProviderThatCannotBeLoaded) {
  std::string der = CertificateDer();
  std::filesystem::path lonely = FDir.Path() / "lib";
  std::filesystem::create_directory(lonely);
  std::filesystem::path core = lonely / std::filesystem::path(SELVARO_WINCRYPT_CORE).filename();
  std::filesystem::copy_file(SELVARO_WINCRYPT_CORE, core);
  EXPECT_EQ(Child(core.string(), {"idle", "acquire", "ncrypt", "import", "add=" + der, "acquire", "mapped"}),
            "idle error=234 home=1\n"
            "acquire ok=0 error=0x8009001e handle=0\n"
            "ncrypt status=0x8009001e error=0x8009001e\n"
            "import ok=0 error=0x8009001e\n"
            "add ok=0 error=0x8009001e sha=0\n"
            "acquire ok=0 error=0x8009001e handle=0\n"
            "mapped crypto=0 module=0\n"
            "live=0\n");
}

// The loader's "file=NAME [0];  needed by WHO" / "dynamically loaded by WHO" lines (LD_DEBUG=files)
// for the libraries whose names contain `name`.
std::vector<std::string> Loads(const std::string& debug, const std::string& name) {
  std::vector<std::string> lines;
  for (size_t pos = 0, end; pos < debug.size(); pos = end + 1) {
    end = debug.find('\n', pos);
    if (end == std::string::npos) end = debug.size();
    std::string line = debug.substr(pos, end - pos);
    size_t file = line.find("file=");
    if (file != std::string::npos && line.find(" by ") != std::string::npos &&
        line.substr(file, line.find(' ', file) - file).find(name) != std::string::npos)
      lines.push_back(line.substr(file));
  }
  return lines;
}

// The probe as a whole process: an XML round trip loads neither the module nor, on the stand-in's
// account, libcrypto, while listing "MY" (which acquires each certificate's key) loads the module
// and still works. A sanitizer build links libcurl into the probe, which brings libcrypto by itself.
TEST_F(Loading, ProbeLoadsLibcryptoOnlyForCommandsThatNeedAProvider) {
  ToolOptions debug;
  debug.env = {{"LD_DEBUG", "files"}};
  std::string in = FDir.Write("in.xml", "<?xml version=\"1.0\"?><a x=\"1\"><b>text</b></a>");
  ToolResult xml = RunTool({SELVARO_PROBE, "xml", "roundtrip", in, FDir.File("out.xml")}, debug);
  ASSERT_EQ(xml.status, 0) << xml.err;
  ASSERT_EQ(Loads(xml.err, "libselvaro_wincrypt.so").size(), 1u) << "LD_DEBUG printed nothing usable:\n" << xml.err;
  EXPECT_EQ(Loads(xml.err, "libselvaro_wincrypt_rsa").size(), 0u);
  for (const std::string& line : Loads(xml.err, "libcrypto")) EXPECT_EQ(line.find("selvaro"), std::string::npos) << line;
  bool curl = !Loads(xml.err, "libcurl").empty();
  if (!curl) {
    EXPECT_EQ(Loads(xml.err, "libcrypto").size(), 0u);
  }
  EXPECT_NE(ReadFileText(FDir.File("out.xml")).find("<b>text</b>"), std::string::npos);

  Import("rsa2048", "Listed", false);
  ToolResult list = RunTool({SELVARO_PROBE, "store", "list"}, debug);
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(list.out.starts_with("0\tListed\tyes\t")) << list.out;
  std::vector<std::string> module = Loads(list.err, "libselvaro_wincrypt_rsa");
  ASSERT_EQ(module.size(), 1u) << list.err;
  EXPECT_NE(module[0].find("dynamically loaded by"), std::string::npos) << module[0];
  std::vector<std::string> crypto = Loads(list.err, "libcrypto");
  ASSERT_EQ(crypto.size(), 1u) << list.err;
  if (!curl) {
    EXPECT_NE(crypto[0].find("libselvaro_wincrypt_rsa"), std::string::npos) << crypto[0];
  }
}

}  // namespace
}  // namespace selvaro::testing
