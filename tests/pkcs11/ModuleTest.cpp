#include <gtest/gtest.h>

#include "P11TestSupport.h"
#include "security/pkcs11/SBPKCS11Common.h"

namespace selvaro {
namespace {

using p11test::ErrorCodeOf;
using p11test::ExpectError;
using p11test::FakeModule;
namespace fs = std::filesystem;

TEST(PKCS11Module, LoadReadsDescriptionAndSlotsAtFullWidth) {
  FakeModule fake;
  TElPKCS11ModuleList list;
  TElPKCS11Module* m = list.LoadModule(FakeModule::Path());
  EXPECT_EQ(m->ProviderDescription(), u"Selvaro fake module");
  EXPECT_EQ(m->InitAttempt(), 0);
  EXPECT_EQ(fake.Get("last_init_callbacks"), 1);
  EXPECT_EQ(fake.Get("last_init_flags"), 2);
  EXPECT_EQ(fake.Get("mutex_ok"), 1);  // our callbacks work when the module uses them
  ASSERT_EQ(m->GetSlotCount(), 2);
  TElPKCS11SlotInfo* s0 = m->GetSlot(0);
  EXPECT_EQ(s0->SlotID(), 0x100000005ull);  // wider than 32 bits
  EXPECT_EQ(m->GetSlot(1)->SlotID(), 0x10000000Cull);
  EXPECT_EQ(s0->SlotDescription(), u"Fake reader 0");
  EXPECT_EQ(s0->SlotManufacturerID(), u"S");
  EXPECT_EQ(s0->SlotHardwareVersionHi(), 1);
  EXPECT_EQ(s0->SlotFirmwareVersionLo(), 4);
  EXPECT_TRUE(s0->TokenPresent());
  EXPECT_EQ(s0->TokenLabel(), u"Fake t\u00f6ken");
  EXPECT_EQ(s0->TokenModel(), u"Fake");
  EXPECT_EQ(s0->TokenFlags(), 0x40Du);
  EXPECT_TRUE(s0->PinNeeded());
  EXPECT_EQ(s0->TokenFirmwareVersionHi(), 7);
  EXPECT_FALSE(m->GetSlot(1)->TokenPresent());
  EXPECT_EQ(m->GetSlot(1)->SlotDescription(), u"Fake reader 1");
  list.UnloadModule(m);
  EXPECT_EQ(fake.Get("finalize_calls"), 1);
  EXPECT_EQ(list.ModuleCount(), 0);
}

// Every spelling of the library is one module: the path, a symlink, "." and the bare file name
// that the loader finds through the library path. The last user's calls still work after the
// others have gone.
TEST(PKCS11Module, SharedByTheFileTheLoaderOpened) {
  if (p11test::RanInChildWithLibraryPath()) return;
  FakeModule fake;
  p11test::TempDir dir;
  fs::path link = dir.Path() / "alias-module.so";
  fs::create_symlink(FakeModule::Path(), link);
  TElPKCS11ModuleList list;
  TElPKCS11Module* bare = list.LoadModule(FakeModule::BareName());
  TElPKCS11Module* a = list.LoadModule(FakeModule::Path());
  TElPKCS11Module* b = list.LoadModule(link.string());
  TElPKCS11Module* c = list.LoadModule((dir.Path() / "." / "alias-module.so").u16string());
  EXPECT_EQ(list.ModuleCount(), 1);
  EXPECT_EQ(a, bare);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_EQ(a->UseCount(), 4);
  EXPECT_EQ(a->Name(), FakeModule::BareName());
  EXPECT_EQ(a->HLib(), fake.Handle());
  EXPECT_EQ(fake.Get("init_calls"), 1);
  list.UnloadModule(a);
  list.UnloadModule(b);
  list.UnloadModule(c);
  EXPECT_EQ(fake.Get("finalize_calls"), 0);
  EXPECT_EQ(list.ModuleCount(), 1);
  EXPECT_NO_THROW(bare->GetSlot(0)->Refresh());  // not CKR_CRYPTOKI_NOT_INITIALIZED
  EXPECT_TRUE(bare->GetSlot(0)->TokenPresent());
  list.UnloadModule(bare);
  EXPECT_EQ(fake.Get("finalize_calls"), 1);
  EXPECT_EQ(list.ModuleCount(), 0);
}

// Token texts are UTF-8; a label in another code page keeps every byte but the invalid ones.
TEST(PKCS11Slot, InvalidUtf8InALabelBecomesReplacementCharacters) {
  FakeModule fake;
  fake.SetText("label", "T\xC7RK\xDD");
  TElPKCS11ModuleList list;
  TElPKCS11Module* m = list.LoadModule(FakeModule::Path());
  EXPECT_EQ(m->GetSlot(0)->TokenLabel(), u"T\uFFFDRK\uFFFD");
  list.UnloadModule(m);
}

TEST(PKCS11Module, ClearListUnloadsWhateverTheUseCount) {
  FakeModule fake;
  TElPKCS11ModuleList list;
  list.LoadModule(FakeModule::Path());
  list.LoadModule(FakeModule::Path());
  list.ClearList();
  EXPECT_EQ(list.ModuleCount(), 0);
  EXPECT_EQ(fake.Get("finalize_calls"), 1);
}

// Each refusal of C_Initialize moves to the next kind of argument.
TEST(PKCS11Module, InitializeFallsBackStepByStep) {
  struct Case {
    long long refusals, refuseRv;
    bool singleThreaded;
    int attempt;           // expected successful attempt, -1 for a failed load
    long long lastNull, lastFlags, lastCallbacks;
  } cases[] = {
      {0, 0xA, true, 0, 0, 2, 1},
      {1, 0xA, true, 1, 0, 2, 0},
      {2, 0x7, true, 2, 0, 0, 0},   // the all-zero record
      {3, 0xA, true, 3, 1, -1, -1},  // NULL
      {2, 0xA, false, -1, 0, 2, 0},  // single-threaded mode not allowed: the refusal fails the load
      {4, 0xA, true, -1, 1, -1, -1},
      // A vendor's refusal (NSS's soft token without its databases) ends the load at once.
      {1, 0xCE534351, true, -1, 0, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusals);
    FakeModule fake;
    fake.Set("init_refuse", c.refusals);
    fake.Set("init_refuse_rv", c.refuseRv);
    fake.Set("last_init_flags", -1);
    fake.Set("last_init_callbacks", -1);
    TElPKCS11ModuleList list;
    TPKCS11LoadOptions options;
    options.TrySingleThreadedMode = c.singleThreaded;
    if (c.attempt >= 0) {
      TElPKCS11Module* m = list.LoadModule(FakeModule::Path(), options);
      EXPECT_EQ(m->InitAttempt(), c.attempt);
      list.UnloadModule(m);
    } else {
      // The message names the call and its answer; a vendor's value shows as the hexadecimal it is.
      const std::string name = c.refuseRv == 0xA ? "CKR_CANT_LOCK" : "CKR_NSS_CERTDB_FAILED";
      const std::string code = c.refuseRv == 0xA ? "10" : "0xCE534351";
      ExpectError([&] { list.LoadModule(FakeModule::Path(), options); },
                  static_cast<int32_t>(static_cast<uint32_t>(c.refuseRv)),
                  "PKCS#11 provider DLL function returned fatal error: C_Initialize answered " + name +
                      " (error code is " + code + ")");
      EXPECT_EQ(list.ModuleCount(), 0);
      EXPECT_EQ(fake.Get("finalize_calls"), 0);  // never initialized, never finalized
    }
    EXPECT_EQ(fake.Get("last_init_null"), c.lastNull);
    if (!c.lastNull) {
      EXPECT_EQ(fake.Get("last_init_flags"), c.lastFlags);
      EXPECT_EQ(fake.Get("last_init_callbacks"), c.lastCallbacks);
    }
  }
}

// A module someone else in the process initialised is used, and left initialised for them.
TEST(PKCS11Module, AlreadyInitializedIsAcceptedAndNeverFinalized) {
  FakeModule fake;
  fake.Set("init_already", 1);
  TElPKCS11ModuleList list;
  TElPKCS11Module* m = list.LoadModule(FakeModule::Path());
  EXPECT_TRUE(m->Initialized());
  list.UnloadModule(m);
  EXPECT_EQ(fake.Get("finalize_calls"), 0);
}

// Failures after loading leave nothing listed and finalize what was initialized.
TEST(PKCS11Module, LoadFailuresCarryTheirCodes) {
  struct Case {
    const char* key;
    long long value;
    TSBPKCS11ProcAccess access;
    int32_t code;
    const char* message;
    long long finalizes;
  } cases[] = {
      {"version_major", 1, ppaAuto, 0x54,
       "PKCS#11 provider DLL function returned fatal error: the module implements Cryptoki 1.40, below 2", 1},
      {"null_entry", fiC_GetInfo, ppaAutoRelaxed, -1,
       "PKCS#11 provider DLL function returned fatal error: the module has no C_GetInfo", 1},
      {"null_entry", fiC_GetInfo, ppaAuto, 6, "PKCS#11 provider DLL doesn't export all required functions", 0},
      {"null_entry", fiC_Logout, ppaGetFunctionList, 6, "PKCS#11 provider DLL doesn't export all required functions", 0},
      // The function list refused, and no exports to stand in: the refusal is what is reported.
      {"getlist_fail", 1, ppaAuto, 5, "PKCS#11 provider DLL function C_GetFunctionList returned CKR_GENERAL_ERROR", 0},
      {"getlist_fail", 1, ppaGetFunctionList, 5,
       "PKCS#11 provider DLL function C_GetFunctionList returned CKR_GENERAL_ERROR", 0},
      {"slotinfo_rv", 0x2, ppaAuto, 0x2, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + std::to_string(c.value));
    FakeModule fake;
    fake.Set(c.key, c.value);
    TElPKCS11ModuleList list;
    TPKCS11LoadOptions options;
    options.ProcAccess = c.access;
    ExpectError(
        [&] { list.LoadModule(FakeModule::Path(), options); }, c.code,
        c.message ? MessageWithCode(c.message, c.code) : "PKCS#11 error CKR_HOST_MEMORY in function C_GetSlotInfo");
    EXPECT_EQ(list.ModuleCount(), 0);
    EXPECT_EQ(fake.Get("finalize_calls"), c.finalizes);
  }
}

TEST(PKCS11Module, RelaxedAccessLeavesAGapEmpty) {
  FakeModule fake;
  fake.Set("null_entry", fiC_Logout);
  TElPKCS11ModuleList list;
  TPKCS11LoadOptions options;
  options.ProcAccess = ppaAutoRelaxed;
  TElPKCS11Module* m = list.LoadModule(FakeModule::Path(), options);
  EXPECT_EQ(m->Function(fiC_Logout), nullptr);
  EXPECT_NE(m->Function(fiC_Login), nullptr);
  list.UnloadModule(m);
}

// The user sees why the loader refused the file, after the message and its code.
TEST(PKCS11Module, LoadFailureShowsTheLoadersReason) {
  p11test::TempDir dir;
  struct Case {
    std::string path, reason;
  } cases[] = {
      {"/nonexistent/libnotoken.so", "No such file or directory"},
      {dir.Write("not-a-library.so", "PKCS#11\n"), "file too short"},
      {dir.Write("not-elf.so", std::string(4096, 'x')), "invalid ELF header"},
      {SELVARO_UNRESOLVED_MODULE, "undefined symbol: selvaro_dl_defined_nowhere"},
  };
  TElPKCS11ModuleList list;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      list.LoadModule(c.path);
      ADD_FAILURE() << "loaded";
    } catch (const EElPKCS11ModuleError& e) {
      EXPECT_EQ(e.ErrorCode(), -1);
      const std::string head = "PKCS#11 provider DLL could not be found or loaded (error code is -1): ";
      EXPECT_EQ(e.Message().substr(0, head.size()), head);
      EXPECT_NE(e.Message().find(c.path), std::string::npos) << e.Message();
      EXPECT_NE(e.Message().find(c.reason), std::string::npos) << e.Message();
      try {
        std::rethrow_exception(e.InnerException());
      } catch (const EDlError& inner) {
        EXPECT_EQ(inner.ModulePath(), c.path);
        EXPECT_NE(inner.Detail().find(c.reason), std::string::npos) << inner.Detail();
      }
    }
    EXPECT_EQ(list.ModuleCount(), 0);
  }
}

