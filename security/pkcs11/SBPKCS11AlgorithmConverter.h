// The table that translates algorithm codes and provider operations into PKCS#11 mechanisms.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "security/base/SBSharedResource.h"
#include "security/pkcs11/SBPKCS11Base.h"
#include "security/base/SBConstants.h"

namespace selvaro {

class TElPKCS11AlgorithmInfo {
 public:
  bool CanGenerate = false, CanEncrypt = false, CanSign = false, CanSignRecover = false, CanDigest = false,
       CanWrap = false, CanDerive = false;
  int32_t Algorithm = 0;
  CK_ULONG_VALUE Mechanism = 0;
  CK_ULONG_VALUE KeyMechanism = 0;  // 0x80000000: the mechanism takes no key
  int32_t Mode = 0;                 // 5 ECB, 2 CBC, 0 otherwise
  bool PaddingUsed = false;
  int32_t SignHashAlgorithm = SB_ALGORITHM_UNKNOWN;
};

class TElPKCS11AlgorithmConverter {
 public:
  // Builds the table of known mechanisms.
  TElPKCS11AlgorithmConverter();

  void AddAlgorithmInfo(CK_ULONG_VALUE mechanism, CK_ULONG_VALUE keyMechanism, bool canGenerate, bool canEncrypt,
                        bool canSign, bool canSignRecover, bool canDigest, bool canWrap, bool canDerive,
                        int32_t algorithm, int32_t mode, bool paddingUsed, int32_t signHashAlgorithm);
  void ClearAlgorithmInfos();
  int32_t AlgorithmInfoCount() const { return static_cast<int32_t>(FAlgorithmInfos.size()); }
  const TElPKCS11AlgorithmInfo& GetAlgorithmInfo(int32_t index) const {
    return *FAlgorithmInfos.at(static_cast<size_t>(index));
  }

  // The first row fitting the algorithm, mode and operation (1 encrypt, 2 decrypt, 3 sign,
  // 4 sign detached, 5 verify, 6 verify detached, 7 hash, 8 generate, 9 key decrypt); -1 if none.
  int32_t Find(int32_t algorithm, int32_t mode, int32_t operation, bool paddingUsed);
  // Every row of the algorithm whose mode fits (any mode outside the symmetric group; for a
  // symmetric one the same mode, or a CBC row when mode is 0).
  void Find(int32_t algorithm, int32_t mode, std::vector<const TElPKCS11AlgorithmInfo*>& infos) const;
  // The first sign row of a public-key algorithm that applies hashAlgorithm; -1 otherwise.
  int32_t FindSignatureAlgorithmInfo(int32_t algorithm, int32_t hashAlgorithm);
  // The algorithm of the first row of the mechanism that generates keys (gen) or works with them
  // (not gen), of that mode unless mode is 0; -1 when the table has none.
  int32_t GetAlgorithmByPKCS11Mechanism(CK_ULONG_VALUE mech, int32_t mode, bool gen);
  // The mechanism of the first row of the algorithm that works with keys and whose mode fits (as
  // Find's list of rows), without parameters; false when the table has none.
  bool GetPKCS11MechanismByAlgorithm(int32_t algorithm, int32_t mode, SB_CK_MECHANISM& mech);

 private:
  void AddKnownAlgorithmInfos();
  std::vector<std::unique_ptr<TElPKCS11AlgorithmInfo>> FAlgorithmInfos;
  TElSharedResource FCS;
};

// The process-wide table, made on first use.
TElPKCS11AlgorithmConverter& PKCS11AlgorithmConverter();

}  // namespace selvaro
