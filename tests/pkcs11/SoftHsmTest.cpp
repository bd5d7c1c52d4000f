// The token layer against SoftHSM2, with softhsm2-util and pkcs11-tool as the oracles.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "P11TestSupport.h"
#include "security/base/SBStrUtils.h"
#include "security/pkcs11/SBPKCS11Common.h"

namespace selvaro {
namespace {

using namespace p11test;

// Loads SoftHSM2 through the shared module list for each test. The token copy is a member, so it
// exists before SetUp loads the library and goes away after TearDown has unloaded it.
class SoftHsm : public ::testing::Test {
 protected:
  void SetUp() override { FModule = PKCS11ModuleList().LoadModule(std::string(kSoftHsm)); }
  void TearDown() override {
    // Still null if the load raised, because TearDown runs even after a failed SetUp.
    if (FModule) PKCS11ModuleList().UnloadModule(FModule);
  }
  // Finds the test token by its label, so the tests don't depend on its position. Returns -1 when
  // no slot carries it.
  int32_t TokenSlot() {
    for (int32_t i = 0; i < FModule->GetSlotCount(); ++i)
      if (FModule->GetSlot(i)->TokenLabel() == u"Selvaro Test") return i;
    return -1;
  }
  TokenCopy FToken;
  TElPKCS11Module* FModule = nullptr;
};

// Drops the trailing blanks that the patterns below capture with the rest of the line. A label of
// blanks alone becomes empty.
std::string Trim(const std::string& s) {
  size_t e = s.find_last_not_of(' ');
  return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

TEST_F(SoftHsm, SlotsEqualSoftHsmUtil) {
  std::string out = ShellOutput("softhsm2-util --show-slots 2>/dev/null");
  std::regex desc("Description: +(.*)"), label("Label: +(.*)");
  std::vector<std::string> descriptions, labels;
  for (std::sregex_iterator it(out.begin(), out.end(), desc), end; it != end; ++it) descriptions.push_back(Trim((*it)[1]));
  for (std::sregex_iterator it(out.begin(), out.end(), label), end; it != end; ++it) labels.push_back(Trim((*it)[1]));
  // Both sizes must agree before the loop, which uses the slot index for the two lists as well and
  // so also checks the order of the slots.
  ASSERT_EQ(static_cast<size_t>(FModule->GetSlotCount()), descriptions.size());
  ASSERT_EQ(labels.size(), descriptions.size());
  for (int32_t i = 0; i < FModule->GetSlotCount(); ++i) {
    TElPKCS11SlotInfo* s = FModule->GetSlot(i);
    EXPECT_EQ(ToUTF8(s->SlotDescription()), descriptions[static_cast<size_t>(i)]);
    EXPECT_EQ(ToUTF8(s->TokenLabel()), labels[static_cast<size_t>(i)]);
    EXPECT_TRUE(s->TokenPresent());
  }
  EXPECT_GE(TokenSlot(), 0);
  // The same module through its other spelling is the same module.
  TElPKCS11Module* again = PKCS11ModuleList().LoadModule(CanonicalModulePath(kSoftHsm));
  EXPECT_EQ(again, FModule);
  // One use from SetUp and one from this load. The unload below gives the second back, leaving the
  // last for TearDown.
  EXPECT_EQ(FModule->UseCount(), 2);
  PKCS11ModuleList().UnloadModule(again);
}

TEST_F(SoftHsm, SpareSlotDoesNotOpen) {
  for (int32_t i = 0; i < FModule->GetSlotCount(); ++i) {
    if (i == TokenSlot()) continue;
    // 0xE1 is CKR_TOKEN_NOT_RECOGNIZED, the answer for a slot whose token is not initialised.
    EXPECT_EQ(ErrorCodeOf<EElPKCS11Error>([&] { FModule->OpenSession(i, true); }), 0xE1);
    EXPECT_EQ(FModule->GetSessionCount(), 0);
  }
}

TEST_F(SoftHsm, CertificatesEqualPkcs11ToolsAndKeysAppearAfterLogin) {
  int32_t slot = TokenSlot();
  ASSERT_GE(slot, 0);
  TElPKCS11SessionInfo* s = FModule->OpenSession(slot, true);
  s->RefreshObjects();
  // Reads the session's current list on each call, so the same lambda serves before login, after
  // it and after logout.
  auto count = [&](TSBPKCS11ObjectType t) {
    int n = 0;
    for (int32_t i = 0; i < s->ObjectCount(); ++i) n += s->Objects(i)->ObjectType() == t;
    return n;
  };
  EXPECT_EQ(count(otX509Certificate), 3);
  EXPECT_EQ(count(otPrivateKey), 0);
  EXPECT_EQ(count(otData), 28);
  // 3 certificates and 28 data objects leave 2, the public keys. Login adds the 2 private keys,
  // which makes 35.
  EXPECT_EQ(s->ObjectCount(), 33);

  std::string refusal;
  EXPECT_EQ(ErrorCodeOf<EElPKCS11Error>([&] { s->Login(utUser, u"9999"); }, &refusal), 0xA0);
  EXPECT_NE(refusal.find("CKR_PIN_INCORRECT"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("C_Login"), std::string::npos) << refusal;
  s->Login(utUser, u"1234");
  // The list was read before the login, so the private keys appear only once it is read again.
  s->RefreshObjects();
  EXPECT_EQ(s->ObjectCount(), 35);
  EXPECT_EQ(count(otPrivateKey), 2);
  EXPECT_EQ(count(otPublicKey), 2);
  EXPECT_EQ(count(otData), 28);

  // Each certificate's value is what pkcs11-tool reads for its id.
  TempDir dir;
  for (int32_t i = 0; i < s->ObjectCount(); ++i) {
    auto* cert = dynamic_cast<TElPKCS11X509CertificateObject*>(s->Objects(i));
    if (!cert) continue;
    ByteArray id = cert->KeyID();
    ASSERT_EQ(id.size(), 1u);
    // Correct just for ids 0 to 9: 3 becomes "03", but 10 would become "010", which is not the hex
    // of that byte.
    std::string hex = "0" + std::to_string(id[0]);
    fs::path out = dir.Path() / ("cert" + hex + ".der");
    int status = 0;
    ShellOutput("pkcs11-tool --module " + std::string(kSoftHsm) + " --token-label '" + kTokenLabel +
                   "' --read-object --type cert --id " + hex + " -o '" + out.string() + "' 2>&1",
               &status);
    ASSERT_EQ(status, 0);
    std::string expected = ReadFileBytes(out);
    ByteArray value = cert->Value();
    EXPECT_EQ(std::string(value.begin(), value.end()), expected) << hex;
    // The key search binds by CKA_ID (softhsm2-util leaves CKA_SUBJECT of keys empty).
    TElPKCS11Object* key = s->GetObjectBySubjectOrID(otPrivateKey, cert->Subject(), id, true, true);
    // Three certificates share two private keys, and the one with id 3 has none. The search must
    // return null here and not another certificate's key.
    if (id[0] == 3) {
      EXPECT_EQ(key, nullptr);
    } else {
      // Fatal on null, since the casts below are dereferenced at once.
      ASSERT_NE(key, nullptr) << hex;
      EXPECT_EQ(dynamic_cast<TElPKCS11PrivateKeyObject*>(key)->KeyID(), id);
      EXPECT_EQ(dynamic_cast<TElPKCS11KeyObject*>(key)->KeyType(), 0x7401);
      EXPECT_TRUE(dynamic_cast<TElPKCS11PrivateKeyObject*>(key)->Subject().empty());
    }
  }
  s->Logout();
  s->RefreshObjects();
  // Logging out hides the private keys from a fresh listing, though the session itself is still
  // open.
  EXPECT_EQ(count(otPrivateKey), 0);
  FModule->CloseSession(s);
}

}  // namespace
}  // namespace selvaro