// On-demand mode: the module is initialised only around a use; a use that finds another number
// of slots fails and leaves the module finalised.
TEST(PKCS11Module, OnDemandModeInitialisesAroundEachUse) {
  FakeModule fake;
  TElPKCS11ModuleList list;
  TPKCS11LoadOptions options;
  options.OnDemandMode = true;
  TElPKCS11Module* m = list.LoadModule(FakeModule::Path(), options);
  EXPECT_TRUE(m->OnDemandMode());
  EXPECT_FALSE(m->Initialized());
  EXPECT_EQ(fake.Get("init_calls"), 1);
  EXPECT_EQ(fake.Get("finalize_calls"), 1);
  ASSERT_EQ(m->GetSlotCount(), 2);
  TElPKCS11SlotInfo* first = m->GetSlot(0);
  m->InitModule();
  EXPECT_TRUE(m->Initialized());
  m->InitModule();  // already initialised: nothing
  EXPECT_EQ(fake.Get("init_calls"), 2);
  EXPECT_EQ(m->GetSlot(0), first);  // the slot objects are kept
  EXPECT_TRUE(first->AutoRefreshSupportedAlgorithms());
  EXPECT_EQ(first->SupportedPKCS11MechanismCount(), 3);
  m->FinalModule();
  EXPECT_FALSE(m->Initialized());
  EXPECT_EQ(fake.Get("finalize_calls"), 2);
  // Loading it again initialises it for the refresh only.
  EXPECT_EQ(list.LoadModule(FakeModule::Path()), m);
  EXPECT_EQ(fake.Get("finalize_calls"), 3);
  EXPECT_FALSE(m->Initialized());

  fake.Set("slot_count", 3);
  ExpectError<EElPKCS11Error>([&] { m->InitModule(); }, 0, "Number of available slots changed");
  EXPECT_FALSE(m->Initialized());
  EXPECT_EQ(fake.Get("finalize_calls"), 4);
  list.UnloadModule(m);
  list.UnloadModule(m);
  EXPECT_EQ(fake.Get("finalize_calls"), 4);  // not initialised: nothing to finalise
}

