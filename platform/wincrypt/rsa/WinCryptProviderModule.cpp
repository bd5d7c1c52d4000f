// The module's one export: the table of its implementations, which the core library looks up
// after loading the module on first need.
#include "platform/wincrypt/internal/WinCryptProviderTable.h"

extern "C" const selvaro::wincrypt::ProviderTable* SelvaroWinCryptProviderTable(void) {
  using namespace selvaro::wincrypt;
  static const ProviderTable table = {
      kProviderTableVersion,
      sizeof(ProviderTable),
#define SELVARO_WINCRYPT_TABLE_VALUE(kind, name, params, args) &rsa::name,
      SELVARO_WINCRYPT_PROVIDER_CALLS(SELVARO_WINCRYPT_TABLE_VALUE)
#undef SELVARO_WINCRYPT_TABLE_VALUE
  };
  return &table;
}
