// Token objects taken by their index while logins list them again. A login or logout anywhere on
// the token lists the storage's objects again, and SoftHSM2 then lists them in another order and
// under other handles; an index still names the object it named, so that C_DestroyObject never
// reaches an object other than the one meant (the keys token's private keys are the ones at
// stake). Each threaded test runs in a child process with a deadline: a deadlock fails it instead
// of holding up the suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <functional>
#include <vector>

#include "KeysTokenSupport.h"

namespace selvaro {
namespace {

using namespace p11test;

// Well beyond what the slowest build (ThreadSanitizer) takes.
constexpr std::chrono::seconds kDeadline{300};

// The keys token and the test token in one SoftHSM2 configuration.
class TwoTokenCopies {
 public:
  TwoTokenCopies() {
    fs::copy(fs::path(SELVARO_TOKEN_MASTER) / "tokens", FKeys.Dir() / "tokens", fs::copy_options::recursive);
  }

 private:
  TokenCopy FTest;      // makes the test token's master once
  KeysTokenCopy FKeys;  // its configuration is the process's
};

// A public session data object labelled label (it goes with the session, never onto the token).
TElPKCS11AttributeList DataTemplate(const std::string& label) {
  TElPKCS11AttributeList t;
  t.Add(CKA_LABEL, ByteArray(label.begin(), label.end()));
  t.Add(CKA_VALUE, ByteArray{'v', 'e', 'r', 'i'});
  return t;
}

// The storage's data objects by label (read while no other thread changes the storage); gone
// indexes are passed over.
std::multiset<std::string> DataLabels(TElPKCS11CertStorage& storage) {
  std::multiset<std::string> labels;
  for (int32_t i = 0; i < storage.ObjectCount(); ++i) {
    TElPKCS11Object* o = nullptr;
    try {
      o = storage.GetPKCS11Object(i);
    } catch (const EElPKCS11Error& e) {
      if (e.what() == GoneObject(i)) continue;  // its index stays, refused
      throw;
    }
    if (o->ObjectType() != otData) continue;
    const ByteArray label = o->GetAttribute(CKA_LABEL);
    labels.emplace(label.begin(), label.end());
  }
  return labels;
}

// Storage A's read-write session is not logged in itself; storage B on the same token is. A adds
// a session data object and gets its index; B logs out and in again, which lists A's objects
// again (the private ones among them, B's login being the token's). The index still names the
// data object: A's removal by it destroys that object and nothing else (every private key is
// still on the token), and the index is refused as gone afterwards.
TEST(TokenObjectIndex, KeptThroughAnotherStoragesLogin) {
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
  const std::string label = "geçici";
  EXPECT_EQ(a.GetPKCS11Object(added)->GetAttribute(CKA_LABEL), ByteArray(label.begin(), label.end()));
  a.RemoveObject(added);
  EXPECT_EQ(a.ObjectCount(), before + 1);
  EXPECT_EQ(DataLabels(a).count("geçici"), 0u);
  ExpectError<EElPKCS11Error>([&] { a.GetPKCS11Object(added); }, 0, GoneObject(added));
  ExpectError<EElPKCS11Error>([&] { a.RemoveObject(added); }, 0, GoneObject(added));
  EXPECT_EQ(TokenObjectListing(kKeysTokenLabel), listedBefore);
  a.Close();
  b.Close();
}

// The objects of the storage as (class, label, ID), each index once; gone indexes are skipped (and
// must be refused saying so).
// between runs before each index is used.
std::vector<std::string> Listing(TElPKCS11CertStorage& storage, std::vector<std::string>* unexpected = nullptr,
                                 const std::function<void()>& between = {}) {
  std::vector<std::string> listed;
  for (int32_t i = 0; i < storage.ObjectCount(); ++i) {
    if (between) between();
    try {
      TElPKCS11Object* o = storage.GetPKCS11Object(i);
      const ByteArray label = o->GetAttribute(CKA_LABEL), id = o->GetAttribute(CKA_ID);
      listed.push_back(std::to_string(o->ObjectType()) + "/" + std::string(label.begin(), label.end()) + "/" +
                       ToUTF8(BinaryToString(id)));
    } catch (const EElPKCS11Error& e) {
      if (unexpected && e.what() != GoneObject(i)) unexpected->push_back(e.what());
    }
  }
  return listed;
}

// The road an index took before it is used, in the cases where the old numbering gave it to
// another object: every one still names the data object it was given for, its removal destroys
// that object alone, and every object of both tokens is still there after.
TEST(TokenObjectIndex, AnIndexNamesItsObjectWhateverCameBetween) {
  if (testsupport::RanInChildProcess(kDeadline)) return;
  struct Road {
    const char* name;
    // What comes between AddObject's index and its use: a (two sessions, 0 and 1, on the keys
    // token; the object is in session 1), b (another storage on the token).
    std::function<void(TElPKCS11CertStorage& a, TElPKCS11SessionInfo* other)> between;
    bool onAnotherThread;  // the index is used by a thread that never read a count
    bool twoSessions;      // the object is added to a's second session (else its only one)
  };
  const Road roads[] = {
      {"this thread's own AddObject to a session before the object's",
       [](TElPKCS11CertStorage& a, TElPKCS11SessionInfo*) {
         TElPKCS11AttributeList data = DataTemplate("önce");
         a.AddObject(0, otData, false, false, true, &data);
       },
       false, true},
      {"another storage's logout and login, the count read again",
       [](TElPKCS11CertStorage& a, TElPKCS11SessionInfo* other) {
         other->Logout();
         other->Login(utUser, u"1234");
         a.ObjectCount();
       },
       false, false},
      {"another storage's logout and login, used by a thread that read no count",
       [](TElPKCS11CertStorage&, TElPKCS11SessionInfo* other) {
         other->Logout();
         other->Login(utUser, u"1234");
       },
       true, false},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    TwoTokenCopies tokens;
    const std::string keysBefore = TokenObjectListing(kKeysTokenLabel), testBefore = TokenObjectListing(kTokenLabel);
    TElPKCS11CertStorage a, b;
    OpenKeysToken(a, false, false);
    if (road.twoSessions) a.OpenSession(KeysTokenSlot(a), false);
    TElPKCS11SessionInfo* other = OpenKeysToken(b);
    TElPKCS11AttributeList data = DataTemplate("bu");
    const int32_t index = a.AddObject(a.SessionCount() - 1, otData, false, false, true, &data);
    road.between(a, other);
    const auto use = [&] {
      const ByteArray label = a.GetPKCS11Object(index)->GetAttribute(CKA_LABEL);
      EXPECT_EQ(std::string(label.begin(), label.end()), "bu");
      a.RemoveObject(index);
    };
    if (road.onAnotherThread) {
      std::string error;
      std::thread([&] {
        try {
          use();
        } catch (const std::exception& e) {
          error = e.what();
        }
      }).join();
      EXPECT_EQ(error, "");
    } else {
      use();
    }
    EXPECT_EQ(DataLabels(a).count("bu"), 0u);
    ExpectError<EElPKCS11Error>([&] { a.GetPKCS11Object(index); }, 0, GoneObject(index));
    EXPECT_EQ(TokenObjectListing(kKeysTokenLabel), keysBefore);
    EXPECT_EQ(TokenObjectListing(kTokenLabel), testBefore);
    a.Close();
    b.Close();
  }
}

// A storage lists its objects by index, the count read in the loop, while another storage logs
// out and in again between the indexes: no listing holds an object twice, every index names what
// it named (or is refused as gone while its object is hidden), and a removal of an object just
// added right after the other storage's login goes through and leaves nothing behind.
TEST(TokenObjectIndex, ListingsWhileAnotherStorageRelogsHoldEachObjectOnce) {
  KeysTokenCopy token;
  const std::string listedBefore = TokenObjectListing(kKeysTokenLabel);
  TElPKCS11CertStorage a, b;
  OpenKeysToken(a, false, false);
  TElPKCS11SessionInfo* other = OpenKeysToken(b);
  const std::vector<std::string> first = Listing(a);
  std::vector<std::string> unexpected;
  for (int every : {1, 3, 7}) {
    int n = 0;
    std::vector<std::string> listed = Listing(a, &unexpected, [&] {
      if (++n % every) return;
      other->Logout();
      other->Login(utUser, u"1234");
    });
    std::vector<std::string> sorted = listed;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "an object listed twice";
    EXPECT_EQ(listed, first) << "relogged every " << every << " indexes";
  }
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  other->Logout();
  other->Login(utUser, u"1234");
  TElPKCS11AttributeList data = DataTemplate("hemen");
  a.RemoveObject(a.AddObject(otData, false, false, true, &data));
  EXPECT_EQ(DataLabels(a).count("hemen"), 0u);
  EXPECT_EQ(TokenObjectListing(kKeysTokenLabel), listedBefore);
  a.Close();
  b.Close();
}

// A certificate keeps its index through a logout and login in on-demand mode, and so does a key;
// while the logout hides the private keys their indexes are refused as gone, and they come back
// to them.
TEST(TokenObjectIndex, CertificatesAndKeysKeepTheirIndexesThroughARelogin) {
  for (bool onDemand : {false, true}) {
    SCOPED_TRACE(onDemand ? "on demand" : "session opened for good");
    KeysTokenCopy token;
    TElPKCS11CertStorage storage;
    TElPKCS11SessionInfo* session = OpenKeysToken(storage, onDemand);
    const int32_t cert = CertificateIndex(storage, "rsa2048");
    ASSERT_GE(cert, 0);
    const int32_t keys = storage.KeyCount();
    std::vector<std::string> keyIDs;
    for (int32_t i = 0; i < keys; ++i) keyIDs.push_back(ToUTF8(BinaryToString(storage.KeyContext(i).FID)));
    session->Logout();
    EXPECT_EQ(CertificateIndex(storage, "rsa2048"), cert);
    int32_t gone = 0;
    for (int32_t i = 0; i < storage.KeyCount(); ++i) {
      try {
        storage.KeyContext(i);
      } catch (const EElCertStorageError& e) {
        EXPECT_EQ(std::string(e.what()), GoneIndex("key", i));
        ++gone;
      }
    }
    EXPECT_GT(gone, 0) << "the logout hid no private key";
    session->Login(utUser, u"1234");
    EXPECT_EQ(CertificateIndex(storage, "rsa2048"), cert);
    EXPECT_EQ(storage.KeyCount(), keys);
    for (int32_t i = 0; i < keys; ++i) EXPECT_EQ(ToUTF8(BinaryToString(storage.KeyContext(i).FID)), keyIDs[i]) << i;
    storage.Close();
  }
}

// A certificate whose session closed keeps its index, gone: GetCertificates refuses it saying so,
// and the searches over the storage (by hash, by value) walk past it to the same certificate read
// through the next session, instead of stopping at it.
TEST(TokenObjectIndex, SearchesWalkPastACertificateGoneWithItsSession) {
  KeysTokenCopy token;
  TElPKCS11CertStorage storage;
  TElPKCS11SessionInfo* first = OpenKeysToken(storage);
  const int32_t before = CertificateIndex(storage, "rsa2048");
  ASSERT_GE(before, 0);
  TElX509Certificate copy;
  copy.Assign(*storage.GetCertificates(before));
  storage.CloseSession(first);
  storage.OpenSession(KeysTokenSlot(storage), false)->Login(utUser, u"1234");
  try {
    storage.GetCertificates(before);
    ADD_FAILURE() << "a gone certificate's index was taken";
  } catch (const EElCertStorageError& e) {
    EXPECT_EQ(std::string(e.what()), GoneIndex("certificate", before));
  }
  EXPECT_EQ(storage.PresentCertificate(before), nullptr);
  const int32_t after = CertificateIndex(storage, "rsa2048");
  ASSERT_GT(after, before);
  EXPECT_EQ(storage.FindByHash(copy.GetHashSHA1()), after);
  EXPECT_EQ(storage.IndexOf(copy), after);
  EXPECT_TRUE(storage.Contains(copy));
  storage.Close();
}

struct ListCase {
  const char* name;
  bool signers;  // copies of the storage's certificates sign meanwhile
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class TokenObjectListWhileRelogging : public ::testing::TestWithParam<ListCase> {};

// One thread logs the storage's session out and in again and again; another adds 32 session data
// objects and removes them by the indexes AddObject returned, round after round (and, in the
// second case, copies of the RSA and EC certificates sign meanwhile). Every removal goes through
// and removes its own object. Afterwards the token lists what it listed before (every private key
// is still there), no data object is left, and every signature made verifies with openssl.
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