TEST(PKCS11Module, ForeignAbiIsRefusedAndAlignmentCheckAgreesWithHost) {
  FakeModule fake;
  TElPKCS11ModuleList list;
  TPKCS11LoadOptions foreign;
  foreign.PlatformLongIntSize = 4;
  foreign.PlatformPointerSize = 4;
  foreign.PlatformAlignment = 1;
  EXPECT_EQ(ErrorCodeOf([&] { list.LoadModule(FakeModule::Path(), foreign); }), -1);
  EXPECT_EQ(fake.Get("init_calls"), 0);  // never called with the wrong ABI

  TPKCS11LoadOptions detect;
  detect.AutoDetectStructAlignment = true;
  TElPKCS11Module* m = list.LoadModule(FakeModule::Path(), detect);
  EXPECT_EQ(m->PlatformAlignment(), 8);
  list.UnloadModule(m);
}

TEST(PKCS11Slot, TokenAbsentAnswersAndMechanisms) {
  for (long long rv : {0xE0, 0x32, 0xE1}) {
    FakeModule fake;
    fake.Set("absent_rv", rv);
    TElPKCS11ModuleList list;
    TPKCS11LoadOptions options;
    options.AutoRefreshSlotInfo = true;
    TElPKCS11Module* m = list.LoadModule(FakeModule::Path(), options);
    EXPECT_FALSE(m->GetSlot(1)->TokenPresent()) << rv;
    TElPKCS11SlotInfo* s = m->GetSlot(0);
    ASSERT_EQ(s->SupportedPKCS11MechanismCount(), 3);
    EXPECT_EQ(s->GetSupportedPKCS11Mechanism(2), 0x180000001ull);
    EXPECT_EQ(s->GetSupportedPKCS11MechanismInfo(0).ulMaxKeySize, 4096u);
    // A mechanism whose information cannot be read is kept with zeros.
    EXPECT_EQ(s->GetSupportedPKCS11MechanismInfo(1).ulMinKeySize, 0u);
    EXPECT_EQ(s->GetSupportedPKCS11MechanismInfo(1).flags, 0u);
    list.UnloadModule(m);
  }
}

