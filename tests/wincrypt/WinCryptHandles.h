// Handles of the stand-in that free themselves: a test stopped half-way by a failed ASSERT leaves
// no store, context, hash, key or certificate open for the fixture's open-handle check to blame.
#pragma once

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/wincrypt/SelvaroWinCrypt.h"

namespace selvaro::testing {

template <class H, auto Free>
class Held {
 public:
  Held() = default;
  explicit Held(H handle) : FHandle(handle) {}
  ~Held() { reset(); }
  Held(Held&& other) noexcept : FHandle(other.release()) {}
  Held& operator=(Held&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  H get() const { return FHandle; }
  operator H() const { return FHandle; }
  // For a call's out parameter: whatever was held is freed first.
  H* put() {
    reset();
    return &FHandle;
  }
  // Hands the handle back for a test that frees it itself (to check what freeing answers).
  H release() { return std::exchange(FHandle, H{}); }
  void reset(H handle = H{}) {
    if (FHandle != H{}) Free(FHandle);
    FHandle = handle;
  }

 private:
  H FHandle{};
};

inline void CloseStore(HCERTSTORE store) { CertCloseStore(store, 0); }
inline void ReleaseProv(HCRYPTPROV prov) { CryptReleaseContext(prov, 0); }

using HeldStore = Held<HCERTSTORE, CloseStore>;
using HeldCert = Held<PCCERT_CONTEXT, CertFreeCertificateContext>;
using HeldProv = Held<HCRYPTPROV, ReleaseProv>;
using HeldHash = Held<HCRYPTHASH, CryptDestroyHash>;
using HeldKey = Held<HCRYPTKEY, CryptDestroyKey>;
// A key storage provider or key.
using HeldNCrypt = Held<NCRYPT_HANDLE, NCryptFreeObject>;

// Each certificate of a store, in store order, each a context of its own; the enumeration ends
// with CRYPT_E_NOT_FOUND.
inline std::vector<HeldCert> CertificatesIn(HCERTSTORE store) {
  std::vector<HeldCert> all;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr; c = CertEnumCertificatesInStore(store, c))
    all.emplace_back(CertDuplicateCertificateContext(c));
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
  return all;
}

}  // namespace selvaro::testing
