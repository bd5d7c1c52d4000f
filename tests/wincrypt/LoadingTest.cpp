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
      {"a key storage provider", {"ncrypt", "mapped"}, "ncrypt status=0x00000000 error=0x00000000\nmapped crypto=1 module=1\nlive=0\n"},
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

// The probe as a whole process: an XML round trip loads neither libcrypto nor the module, while
// listing "MY" (which acquires each certificate's key) loads both and still works.
TEST_F(Loading, ProbeLoadsLibcryptoOnlyForCommandsThatNeedAProvider) {
  ToolOptions debug;
  debug.env = {{"LD_DEBUG", "libs"}};
  std::string in = FDir.Write("in.xml", "<?xml version=\"1.0\"?><a x=\"1\"><b>text</b></a>");
  ToolResult xml = RunTool({SELVARO_PROBE, "xml", "roundtrip", in, FDir.File("out.xml")}, debug);
  ASSERT_EQ(xml.status, 0) << xml.err;
  EXPECT_NE(xml.err.find("libselvaro_wincrypt.so"), std::string::npos) << "LD_DEBUG printed nothing usable";
  EXPECT_EQ(xml.err.find("libcrypto"), std::string::npos);
  EXPECT_EQ(xml.err.find("libselvaro_wincrypt_rsa"), std::string::npos);
  EXPECT_NE(ReadFileText(FDir.File("out.xml")).find("<b>text</b>"), std::string::npos);

  Import("rsa2048", "Listed", false);
  ToolResult list = RunTool({SELVARO_PROBE, "store", "list"}, debug);
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(list.out.starts_with("0\tListed\tyes\t")) << list.out;
  EXPECT_NE(list.err.find("libselvaro_wincrypt_rsa"), std::string::npos);
  EXPECT_NE(list.err.find("libcrypto"), std::string::npos);
}

}  // namespace
}  // namespace selvaro::testing
