/*
 * Drives modules, sessions, slots and listed objects against a scripted PKCS#11 library whose
 * behaviour and call counters are set and read by name. A test sets a value on the fake, makes a
 * session or slot call, then checks both sides: the state the objects report and the calls or
 * arguments the library received. Login state is shared per slot, so several tests open two
 * sessions on slot 0 and compare the slot's count with the module calls. The closing tests need no
 * loaded module: they decode plain byte arrays and use objects that belong to no session.
 */
#include <gtest/gtest.h>

#include "P11TestSupport.h"
#include "security/pkcs11/SBPKCS11Common.h"

namespace selvaro {
namespace {

using p11test::ExpectError;
using p11test::FakeModule;

// A module loaded from the scripted library, unloaded at the end of the test.
class FakeSession : public ::testing::Test {
 protected:
  void SetUp() override { FModule = FList.LoadModule(FakeModule::Path()); }
  void TearDown() override { FList.UnloadModule(FModule); }
  // Declared ahead of the list, so it is constructed first and destroyed last, once the list that
  // loaded the scripted library is gone.
  FakeModule FFake;
  TElPKCS11ModuleList FList;
  TElPKCS11Module* FModule = nullptr;
};

// Counts rescans and ignores the other notifications. When asked to close its sessions it just
// detaches itself from the slot.
struct RecordingConsumer : TElPKCS11Consumer {
  int rescans = 0;
  void CloseAllSessions(TElPKCS11SlotInfo* slot) override { slot->RemoveConsumer(this); }
  uint32_t HandleNotification(CK_ULONG_VALUE, CK_ULONG_VALUE) override { return 0; }
  void RescanContents(TElPKCS11SessionInfo*) override { ++rescans; }
  void UpdateContents(TElPKCS11SessionInfo*) override {}
  ByteArray GetUniqueID() override { return {}; }
};

TEST_F(FakeSession, OpenChecksIndexAndFlags) {
  // The bad index is refused with the code -1, which is not a PKCS#11 return value, so the message
  // carries no function name.
  ExpectError<EElPKCS11Error>([&] { FModule->OpenSession(2, false); }, -1, "Index out of bounds (error code is -1)");
  TElPKCS11SessionInfo* s = FModule->OpenSession(0, false);
  // 6 is CKF_SERIAL_SESSION (4) plus CKF_RW_SESSION (2). A read-only open sends 4 alone.
  EXPECT_EQ(FFake.Get("last_open_flags"), 6);
  // The handle needs more than 32 bits, so a cut to a 32-bit long anywhere on the way would show
  // here and in the lookup by handle.
  EXPECT_EQ(s->Handle(), 0x300000001ull);
  EXPECT_EQ(FModule->GetSessionByHandle(0x300000001ull), s);
  EXPECT_FALSE(FModule->GetSlot(0)->ReadOnly());
  FModule->CloseSession(s);
  EXPECT_EQ(FModule->GetSessionCount(), 0);
  EXPECT_EQ(FFake.Get("open_sessions"), 0);
}

TEST_F(FakeSession, WriteProtectedTokenMarksTheSlotReadOnly) {
  FFake.Set("write_protected", 1);
  ExpectError<EElPKCS11Error>([&] { FModule->OpenSession(0, false); }, 0xE2,
                              "PKCS#11 error CKR_TOKEN_WRITE_PROTECTED in function C_OpenSession");
  EXPECT_EQ(FModule->GetSessionCount(), 0);
  // The refused open leaves no session behind but does mark the slot, so the caller can pass
  // ReadOnly() straight into a second attempt, as the next line does.
  EXPECT_TRUE(FModule->GetSlot(0)->ReadOnly());
  TElPKCS11SessionInfo* s = FModule->OpenSession(0, FModule->GetSlot(0)->ReadOnly());
  EXPECT_EQ(FFake.Get("last_open_flags"), 4);
  FModule->CloseSession(s);
}

TEST_F(FakeSession, WrongPinRaisesAndCountsNothing) {
  TElPKCS11SessionInfo* s = FModule->OpenSession(0, true);
  // The whole text, so the PIN is not in it.
  ExpectError<EElPKCS11Error>([&] { s->Login(utUser, u"0000"); }, 0xA0,
                              "PKCS#11 error CKR_PIN_INCORRECT in function C_Login");
  EXPECT_FALSE(s->LoggedIn());
  EXPECT_EQ(FModule->GetSlot(0)->LoginCount(), 0);
  FModule->CloseSession(s);
}

TEST_F(FakeSession, PinGoesAsUtf8OrNullWhenEmpty) {
  TElPKCS11SessionInfo* s = FModule->OpenSession(0, true);
  // The escape takes exactly four hex digits, so this is one non-ASCII letter followed by 1234: 2
  // bytes in UTF-8 plus 4 digits gives the length 6.
  s->Login(utUser, u"\u00e71234");
  EXPECT_EQ(FFake.Get("last_pin_len"), 6);
  s->Logout();
  FFake.Set("pinpad", 1);
  s->Login(utUser, u"");
  // An empty PIN must arrive as a null pointer with length 0, which is how PKCS#11 asks for entry
  // on the device's own pad.
  EXPECT_EQ(FFake.Get("last_pin_null"), 1);
  EXPECT_EQ(FFake.Get("last_pin_len"), 0);
  s->Logout();
  FModule->CloseSession(s);
}

TEST_F(FakeSession, SlotLoginCountAcrossTwoSessions) {
  RecordingConsumer consumer;
  // The slot outlives this local consumer, since the module is unloaded in TearDown. It has to be
  // removed before the test returns.
  FModule->GetSlot(0)->AddConsumer(&consumer);
  TElPKCS11SessionInfo* a = FModule->OpenSession(0, true);
  TElPKCS11SessionInfo* b = FModule->OpenSession(0, true);
  a->Login(utUser, u"1234");
  EXPECT_EQ(consumer.rescans, 1);
  b->Login(utUser, u"1234");
  EXPECT_EQ(FFake.Get("login_calls"), 1);  // the second only counts
  EXPECT_EQ(FModule->GetSlot(0)->LoginCount(), 2);
  a->Logout();
  // The count went from 2 to 1, so the token stays logged in for the other session and the module
  // hears nothing until the second logout.
  EXPECT_EQ(FFake.Get("logout_calls"), 0);
  b->Logout();
  EXPECT_EQ(FFake.Get("logout_calls"), 1);
  // One rescan came with the first login. The three calls after it add just one more.
  EXPECT_EQ(consumer.rescans, 2);
  EXPECT_FALSE(FModule->GetSlot(0)->LoggedIn());
  FModule->GetSlot(0)->RemoveConsumer(&consumer);
  FModule->CloseSession(a);
  FModule->CloseSession(b);
}

// A session that never logged in must not take another session's login away.
TEST_F(FakeSession, LogoutOfASessionThatNeverLoggedInChangesNothing) {
  TElPKCS11SessionInfo* a = FModule->OpenSession(0, true);
  TElPKCS11SessionInfo* b = FModule->OpenSession(0, true);
  a->Login(utUser, u"1234");
  b->Logout();
  EXPECT_EQ(FModule->GetSlot(0)->LoginCount(), 1);
  EXPECT_EQ(FFake.Get("logout_calls"), 0);
  a->Logout();
  EXPECT_EQ(FFake.Get("logout_calls"), 1);
  FModule->CloseSession(a);
  FModule->CloseSession(b);
}

TEST_F(FakeSession, AlreadyLoggedInCountsAsLogin) {
  RecordingConsumer consumer;
  FModule->GetSlot(0)->AddConsumer(&consumer);
  // The token counts as logged in before this session asks. Login must then not raise, and it
  // counts and rescans like a first login.
  FFake.Set("preset_login", 1);
  TElPKCS11SessionInfo* s = FModule->OpenSession(0, true);
  s->Login(utUser, u"1234");
  EXPECT_TRUE(s->LoggedIn());
  EXPECT_EQ(FModule->GetSlot(0)->LoginCount(), 1);
  EXPECT_EQ(consumer.rescans, 1);
  FModule->GetSlot(0)->RemoveConsumer(&consumer);
  FModule->CloseSession(s);
}

TEST_F(FakeSession, ObjectsAreListedSixteenAtATime) {
  // A search asks for 16 handles at a time and ends on a call that brings fewer. 35 objects take
  // calls of 16, 16 and 3; 32 take 16, 16 and 0; 16 take 16 and 0; an empty token still takes one.
  struct Case {
    long long objects, findCalls;
  } cases[] = {{35, 3}, {32, 3}, {0, 1}, {16, 2}};
  for (const Case& c : cases) {
    FFake.Set("object_count", c.objects);
    // The fake lives through all the cases, so its counters are zeroed before each one.
    FFake.Set("find_calls", 0);
    FFake.Set("findfinal_calls", 0);
    TElPKCS11SessionInfo* s = FModule->OpenSession(0, true);
    s->RefreshObjects();
    EXPECT_EQ(s->ObjectCount(), c.objects);
    EXPECT_EQ(FFake.Get("find_calls"), c.findCalls) << c.objects;
    EXPECT_EQ(FFake.Get("findfinal_calls"), 1);
    if (c.objects > 0) {
      EXPECT_EQ(s->Objects(0)->ObjectType(), otData);
      // Handles run upwards from 0x200000001: with 35 objects, index 34 is 0x200000023, again
      // beyond 32 bits.
      EXPECT_EQ(s->Objects(static_cast<int32_t>(c.objects - 1))->Handle(),
                0x200000001ull + static_cast<uint64_t>(c.objects - 1));
    }
    FModule->CloseSession(s);
  }
}

// A failing C_FindObjects ends the search and raises: a partial list is not the token's content.
TEST_F(FakeSession, FailedSearchRaisesAndEndsTheSearch) {
  FFake.Set("object_count", 35);
  FFake.Set("find_fail_at", 2);
  TElPKCS11SessionInfo* s = FModule->OpenSession(0, true);
  ExpectError<EElPKCS11Error>([&] { s->RefreshObjects(); }, 0x30,
                              "PKCS#11 error CKR_DEVICE_ERROR in function C_FindObjects");
  EXPECT_EQ(FFake.Get("findfinal_calls"), 1);
  // The first call had already delivered 16 handles. None of them may stay in the list.
  EXPECT_EQ(s->ObjectCount(), 0);
  FModule->CloseSession(s);
}

TEST_F(FakeSession, SearchInitAnswers) {
  FFake.Set("object_count", 3);
  TElPKCS11SessionInfo* s = FModule->OpenSession(0, true);
  FFake.Set("findinit_rv", 0x12);  // the empty template refused: nothing, no error
  s->RefreshObjects();
  EXPECT_EQ(s->ObjectCount(), 0);
  FFake.Set("findinit_rv", 0x5);
  ExpectError<EElPKCS11Error>([&] { s->RefreshObjects(); }, 0x5,
                              "PKCS#11 error CKR_GENERAL_ERROR in function C_FindObjectsInit");
  FModule->CloseSession(s);
}

TEST_F(FakeSession, ObjectClassesAndInvalidClassValues) {
  FFake.Set("object_count", 1);
  TElPKCS11SessionInfo* s = FModule->OpenSession(0, true);
  struct {
    long long cls;
    TSBPKCS11ObjectType type;
  } cases[] = {{CKO_CERTIFICATE, otX509Certificate},  // type unreadable: X.509
               {CKO_PUBLIC_KEY, otPublicKey},
               {CKO_PRIVATE_KEY, otPrivateKey},
               {CKO_SECRET_KEY, otSecretKey},
               {5, otUnknown}};
  for (const auto& c : cases) {
    FFake.Set("object_class", c.cls);
    s->RefreshObjects();
    ASSERT_EQ(s->ObjectCount(), 1);
    EXPECT_EQ(s->Objects(0)->ObjectType(), c.type) << c.cls;
    // The raw class survives even where no type fits it: 5 is listed as otUnknown but still
    // reports 5.
    EXPECT_EQ(s->Objects(0)->ObjectClass(), static_cast<CK_ULONG_VALUE>(c.cls));
  }
  FModule->CloseSession(s);
}

TEST_F(FakeSession, AttributeReads) {
  FFake.Set("object_count", 3);
  TElPKCS11SessionInfo* s = FModule->OpenSession(0, true);
  s->RefreshObjects();
  // The cast gives null if the object was listed as another class, so the assertion has to come
  // before Value() is used.
  auto* o0 = dynamic_cast<TElPKCS11DataObject*>(s->Objects(0));
  auto* o1 = s->Objects(1);
  ASSERT_NE(o0, nullptr);
  // 1,200 bytes in two calls.
  FFake.Set("getattr_calls", 0);
  ByteArray v = o0->Value();
  ASSERT_EQ(v.size(), 1200u);
  // Byte i holds i * 7 cut to 8 bits. The last is 1199 * 7 = 8393, which leaves 201, so a short or
  // shifted read would not match.
  EXPECT_EQ(v[1199], static_cast<uint8_t>(1199 * 7));
  EXPECT_EQ(FFake.Get("getattr_calls"), 2);
  // An empty label after one call.
  FFake.Set("getattr_calls", 0);
  EXPECT_EQ(o0->ObjectLabel(), u"");
  EXPECT_EQ(FFake.Get("getattr_calls"), 1);
  EXPECT_EQ(o1->ObjectLabel(), u"obj 1");
  // Unavailable values: the typed reader gives its default, the raw reader raises.
  EXPECT_EQ(TElPKCS11Utils::GetBooleanAttribute(FModule, s->Handle(), o1->Handle(), CKA_SENSITIVE, true), true);
  ExpectError<EElPKCS11Error>([&] { o1->GetAttribute(CKA_SENSITIVE); }, 0x11,
                              "PKCS#11 error CKR_ATTRIBUTE_SENSITIVE in function C_GetAttributeValue");
  // Dates: a real one, an impossible one, blanks.
  TElDateTime def = 1;
  EXPECT_EQ(TElPKCS11Utils::GetDateAttribute(FModule, s->Handle(), o1->Handle(), CKA_START_DATE, def),
            EncodeDate(2024, 1, 31));
  EXPECT_EQ(TElPKCS11Utils::GetDateAttribute(FModule, s->Handle(), s->Objects(2)->Handle(), CKA_START_DATE, def), def);
  EXPECT_EQ(TElPKCS11Utils::GetDateAttribute(FModule, s->Handle(), o0->Handle(), CKA_START_DATE, def), def);
  // Cached: no more module calls.
  o1->ReadProperties();
  // Zeroed after ReadProperties, whose own calls must not count against the cached read.
  FFake.Set("getattr_calls", 0);
  EXPECT_EQ(o1->ObjectLabel(), u"obj 1");
  EXPECT_EQ(FFake.Get("getattr_calls"), 0);
  FModule->CloseSession(s);
}

// Values that are absent never match each other: a certificate without subject and id must not
// bind to the first key that has neither.
TEST_F(FakeSession, KeySearchMatchesOnlyNonEmptyValues) {
  FFake.Set("object_count", 3);
  FFake.Set("object_class", CKO_PRIVATE_KEY);
  TElPKCS11SessionInfo* s = FModule->OpenSession(0, true);
  s->RefreshObjects();
  ASSERT_EQ(s->ObjectCount(), 3);
  const ByteArray subject{0x30, 0x03, 0x31, 0x01, 0x00};
  // Rows without an id find nothing, whether the subject is absent, an empty DER sequence (30 00)
  // or a full name. An id finds its object even beside an empty subject: 0x01 gives index 1, while
  // 0x07 belongs to none.
  struct {
    ByteArray subject, id;
    bool subjectMust, idMust;
    int expected;  // object index, -1 none
  } cases[] = {
      {{}, {}, true, true, -1},
      {{0x30, 0x00}, {}, false, false, -1},
      {subject, {}, true, true, -1},
      {subject, {0x02}, true, true, 2},
      {{}, {0x01}, true, true, 1},
      {{}, {0x07}, false, false, -1},
  };
  for (const auto& c : cases) {
    TElPKCS11Object* o = s->GetObjectBySubjectOrID(otPrivateKey, c.subject, c.id, c.subjectMust, c.idMust);
    EXPECT_EQ(o, c.expected < 0 ? nullptr : s->Objects(c.expected)) << c.expected;
  }
  // Another type is never a match.
  EXPECT_EQ(s->GetObjectBySubjectOrID(otPublicKey, {}, {0x01}, true, true), nullptr);
  TElPKCS11Object* listed = nullptr;
  auto acquired = s->AcquireObjectBySubjectOrID(otPrivateKey, {}, {0x02}, true, true, listed);
  EXPECT_EQ(listed, s->Objects(2));
  // The match comes back through the last argument. The returned value is null here although an
  // object was found, so null alone must not be read as no match.
  EXPECT_EQ(acquired, nullptr);
  FModule->CloseSession(s);
}

TEST(PKCS11Utils, Decoders) {
  EXPECT_TRUE(TElPKCS11Utils::DecodeBoolean({1}, false));
  // A byte of 2 is present but is not true, and it does not fall back to the default either. The
  // default is for empty input, as in the next check.
  EXPECT_FALSE(TElPKCS11Utils::DecodeBoolean({2}, true));
  EXPECT_TRUE(TElPKCS11Utils::DecodeBoolean({}, true));
  // Bytes are read lowest first. Four bytes are accepted where eight are expected and are widened
  // without a sign: 01 00 00 80 gives 0x80000001. Two bytes fit neither size and give the default
  // 7.
  EXPECT_EQ(TElPKCS11Utils::DecodeULong({1, 0, 0, 0, 0, 0, 0, 0x80}, 8, 7), 0x8000000000000001ull);
  EXPECT_EQ(TElPKCS11Utils::DecodeULong({1, 0, 0, 0x80}, 8, 7), 0x80000001ull);
  EXPECT_EQ(TElPKCS11Utils::DecodeULong({1, 0}, 8, 7), 7u);
  TElDateTime def = 5;
  EXPECT_EQ(TElPKCS11Utils::DecodeDate(ByteArray{'2', '0', '2', '4', '0', '1', '3', '1'}, def), EncodeDate(2024, 1, 31));
  EXPECT_EQ(TElPKCS11Utils::DecodeDate(ByteArray(8, ' '), def), def);
  // Six digits are too short for a year, month and day, so the default comes back instead of a
  // partial date.
  EXPECT_EQ(TElPKCS11Utils::DecodeDate(ByteArray{'2', '0', '2', '4', '0', '1'}, def), def);
  EXPECT_EQ(TElPKCS11Utils::ConvertPKCS11KeyTypeToZOZKeyType(CKK_EC), 0x7406);
  // A key type with no mapping yields 0x7FFF and raises nothing, so callers have to check for that
  // value.
  EXPECT_EQ(TElPKCS11Utils::ConvertPKCS11KeyTypeToZOZKeyType(0x19), 0x7FFF);
  EXPECT_EQ(TElPKCS11Utils::ConvertPKCS11KeyTypeToZOZKeyType(CKK_RSA), 0x7401);
}

TEST(PKCS11Object, UnboundObjectRefusesToLoad) {
  TElPKCS11DataObject o;
  ExpectError<EElPKCS11ModuleError>([&] { o.Load(); }, 0, "Object does not belong to any PKCS #11 session");
  TElPKCS11X509CertificateObject c;
  EXPECT_FALSE(c.Trusted());          // compatible mode: no module call needed
  EXPECT_TRUE(c.Checksum().empty());
}

}  // namespace
}  // namespace selvaro
