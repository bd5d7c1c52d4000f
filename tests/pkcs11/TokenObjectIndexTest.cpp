// Token objects taken by their index in the storage's numbering while logins renumber them. A
// login or logout anywhere on the token lists the storage's objects again, and SoftHSM2 then lists
// them in another order: an index a thread took before names another object after. A call by such
// an index is refused, so that C_DestroyObject never reaches an object other than the one meant
// (the keys token's private keys are the ones at stake). Each threaded test runs in a child
// process with a deadline: a deadlock fails it instead of holding up the suite.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "KeysTokenSupport.h"

namespace selvaro {
namespace {

using namespace p11test;

// Well beyond what the slowest build (ThreadSanitizer) takes.
constexpr std::chrono::seconds kDeadline{300};

// The refusal of a call by an object index a thread took before the storage's objects were listed
// again.
std::string ListedAgain() {
  return "The objects of the PKCS#11 module " + std::string(kSoftHsm) +
         " in this storage were listed again since this thread read them (a login or logout on the token, a "
         "refresh, or a removal by another thread): read the objects again (ObjectCount) first";
}

// A public session data object labelled label (it goes with the session, never onto the token).
TElPKCS11AttributeList DataTemplate(const std::string& label) {
  TElPKCS11AttributeList t;
  t.Add(CKA_LABEL, ByteArray(label.begin(), label.end()));
  t.Add(CKA_VALUE, ByteArray{'v', 'e', 'r', 'i'});
  return t;
}

// The storage's data objects by label (read while no other thread changes the storage).
std::multiset<std::string> DataLabels(TElPKCS11CertStorage& storage) {
  std::multiset<std::string> labels;
  for (int32_t i = 0; i < storage.ObjectCount(); ++i) {
    TElPKCS11Object* o = storage.GetPKCS11Object(i);
    if (o->ObjectType() != otData) continue;
    const ByteArray label = o->GetAttribute(CKA_LABEL);
    labels.emplace(label.begin(), label.end());
  }
  return labels;
}

// Storage A's read-write session is not logged in itself; storage B on the same token is. A adds
// a session data object and gets its index; B logs out and in again, which lists A's objects
// again (the private ones among them, B's login being the token's). A's removal by that index is
// refused and destroys nothing: every private key is still on the token. Once A has read its
// objects again it finds the data object and removes it, and only it.
TEST(TokenObjectIndex, TakenBeforeAnotherStoragesLoginIsRefused) {
  KeysTokenCopy token;
  const std::string listedBefore = TokenObjectListing(kKeysTokenLabel);
  ASSERT_NE(listedBefore.find("Private Key Object"), std::string::npos);
  TElPKCS11CertStorage a, b;
  OpenKeysToken(a, false, false);
  TElPKCS11SessionInfo* sessionB = OpenKeysToken(b);
  const int32_t before = a.ObjectCount();
  TElPKCS11AttributeList data = DataTemplate("geçici");
  const int32_t added = a.AddObject(otData, false, false, true, &data);
  ASSERT_EQ(added, before);
  sessionB->Logout();
  sessionB->Login(utUser, u"1234");
  ExpectError<EElPKCS11Error>([&] { a.RemoveObject(added); }, 0, ListedAgain());
  ExpectError<EElPKCS11Error>([&] { a.CopyObject(added, false, false, true, nullptr); }, 0, ListedAgain());
  ExpectError<EElPKCS11Error>([&] { a.GetPKCS11Object(added); }, 0, ListedAgain());
  EXPECT_EQ(TokenObjectListing(kKeysTokenLabel), listedBefore);

  EXPECT_EQ(a.ObjectCount(), before + 1);
  EXPECT_EQ(DataLabels(a).count("geçici"), 1u);
  const std::string label = "geçici";
  int32_t found = -1;
  for (int32_t i = 0; i < a.ObjectCount() && found < 0; ++i)
    if (a.GetPKCS11Object(i)->ObjectType() == otData &&
        a.GetPKCS11Object(i)->GetAttribute(CKA_LABEL) == ByteArray(label.begin(), label.end()))
      found = i;
  ASSERT_GE(found, 0);
  a.RemoveObject(found);
  EXPECT_EQ(a.ObjectCount(), before);
  EXPECT_EQ(DataLabels(a).count("geçici"), 0u);
  EXPECT_EQ(TokenObjectListing(kKeysTokenLabel), listedBefore);
  a.Close();
  b.Close();
}

struct ListCase {
  const char* name;
  bool signers;  // copies of the storage's certificates sign meanwhile
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class TokenObjectListWhileRelogging : public ::testing::TestWithParam<ListCase> {};

// One thread logs the storage's session out and in again and again; another adds 32 session data
// objects and removes them by the indexes AddObject returned, round after round (and, in the
// second case, copies of the RSA and EC certificates sign meanwhile). A removal is made or refused
// as taken before the objects were listed again, nothing else. Afterwards the token lists what it
// listed before (every private key is still there), the data objects left are exactly the ones
// whose removal was refused, and every signature made verifies with openssl.
TEST_P(TokenObjectListWhileRelogging, AddedObjectsGoByTheirIndexesAndNothingElseGoes) {
  if (testsupport::RanInChildProcess(kDeadline)) return;
  constexpr int kObjects = 32;
  constexpr int kRounds = 4;
  const ListCase& c = GetParam();
  KeysTokenCopy token;
  const std::string listedBefore = TokenObjectListing(kKeysTokenLabel);
  MessageToSign msg("nesneler eklenip silinirken oturum\n");
  TElPKCS11CertStorage storage;
  TElPKCS11SessionInfo* session = OpenKeysToken(storage);
  CopySigners signers(Sha256(msg.Text));
  if (c.signers) {
    signers.Lend(storage, "rsa2048", 2);
    signers.Lend(storage, "ec256", 2);
    signers.Start();
  }
  std::atomic<int> relogins{0};
  StepLoop relog(0, [&] {
    session->Logout();
    session->Login(utUser, u"1234");
    ++relogins;
  });
  std::multiset<std::string> left;
  std::vector<std::string> unexpected;
  int removed = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::pair<int32_t, std::string>> added;
    for (int i = 0; i < kObjects; ++i) {
      const std::string label = "geçici-" + std::to_string(round) + "-" + std::to_string(i);
      TElPKCS11AttributeList data = DataTemplate(label);
      try {
        added.emplace_back(storage.AddObject(otData, false, false, true, &data), label);
      } catch (const std::exception& e) {
        unexpected.push_back(std::string("AddObject: ") + e.what());
      }
    }
    for (auto it = added.rbegin(); it != added.rend(); ++it) {
      try {
        storage.RemoveObject(it->first);
        ++removed;
      } catch (const EElPKCS11Error& e) {
        if (e.what() != ListedAgain()) unexpected.push_back(std::string("RemoveObject: ") + e.what());
        left.insert(it->second);
      } catch (const std::exception& e) {
        unexpected.push_back(std::string("RemoveObject: ") + e.what());
        left.insert(it->second);
      }
    }
  }
  relog.Stop();
  EXPECT_EQ(relog.Join(), "");
  signers.Stop();
  EXPECT_GT(relogins.load(), 0);
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " unexpected errors, first: " << unexpected.front();
  EXPECT_EQ(DataLabels(storage), left) << removed << " removed";
  EXPECT_EQ(TokenObjectListing(kKeysTokenLabel), listedBefore);
  if (c.signers) {
    signers.SignOnceMore();
    signers.DropCopies();
    signers.ExpectVerified(token, msg);
  }
  storage.Close();
}

INSTANTIATE_TEST_SUITE_P(Writes, TokenObjectListWhileRelogging,
                         ::testing::Values(ListCase{"Relogs", false}, ListCase{"RelogsWhileCopiesSign", true}),
                         [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace selvaro
