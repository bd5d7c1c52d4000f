// NSS's soft token, a module that refuses to start without its library parameters: loaded with
// them, its slots and certificates are what NSS's own tools (modutil, certutil) list.
#include <gtest/gtest.h>

#include <regex>

#include "P11TestSupport.h"
#include "security/base/SBStrUtils.h"
#include "security/pkcs11/SBPKCS11Common.h"

// NSS's soft token never frees an NSPR lock it made in a C_Initialize it refused (the load
// without library parameters below): the module's own leak, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:PR_NewLock\n"; }

namespace selvaro {
namespace {

using namespace p11test;
using testsupport::RunShell;
using testsupport::ShellQuote;
using testsupport::ToolResult;

const char* kSoftoken = "libsoftokn3.so";

// A certificate database made by certutil with one certificate of the token fixture in it.
class NssDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    ToolResult r = RunShell("certutil -N -d " + ShellQuote("sql:" + FDir.Path().string()) + " --empty-password");
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunShell("certutil -A -d " + ShellQuote("sql:" + FDir.Path().string()) + " -n " + ShellQuote(kNickname) +
                 " -t ,, -i " + ShellQuote(FToken.WorkFile("signer.der")));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  TElPKCS11NSSParams Params() const {
    TElPKCS11NSSParams params;
    params.Enabled = true;
    params.ConfigDir = FromUTF8("sql:" + FDir.Path().string());
    params.ReadOnly = true;
    return params;
  }
  static constexpr const char* kNickname = "Ayşe İmza 'sertifika'";
  TokenCopy FToken;
  TempDir FDir;
};

TEST(NssParams, LibraryParametersText) {
  TElPKCS11NSSParams p;
  p.ConfigDir = u"sql:/tmp/a b";
  p.CertPrefix = u"it's";
  p.KeyPrefix = u"k\\";
  p.SecmodName = u"secmod.db";
  p.ReadOnly = true;
  p.NoModDB = true;
  EXPECT_EQ(p.LibraryParameters(),
            "configdir='sql:/tmp/a b' certPrefix='it\\'s' keyPrefix='k\\\\' secmod='secmod.db' flags=readOnly,noModDB");
  p.ReadOnly = p.NoModDB = false;
  p.ExtraParameters = u"tokenDescription='T'";
  EXPECT_EQ(p.LibraryParameters(),
            "configdir='sql:/tmp/a b' certPrefix='it\\'s' keyPrefix='k\\\\' secmod='secmod.db' tokenDescription='T'");
}

TEST_F(NssDatabase, SlotsAndCertificatesAreWhatNssToolsList) {
  TElPKCS11ModuleList list;
  // Without its parameters the module refuses every kind of initialize arguments.
  std::string refusal;
  ErrorCodeOf<EElPKCS11ModuleError>([&] { list.LoadModule(std::string(kSoftoken)); }, &refusal);
  EXPECT_NE(refusal.find("PKCS#11 provider DLL function returned fatal error: C_Initialize answered "
                         "CKR_ARGUMENTS_BAD to every form of its arguments (a module that needs library parameters, "
                         "as NSS's soft token does, answers so without them) (error code is 7)"),
            std::string::npos)
      << refusal;
  EXPECT_EQ(list.ModuleCount(), 0);

  TElPKCS11NSSParams params = Params();
  TPKCS11LoadOptions options;
  options.NSSParams = &params;
  TElPKCS11Module* m = list.LoadModule(std::string(kSoftoken), options);
  EXPECT_EQ(m->NSSLibraryParams(), params.LibraryParameters());

  ToolResult listing = RunShell("modutil -list -dbdir " + ShellQuote("sql:" + FDir.Path().string()));
  ASSERT_EQ(listing.status, 0) << listing.err;
  std::vector<std::string> slots, tokens;
  std::regex slot("\\bslot: (.*)"), token("\\btoken: (.*)");
  for (std::sregex_iterator it(listing.out.begin(), listing.out.end(), slot), end; it != end; ++it) slots.push_back((*it)[1]);
  for (std::sregex_iterator it(listing.out.begin(), listing.out.end(), token), end; it != end; ++it) tokens.push_back((*it)[1]);
  ASSERT_EQ(static_cast<size_t>(m->GetSlotCount()), slots.size());
  ASSERT_EQ(tokens.size(), slots.size());
  int32_t database = -1;
  for (int32_t i = 0; i < m->GetSlotCount(); ++i) {
    EXPECT_EQ(ToUTF8(m->GetSlot(i)->SlotDescription()), slots[static_cast<size_t>(i)]);
    EXPECT_EQ(ToUTF8(m->GetSlot(i)->TokenLabel()), tokens[static_cast<size_t>(i)]);
    if (tokens[static_cast<size_t>(i)] == "NSS Certificate DB") database = i;
  }
  ASSERT_GE(database, 0);

  // The certificate certutil put in is the database token's one certificate, under its nickname.
  TElPKCS11SessionInfo* s = m->OpenSession(database, true);
  s->RefreshObjects();
  std::vector<TElPKCS11X509CertificateObject*> certs;
  for (int32_t i = 0; i < s->ObjectCount(); ++i)
    if (auto* c = dynamic_cast<TElPKCS11X509CertificateObject*>(s->Objects(i))) certs.push_back(c);
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(ToUTF8(certs[0]->ObjectLabel()), kNickname);
  ByteArray value = certs[0]->Value();
  EXPECT_EQ(std::string(value.begin(), value.end()), ReadFileBytes(FToken.Work("signer.der")));
  m->CloseSession(s);
  list.UnloadModule(m);
}

}  // namespace
}  // namespace selvaro
