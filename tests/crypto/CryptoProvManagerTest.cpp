/*
 * Exercises the provider managers: how they order and search their providers, which one is the
 * default, and how they react to an engine type. Scripted providers give a fixed answer and count
 * the questions they get, so a test can tell from pointers and counters which provider a manager
 * chose. Managers hold plain pointers while each test owns its providers. The store-provider hook,
 * the default manager and the built-in provider are shared by the whole process, so tests that
 * touch them must put them back before their own provider is freed.
 */
#include "security/crypto/SBCryptoProvManager.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ProviderTestSupport.h"
#include "security/base/SBConstants.h"
#include "security/crypto/SBCryptoProvBuiltIn.h"

namespace selvaro {
namespace {

using testing::ErrorCodeOf;

// A provider whose answers the test sets, and which counts the questions it gets.
class ScriptedProvider : public TElBuiltInCryptoProvider {
 public:
  // Overriding one overload hides its base namesakes, so the using lines below keep the OID forms
  // callable. The algorithm class and property overrides return fixed values and do not count as
  // questions.
  explicit ScriptedProvider(ConstructionToken token) : TElBuiltInCryptoProvider(token) {}
  using TElBuiltInCryptoProvider::GetAlgorithmClass;
  using TElBuiltInCryptoProvider::GetAlgorithmProperty;
  using TElBuiltInCryptoProvider::IsAlgorithmSupported;
  // CryptoProviderClassOf<ScriptedProvider> ends up here when a manager needs an instance of the
  // class. The function-local static is built on the first call and lives until the process ends,
  // so a manager can keep the plain pointer.
  static TElCustomCryptoProvider* DefaultInstance() {
    static std::unique_ptr<ScriptedProvider> instance = Create<ScriptedProvider>();
    return instance.get();
  }
  bool IsOperationSupported(int32_t, int32_t, int32_t, TElCustomCryptoKey*, TElRelativeDistinguishedName*) override {
    ++Questions;
    return Answer;
  }
  bool IsOperationSupported(int32_t, const ByteArray&, const ByteArray&, int32_t, TElCustomCryptoKey*,
                            TElRelativeDistinguishedName*) override {
    ++Questions;
    return Answer;
  }
  bool IsAlgorithmSupported(int32_t, int32_t) override {
    ++Questions;
    return Answer;
  }
  int32_t GetAlgorithmClass(int32_t) override { return 42; }
  ByteArray GetAlgorithmProperty(int32_t, int32_t, const ByteArray&) override { return {9}; }

  bool Answer = false;
  int Questions = 0;
};

std::unique_ptr<ScriptedProvider> Scripted(bool answer) {
  auto p = TElCustomCryptoProvider::Create<ScriptedProvider>();
  p->Answer = answer;
  return p;
}

// A hook installed after the default manager exists registers its provider there at once; a
// test's provider must leave that manager again before it is freed.
void ForgetInDefaultManager(TElCustomCryptoProvider* provider) {
  // Searches by position and stops at the first match, because removal shifts the positions behind
  // it. Finding nothing is fine, so this can be called whether or not the provider was ever
  // registered there.
  TElBuiltInCryptoProviderManager& manager = DefaultCryptoProviderManager();
  for (int32_t i = 0; i < manager.GetCount(); ++i) {
    if (manager.GetCryptoProvider(i) == provider) {
      manager.UnregisterCryptoProvider(i);
      return;
    }
  }
}

// Installs a store-provider hook for one scope.
class ScopedWin32Hook {
 public:
  // The lambdas hold the raw pointer, so the provider must outlive this object. Declare the
  // provider first and the hook after it: locals are destroyed in reverse order, and the hook is
  // then gone before the provider.
  explicit ScopedWin32Hook(ScriptedProvider* provider) : FProvider(provider) {
    TElWin32CryptoProviderHook hook;
    hook.Instance = [provider] { return provider; };
    hook.IsInstance = [provider](const TElCustomCryptoProvider* p) { return p == provider; };
    SetWin32CryptoProviderHook(std::move(hook));
  }
  ~ScopedWin32Hook() {
    // The hook is cleared before the default manager is looked up. Should that lookup be what
    // creates the manager, it finds no hook and cannot pick up the provider that is about to go
    // away.
    SetWin32CryptoProviderHook({});
    ForgetInDefaultManager(FProvider);
  }