TEST(PKCS11Slot, MechanismsStayWithoutAutomaticRefresh) {
  FakeModule fake;
  TElPKCS11ModuleList list;
  TElPKCS11Module* m = list.LoadModule(FakeModule::Path());
  TElPKCS11SlotInfo* s = m->GetSlot(0);
  EXPECT_EQ(s->SupportedPKCS11MechanismCount(), 0);
  s->RefreshSupportedAlgorithms();
  EXPECT_EQ(s->SupportedPKCS11MechanismCount(), 3);
  s->Refresh();
  EXPECT_EQ(s->SupportedPKCS11MechanismCount(), 3);
  fake.Set("token_flags", CKF_PROTECTED_AUTHENTICATION_PATH);
  s->Refresh();
  EXPECT_FALSE(s->PinNeeded());
  list.UnloadModule(m);
}

TEST(PKCS11Slot, DestroyingASlotAsksEachConsumerOnce) {
  struct Consumer : TElPKCS11Consumer {
    int closes = 0;
    void CloseAllSessions(TElPKCS11SlotInfo* slot) override {
      ++closes;
      slot->RemoveConsumer(this);
    }
    uint32_t HandleNotification(CK_ULONG_VALUE, CK_ULONG_VALUE) override { return 0; }
    void RescanContents(TElPKCS11SessionInfo*) override {}
    void UpdateContents(TElPKCS11SessionInfo*) override {}
    ByteArray GetUniqueID() override { return {}; }
  } a, b;
  FakeModule fake;
  TElPKCS11ModuleList list;
  TElPKCS11Module* m = list.LoadModule(FakeModule::Path());
  m->GetSlot(0)->AddConsumer(&a);
  m->GetSlot(0)->AddConsumer(&b);
  m->GetSlot(0)->AddConsumer(&a);  // once only
  EXPECT_EQ(m->GetSlot(0)->ConsumerCount(), 2);
  list.UnloadModule(m);
  EXPECT_EQ(a.closes, 1);
  EXPECT_EQ(b.closes, 1);
}

}  // namespace
}  // namespace selvaro
