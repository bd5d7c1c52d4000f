// The store provider reaches the default manager through a hook that may be installed after the
// manager was first used.
#include <gtest/gtest.h>

#include <memory>

#include "security/crypto/SBCryptoProvBuiltIn.h"
#include "security/crypto/SBCryptoProvManager.h"

namespace selvaro {
namespace {

// Takes the default manager into use, then installs a hook whose callbacks hand out a second
// built-in provider. The manager must gain exactly one entry, at the index equal to the old count,
// and keep its default. Cleanup withdraws the provider before destroying it.
TEST(ProviderHook, InstalledAfterFirstUseIsRegisteredOnce) {
  TElBuiltInCryptoProviderManager& manager = DefaultCryptoProviderManager();
  TElCustomCryptoProvider* builtIn = manager.GetBuiltInCryptoProvider();
  ASSERT_NE(builtIn, nullptr);
  const int32_t before = manager.GetCount();

  // Static storage lets both lambdas name the pointer without a capture.
  static std::unique_ptr<TElBuiltInCryptoProvider> late;
  late = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>();
  TElWin32CryptoProviderHook hook;
  hook.Instance = [] { return static_cast<TElCustomCryptoProvider*>(late.get()); };
  hook.IsInstance = [](const TElCustomCryptoProvider* p) { return p == late.get(); };
  SetWin32CryptoProviderHook(hook);

  EXPECT_EQ(manager.GetCount(), before + 1);
  EXPECT_EQ(manager.GetCryptoProvider(before), late.get()) << "registered after the built-in provider";
  EXPECT_EQ(manager.GetWin32CryptoProvider(), late.get());
  EXPECT_EQ(manager.GetDefaultCryptoProvider(), builtIn) << "the default stays the built-in provider";
  SetWin32CryptoProviderHook(hook);
  EXPECT_EQ(manager.GetCount(), before + 1) << "a second installation registers nothing more";

  // The order matters: the manager and the hook let go of the provider before reset() destroys it.
  manager.UnregisterCryptoProvider(late.get());
  SetWin32CryptoProviderHook({});
  late.reset();
}

}  // namespace
}  // namespace selvaro