 private:
  ScriptedProvider* FProvider;
};

// Registration order matters here: the built-in provider takes position 0 and becomes the default,
// and the provider from the hook follows at position 1. The hook has to be installed before the
// manager is constructed for the slot to be filled.
TEST(CryptoProviderManager, BuiltInManagerRegistersBuiltInThenStoreProvider) {
  auto store = Scripted(true);
  ScopedWin32Hook hook(store.get());
  TElBuiltInCryptoProviderManager manager;
  ASSERT_EQ(manager.Count(), 2);
  EXPECT_EQ(manager.GetCryptoProvider(0), BuiltInCryptoProviderEx());
  EXPECT_EQ(manager.GetCryptoProvider(1), store.get());
  EXPECT_EQ(manager.DefaultCryptoProvider(), BuiltInCryptoProviderEx());
  EXPECT_EQ(manager.Win32CryptoProvider(), store.get());
  EXPECT_EQ(manager.BuiltInCryptoProvider(), BuiltInCryptoProviderEx());
  EXPECT_EQ(manager.EngineType(), cetDefault);

  // A digest goes to the built-in provider; the store provider is never asked.
  EXPECT_EQ(manager.GetSuitableProvider(7, 0x7104, 0, nullptr, nullptr), BuiltInCryptoProviderEx());
  // The store provider would have said yes, so a count of 0 shows that the search ends at the
  // first provider that accepts.
  EXPECT_EQ(store->Questions, 0);
  // What the built-in provider cannot do goes on to the next provider.
  EXPECT_EQ(manager.GetSuitableProvider(4, 0x7402, 0, nullptr, nullptr), store.get());
}

// Relies on no hook being installed, which is why the other tests clear theirs even when an
// assertion ends them early.
TEST(CryptoProviderManager, WithoutStoreProviderTheSlotStaysEmpty) {
  TElBuiltInCryptoProviderManager manager;
  EXPECT_EQ(manager.Count(), 1);
  EXPECT_EQ(manager.Win32CryptoProvider(), nullptr);
}

// The two lookups treat a disabled default differently. GetSuitableProvider still asks it, while
// IsOperationSupported passes over it and lets the remaining enabled providers decide.
TEST(CryptoProviderManager, DefaultIsAskedFirstEvenWhenDisabled) {
  TElCustomCryptoProviderManager manager;
  auto first = Scripted(true);
  auto second = Scripted(true);
  manager.RegisterCryptoProvider(first.get());
  manager.RegisterCryptoProvider(second.get());
  first->SetEnabled(false);
  EXPECT_EQ(manager.GetSuitableProvider(7, 0x7104, 0, nullptr, nullptr), first.get());
  // The support question skips the disabled default.
  second->Answer = false;
  // The disabled first provider still answers true, so a false result can only mean that it was
  // not consulted.
  EXPECT_FALSE(manager.IsOperationSupported(7, 0x7104, 0, nullptr, nullptr));
  second->Answer = true;
  EXPECT_TRUE(manager.IsOperationSupported(7, 0x7104, 0, nullptr, nullptr));
}

TEST(CryptoProviderManager, SearchFailuresNameTheRequest) {
  TElCustomCryptoProviderManager manager;
  auto none = Scripted(false);
  manager.RegisterCryptoProvider(none.get());
  std::string message;
  // The algorithm code appears in decimal in the text: 0x7104 is 28932.
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderManagerError>(
                [&] { manager.GetSuitableProvider(7, 0x7104, 0, nullptr, nullptr); }, &message),
            88088);
  EXPECT_EQ(message, "Unsupported cryptographic operation. Operation: 7, Algorithm: 28932, Mode: 0.");
  // The OID form prints the algorithm in dotted notation and the parameters as hex without
  // separators, so the bytes 05 00 read 0500.
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderManagerError>(
                [&] { manager.GetSuitableProvider(7, ByteArray(SB_OID_SHA256), ByteArray{0x05, 0x00}, 0, nullptr,
                                                  nullptr); },
                &message),
            88088);
  EXPECT_EQ(message,
            "Unsupported cryptographic operation. Operation: 7, Algorithm: 2.16.840.1.101.3.4.2.1, Params: 0500, Mode: "
            "0.");
  // The two-argument form takes algorithm and mode. It has no operation to report, so the text
  // shows 0 for it.
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderManagerError>([&] { manager.GetSuitableProvider(0x7104, 3); }, &message),
            88088);
  EXPECT_EQ(message, "Unsupported cryptographic operation. Operation: 0, Algorithm: 28932, Mode: 3.");

  // A manager with no provider at all fails the same way.
  TElCustomCryptoProviderManager empty;
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderManagerError>([&] { empty.GetSuitableProvider(7, 0x7104, 0, nullptr, nullptr); }),
            88088);
  // Unlike the provider search, the class and property questions do not throw when nobody can
  // answer. They give 0 and an empty array.
  EXPECT_EQ(empty.GetAlgorithmClass(0x7104), 0);
  EXPECT_EQ(empty.GetAlgorithmProperty(0x7104, 0, SB_ALGPROP_DIGEST_SIZE), ByteArray{});
}

