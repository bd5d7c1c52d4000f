#include <gtest/gtest.h>

#include "P11TestSupport.h"
#include "security/pkcs11/SBPKCS11Common.h"

namespace selvaro {
namespace {

using p11test::FakeModule;
namespace fs = std::filesystem;

template <class F>
ERadadeRadizavoError Raised(F&& f) {
  try {
    f();
  } catch (const ERadadeRadizavoError& e) {
    return e;
  }
  ADD_FAILURE() << "nothing raised";
  return ERadadeRadizavoError("none");
}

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

TEST(PKCS11Module, SharedByRealPathAcrossSpellings) {
  FakeModule fake;
  p11test::TempDir dir;
  fs::path link = dir.Path() / "alias-module.so";
  fs::create_symlink(FakeModule::Path(), link);
  TElPKCS11ModuleList list;
  TElPKCS11Module* a = list.LoadModule(FakeModule::Path());
  TElPKCS11Module* b = list.LoadModule(link.string());
  TElPKCS11Module* c = list.LoadModule((dir.Path() / "." / "alias-module.so").u16string());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_EQ(a->UseCount(), 3);
  EXPECT_EQ(a->Name(), FakeModule::Path());
  EXPECT_EQ(fake.Get("init_calls"), 1);
  list.UnloadModule(b);
  list.UnloadModule(c);
  EXPECT_EQ(fake.Get("finalize_calls"), 0);
  EXPECT_EQ(list.ModuleCount(), 1);
  list.UnloadModule(a);
  EXPECT_EQ(fake.Get("finalize_calls"), 1);
  EXPECT_EQ(list.ModuleCount(), 0);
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
      auto e = Raised([&] { list.LoadModule(FakeModule::Path(), options); });
      EXPECT_EQ(e.ErrorCode(), c.refuseRv);
      EXPECT_EQ(e.Message(), MessageWithCode("PKCS#11 provider DLL function returned fatal error",
                                             static_cast<int32_t>(c.refuseRv)));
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

TEST(PKCS11Module, AlreadyInitializedIsAccepted) {
  FakeModule fake;
  fake.Set("init_already", 1);
  TElPKCS11ModuleList list;
  TElPKCS11Module* m = list.LoadModule(FakeModule::Path());
  EXPECT_TRUE(m->Initialized());
  list.UnloadModule(m);
  EXPECT_EQ(fake.Get("finalize_calls"), 1);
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
      {"version_major", 1, ppaAuto, 0x54, "PKCS#11 provider DLL function returned fatal error", 1},
      {"null_entry", fiC_GetInfo, ppaAutoRelaxed, -1, "PKCS#11 provider DLL function returned fatal error", 1},
      {"null_entry", fiC_GetInfo, ppaAuto, 6, "PKCS#11 provider DLL doesn't export all required functions", 0},
      {"null_entry", fiC_Logout, ppaGetFunctionList, 6, "PKCS#11 provider DLL doesn't export all required functions", 0},
      {"getlist_fail", 1, ppaAuto, 6, "PKCS#11 provider DLL doesn't export all required functions", 0},
      {"slotinfo_rv", 0x2, ppaAuto, 0x2, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + std::to_string(c.value));
    FakeModule fake;
    fake.Set(c.key, c.value);
    TElPKCS11ModuleList list;
    TPKCS11LoadOptions options;
    options.ProcAccess = c.access;
    auto e = Raised([&] { list.LoadModule(FakeModule::Path(), options); });
    EXPECT_EQ(e.ErrorCode(), c.code);
    if (c.message)
      EXPECT_EQ(e.Message(), MessageWithCode(c.message, c.code));
    else
      EXPECT_EQ(e.Message(), "PKCS#11 error CKR_HOST_MEMORY in function C_GetSlotInfo");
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

TEST(PKCS11Module, MissingLibraryNamesItAndKeepsTheLoaderText) {
  TElPKCS11ModuleList list;
  try {
    list.LoadModule(std::string("/nonexistent/libnotoken.so"));
    FAIL();
  } catch (const EElPKCS11ModuleError& e) {
    EXPECT_EQ(e.Message(), "PKCS#11 provider DLL could not be found or loaded (error code is -1)");
    EXPECT_EQ(e.ErrorCode(), -1);
    try {
      std::rethrow_exception(e.InnerException());
    } catch (const EDlError& inner) {
      EXPECT_EQ(inner.ModulePath(), "/nonexistent/libnotoken.so");
      EXPECT_NE(inner.Detail().find("No such file"), std::string::npos) << inner.Detail();
    }
  }
  EXPECT_EQ(list.ModuleCount(), 0);
}

TEST(PKCS11Module, ForeignAbiIsRefusedAndAlignmentCheckAgreesWithHost) {
  FakeModule fake;
  TElPKCS11ModuleList list;
  TPKCS11LoadOptions foreign;
  foreign.PlatformLongIntSize = 4;
  foreign.PlatformPointerSize = 4;
  foreign.PlatformAlignment = 1;
  auto e = Raised([&] { list.LoadModule(FakeModule::Path(), foreign); });
  EXPECT_EQ(e.ErrorCode(), -1);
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