TEST(CryptoProviderManager, AlgorithmQuestionsGoToTheFirstEnabledSupporter) {
  TElCustomCryptoProviderManager manager;
  auto no = Scripted(false);
  auto yes = Scripted(true);
  manager.RegisterCryptoProvider(no.get());
  manager.RegisterCryptoProvider(yes.get());
  EXPECT_EQ(manager.GetAlgorithmClass(0x7104), 42);
  EXPECT_EQ(manager.GetAlgorithmProperty(0x7104, 0, SB_ALGPROP_DIGEST_SIZE), ByteArray{9});
  yes->SetEnabled(false);
  // The provider that is still enabled would also return 42 if asked. Getting 0 shows that a
  // provider must first report the algorithm as supported before its class or property is used.
  EXPECT_EQ(manager.GetAlgorithmClass(0x7104), 0);
  EXPECT_EQ(manager.GetAlgorithmProperty(0x7104, 0, SB_ALGPROP_DIGEST_SIZE), ByteArray{});
}

// Registering returns the new position, and the first provider registered becomes the default. The
// same provider may be registered twice, giving positions 1 and 2 here, and each registration
// counts separately.
TEST(CryptoProviderManager, RegistrationBookkeeping) {
  TElCustomCryptoProviderManager manager;
  auto a = Scripted(true);
  auto b = Scripted(true);
  EXPECT_EQ(manager.RegisterCryptoProvider(a.get()), 0);
  EXPECT_EQ(manager.DefaultCryptoProvider(), a.get());
  EXPECT_EQ(a->CryptoProviderManager(), &manager);
  EXPECT_EQ(manager.RegisterCryptoProvider(b.get()), 1);
  EXPECT_EQ(manager.RegisterCryptoProvider(b.get()), 2);
  EXPECT_EQ(manager.Count(), 3);
  // Removal by pointer takes out one registration, so the count falls from 3 to 2, and it also
  // clears the provider's link back to the manager.
  manager.UnregisterCryptoProvider(b.get());
  EXPECT_EQ(manager.Count(), 2);
  EXPECT_EQ(b->CryptoProviderManager(), nullptr);

  std::string message;
  // The refusal must come before anything is changed: the count and the default are the same
  // afterwards.
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderManagerError>([&] { manager.UnregisterCryptoProvider(a.get()); }, &message),
            88087);
  EXPECT_EQ(message, "Cannot unregister the default cryptographic provider");
  EXPECT_EQ(manager.Count(), 2);
  EXPECT_EQ(manager.DefaultCryptoProvider(), a.get());

  auto c = Scripted(true);
  manager.SetDefaultCryptoProvider(c.get());  // not registered yet: appended
  EXPECT_EQ(manager.Count(), 3);
  EXPECT_EQ(manager.GetCryptoProvider(2), c.get());
  EXPECT_EQ(manager.DefaultCryptoProvider(), c.get());
  manager.SetDefaultCryptoProvider(0);
  EXPECT_EQ(manager.DefaultCryptoProvider(), a.get());
  EXPECT_NE(ErrorCodeOf<EElCryptoProviderManagerError>([&] { manager.GetCryptoProvider(3); }), 88088);
}

// The list goes from a, b, a to b, a after the first removal. Removing position 1 is then refused
// because it holds the last registration of the default, and removing b leaves just a.
TEST(CryptoProviderManager, IndexRemovalNeverLeavesADanglingDefault) {
  TElCustomCryptoProviderManager manager;
  auto a = Scripted(true);
  auto b = Scripted(true);
  manager.RegisterCryptoProvider(a.get());
  manager.RegisterCryptoProvider(b.get());
  manager.RegisterCryptoProvider(a.get());
  // a stays registered at position 1, so removing position 0 is fine.
  manager.UnregisterCryptoProvider(0);
  EXPECT_EQ(manager.Count(), 2);
  EXPECT_EQ(manager.DefaultCryptoProvider(), a.get());
  // Removing its last registration would leave the default pointing at a provider the manager
  // no longer holds.
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderManagerError>([&] { manager.UnregisterCryptoProvider(1); }), 88087);
  EXPECT_EQ(manager.Count(), 2);
  manager.UnregisterCryptoProvider(0);  // b
  EXPECT_EQ(manager.Count(), 1);
  EXPECT_EQ(manager.GetCryptoProvider(0), a.get());
}

TEST(CryptoProviderManager, DefaultProviderType) {
  TElCustomCryptoProviderManager manager;
  auto builtIn = TElCustomCryptoProvider::Create<TElBuiltInExtendedCryptoProvider>();
  manager.RegisterCryptoProvider(builtIn.get());
  // The default already is a built-in provider: nothing changes.
  manager.SetDefaultCryptoProviderType(CryptoProviderClassOf<TElBuiltInCryptoProvider>());
  EXPECT_EQ(manager.Count(), 1);
  EXPECT_EQ(manager.DefaultCryptoProvider(), builtIn.get());
  // No provider of the class is registered: its process-wide instance is added and made default.
  manager.SetDefaultCryptoProviderType(CryptoProviderClassOf<ScriptedProvider>());
  ASSERT_EQ(manager.Count(), 2);
  EXPECT_EQ(manager.GetCryptoProvider(1), ScriptedProvider::DefaultInstance());
  EXPECT_EQ(manager.DefaultCryptoProvider(), ScriptedProvider::DefaultInstance());
  // A registered one is taken, enabled or not.
  builtIn->SetEnabled(false);
  // The scripted default is not of the requested class, so the registered providers are searched.
  // The disabled one is found and reused, which keeps the count at 2.
  manager.SetDefaultCryptoProviderType(CryptoProviderClassOf<TElBuiltInExtendedCryptoProvider>());
  EXPECT_EQ(manager.DefaultCryptoProvider(), builtIn.get());
  EXPECT_EQ(manager.Count(), 2);
  // The abstract base has no instance to offer.
  auto other = Scripted(true);
  TElCustomCryptoProviderManager lone;
  lone.RegisterCryptoProvider(other.get());
  // Matching no provider forces the manager past its registered ones to the default instance, and
  // asking the abstract base for that raises 88086.
  struct NoInstance final : TElCustomCryptoProviderClass {
    bool IsInstance(const TElCustomCryptoProvider*) const override { return false; }
    TElCustomCryptoProvider* GetDefaultInstance() const override { return TElCustomCryptoProvider::DefaultInstance(); }
  } noInstance;
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderError>([&] { lone.SetDefaultCryptoProviderType(noInstance); }), 88086);
}

TEST(CryptoProviderManager, DefaultManagerIsMadeOnceAcrossThreads) {
  // One slot per thread, sized before the threads start, so no lock is needed. The slots are read
  // after all joins, when every write is complete.
  std::vector<TElBuiltInCryptoProviderManager*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &DefaultCryptoProviderManager(); });
  }
  for (auto& t : threads) t.join();
  for (auto* m : seen) EXPECT_EQ(m, seen[0]);
  EXPECT_EQ(seen[0]->DefaultCryptoProvider(), BuiltInCryptoProviderEx());
}

// Setting the engine type reaches the process-wide built-in provider, not a private copy. The
// return to cetDefault is therefore also cleanup: without it later tests would find that provider
// disabled.
TEST(CryptoProviderManager, FIPSEngineDisablesEverythingButTheStoreProvider) {
  auto store = Scripted(true);
  std::vector<TSBCryptoEngineType> applied;
  TElWin32CryptoProviderHook hook;
  // These lambdas capture by reference, so both the provider and the applied list must outlive the
  // installed hook.
  hook.Instance = [&] { return store.get(); };
  hook.IsInstance = [&](const TElCustomCryptoProvider* p) { return p == store.get(); };
  hook.ApplyEngineType = [&](TElCustomCryptoProvider*, TSBCryptoEngineType t) { applied.push_back(t); };
  // Answers from the last engine type applied, so the scripted store provider reports FIPS mode
  // once the manager has switched it.
  hook.FIPSMode = [&](const TElCustomCryptoProvider*) { return !applied.empty() && applied.back() == cetFIPS; };
  SetWin32CryptoProviderHook(hook);
  {
    // The inner scope destroys this manager before the hook is cleared and the store provider is
    // freed.
    TElBuiltInCryptoProviderManager manager;
    EXPECT_TRUE(manager.IsProviderAllowed(BuiltInCryptoProviderEx()));
    manager.SetEngineType(cetFIPS);
    EXPECT_FALSE(BuiltInCryptoProviderEx()->Enabled());
    EXPECT_TRUE(store->Enabled());
    EXPECT_EQ(manager.DefaultCryptoProvider(), store.get());
    EXPECT_TRUE(manager.IsProviderAllowed(store.get()));
    EXPECT_FALSE(manager.IsProviderAllowed(BuiltInCryptoProviderEx()));
    manager.SetEngineType(cetDefault);
    EXPECT_TRUE(BuiltInCryptoProviderEx()->Enabled());
    EXPECT_EQ(manager.DefaultCryptoProvider(), BuiltInCryptoProviderEx());
    // The store provider is told of each change once and in order, including the change back.
    EXPECT_EQ(applied, (std::vector<TSBCryptoEngineType>{cetFIPS, cetDefault}));
  }
  SetWin32CryptoProviderHook({});
  ForgetInDefaultManager(store.get());
}

}  // namespace
}  // namespace selvaro
