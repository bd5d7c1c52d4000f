// The CSPs the provider opens and the algorithms each announces (PP_ENUMALGS), turned into
// algorithm codes and capabilities by the CSP algorithm table.
#include <algorithm>
#include <cstring>

#include "security/base/SBStrUtils.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/winstore/SBWin32CryptoProvider.h"
#include "security/winstore/internal/Win32CryptoContext.h"

namespace selvaro {

namespace {

// Capability bits for the algorithm table, separate powers of two so that a row can OR them and
// code can test them by mask: G generate, E encrypt, S sign, D digest, K key exchange. G | E | S
// is 1 + 2 + 4 = 7.
enum : uint8_t { G = 1, E = 2, S = 4, D = 8, K = 16 };

// Ties a CSP's ALG_ID to the code GetAlgorithmInfo searches by. Many rows share Code 0x7FFF, so a
// code alone does not identify a row; the ALG_ID is kept beside it in FWin32Algorithm.
struct TCSPAlgorithmRow {
  ALG_ID AlgId;
  int32_t Code;
  uint8_t Capabilities;
  // Bytes here, while FBits holds bits: CALG_3DES has 24 here and 192 there. Zero means the table
  // states no size.
  int32_t KeySize, BlockSize;  // bytes
  bool FIPS;
};
// In this order; a row's first match wins (0x8004 stands twice).
constexpr TCSPAlgorithmRow kAlgorithmTable[] = {
    {0x8001, 0x7103, D, 0, 0, false},      // CALG_MD2
    {0x8002, 0x7FFF, D, 0, 0, false},      // CALG_MD4
    {0x8003, 0x7102, D, 0, 0, false},      // CALG_MD5
    {0x8004, 0x7101, D, 0, 0, true},       // CALG_SHA1
    {0x8004, 0x7101, D, 0, 0, true},       // CALG_SHA1
    {0x8005, 0x7FFF, D, 0, 0, false},      // CALG_MAC
    {0x2400, 0x7401, G | S, 0, 0, true},   // CALG_RSA_SIGN
    {0x2200, 0x7402, G | S, 0, 0, true},   // CALG_DSS_SIGN
    {0x2000, 0x7FFF, S, 0, 0, false},      // CALG_NO_SIGN
    {0xA400, 0x7401, G | E | S, 0, 0, true},  // CALG_RSA_KEYX
    {0x6601, 0x7002, G | E, 8, 8, false},  // CALG_DES
    {0x6609, 0x7FFF, G | E, 16, 8, false}, // CALG_3DES_112
    {0x6603, 0x7003, G | E, 24, 8, true},  // CALG_3DES
    {0x6604, 0x7FFF, G | E, 8, 8, false},  // CALG_DESX
    {0x6602, 0x7004, G | E, 16, 8, false}, // CALG_RC2
    {0x6801, 0x7001, G | E, 16, 0, false}, // CALG_RC4
    {0x6802, 0x7FFF, G | E, 16, 8, false}, // CALG_SEAL
    {0xAA01, 0x7FFF, K, 0, 0, false},      // CALG_DH_SF
    {0xAA02, 0x7407, K, 0, 0, false},      // CALG_DH_EPHEM
    {0xAA03, 0x7FFF, K, 0, 0, false},      // CALG_AGREEDKEY_ANY
    {0xAA04, 0x7FFF, K, 0, 0, false},      // CALG_KEA_KEYX
    {0xA003, 0x7102, D, 0, 0, false},      // CALG_HUGHES_MD5
    {0x660A, 0x7FFF, G | E, 10, 8, false}, // CALG_SKIPJACK
    {0x660B, 0x7FFF, G | E, 0, 0, false},  // CALG_TEK
    {0x660C, 0x7FFF, G | E, 0, 0, false},  // CALG_CYLINK_MEK
    {0x8008, 0x710B, D, 0, 0, false},      // CALG_SSL3_SHAMD5
    {0x4C01, 0x7FFF, D, 0, 0, false},      // CALG_SSL3_MASTER
    {0x4C02, 0x7FFF, D, 0, 0, false},      // CALG_SCHANNEL_MASTER_HASH
    {0x4C03, 0x7FFF, D, 0, 0, false},      // CALG_SCHANNEL_MAC_KEY
    {0x4C07, 0x7FFF, D, 0, 0, false},      // CALG_SCHANNEL_ENC_KEY
    {0x4C04, 0x7FFF, D, 0, 0, false},      // CALG_PCT1_MASTER
    {0x4C05, 0x7FFF, D, 0, 0, false},      // CALG_SSL2_MASTER
    {0x4C06, 0x7FFF, D, 0, 0, false},      // CALG_TLS1_MASTER
    {0x660D, 0x7FFF, G | E, 16, 8, false}, // CALG_RC5
    {0x8009, 0x7308, D, 0, 0, true},       // CALG_HMAC
    {0x800A, 0x7FFF, D, 0, 0, false},      // CALG_TLS1PRF
    {0x800B, 0x7FFF, D, 0, 0, false},      // CALG_HASH_REPLACE_OWF
    {0x660E, 0x7005, G | E, 16, 16, true}, // CALG_AES_128
    {0x660F, 0x7006, G | E, 24, 16, true}, // CALG_AES_192
    {0x6610, 0x7007, G | E, 32, 16, true}, // CALG_AES_256
    {0x6611, 0x7005, G | E, 16, 16, true}, // CALG_AES
    {0x800C, 0x7104, D, 0, 0, true},       // CALG_SHA_256
    {0x800D, 0x7105, D, 0, 0, true},       // CALG_SHA_384
    {0x800E, 0x7106, D, 0, 0, true},       // CALG_SHA_512
    {0xAA05, 0x7409, K, 0, 0, false},      // CALG_ECDH
    {0x2203, 0x7406, G | S, 0, 0, false},  // CALG_ECDSA
    {0x801E, 0x710C, D, 0, 0, false},      // CALG_GR3411
    {0x661E, 0x7023, G | E, 32, 8, false}, // CALG_G28147
    {0x2E1E, 0x7404, G | S, 0, 0, false},  // CALG_GR3410
    {0x2E23, 0x740A, G | S, 0, 0, false},  // CALG_GR3410EL
};
// Stops the build when a row is added or lost by accident; change the number together with the
// table.
static_assert(std::size(kAlgorithmTable) == 50);

// The result points into the static table, so it stays valid and is not the caller's to free. Null
// means an unknown ALG_ID, which ProcessAlgorithm leaves out of the list.
const TCSPAlgorithmRow* FindRow(ALG_ID algId) {
  for (const TCSPAlgorithmRow& row : kAlgorithmTable)
    if (row.AlgId == algId) return &row;
  return nullptr;
}

// Builds an entry for CNG, where no CSP record exists to read. Only G, S and K are looked at: E or
// D in caps has no effect, and sizes, bits and the FIPS mark keep their defaults.
std::unique_ptr<TElWin32AlgorithmInfo> FixedInfo(const char* name, int32_t code, ALG_ID algId, uint8_t caps) {
  auto info = std::make_unique<TElWin32AlgorithmInfo>();
  info->FAlgorithm = code;
  info->FWin32Algorithm = algId;
  info->FCanGenerate = (caps & G) != 0;
  info->FCanSign = (caps & S) != 0;
  info->FCanKex = (caps & K) != 0;
  info->FName = name;
  return info;
}

// Tells whether an entry's capabilities fit the requested operation. Key exchange counts as
// encryption, so an ECDH entry made with G | K passes SB_OPTYPE_ENCRYPT but fails
// SB_OPTYPE_SIGN_DETACHED.
bool SuitsOperation(const TElWin32AlgorithmInfo& a, int32_t operation) {
  switch (operation) {
    // These operations ask for no capability, so the algorithm code and the later filters decide
    // alone.
    case 0: case 10: case 11: return true;
    case SB_OPTYPE_ENCRYPT: case SB_OPTYPE_DECRYPT: case SB_OPTYPE_KEY_DECRYPT: return a.FCanEncrypt || a.FCanKex;
    case SB_OPTYPE_SIGN_DETACHED: case SB_OPTYPE_VERIFY_DETACHED: return a.FCanSign;
    case SB_OPTYPE_HASH: return a.FCanDigest;
    case 8: return a.FCanGenerate;
    default: return false;  // plain signing and verification (3, 5) among them
  }
}

}  // namespace

TElWin32ProviderInfo::TElWin32ProviderInfo() = default;

// Raises only when the CSP cannot be opened. With autoRefresh false nothing is opened, so a wrong
// type or name is not noticed here.
TElWin32ProviderInfo::TElWin32ProviderInfo(int32_t provType, const std::u16string& provName, bool autoRefresh,
                                           bool fipsCompliant) {
  if (!Init(provType, provName, autoRefresh, fipsCompliant))
    RaiseWin32(SB_WIN32_ERROR_ACQUIRE_CONTEXT,
               FormatErrorMessage("Failed to acquire provider context. Provider type: %d, name: %s.",
                                  {provType, ToUTF8(provName)}));
}

TElWin32ProviderInfo::~TElWin32ProviderInfo() {
  ClearSupportedAlgorithms();
  ReleaseProvider();
}

// The fields are set first because AcquireProvider reads the type and name from them. Without
// autoRefresh the list stays unfilled until AcquireProvider and RefreshSupportedAlgorithms have
// run, in that order.
bool TElWin32ProviderInfo::Init(int32_t provType, const std::u16string& provName, bool autoRefresh, bool fipsCompliant) {
  FCNGProviderInfo = false;
  FProviderType = provType;
  FProviderName = provName;
  FFIPSCompliant = fipsCompliant;
  if (!autoRefresh) return true;
  if (!AcquireProvider()) return false;
  RefreshSupportedAlgorithms();
  return true;
}

// CNG needs no CSP handle here, so nothing can fail to open and the result is true in every case.
bool TElWin32ProviderInfo::InitCNG(bool autoRefresh, bool fipsCompliant) {
  FCNGProviderInfo = true;
  FProviderType = 0;
  FProviderName.clear();
  FFIPSCompliant = fipsCompliant;
  if (autoRefresh) RefreshSupportedAlgorithms();
  return true;
}

bool TElWin32ProviderInfo::AcquireProvider() {
  if (FCNGProviderInfo) RaiseUnsupportedOperation();
  // Gives back an owned handle before it is overwritten, or its reference would leak.
  if (FProvHandle != 0 && FReleaseProvHandle) ReleaseProvider();
  HCRYPTPROV prov = 0;
  // CRYPT_VERIFYCONTEXT with a null container opens the CSP without touching stored private keys.
  // A null provider name lets Windows take the default CSP of the given type.
  if (!CryptAcquireContextW(&prov, nullptr, FProviderName.empty() ? nullptr : FProviderName.c_str(),
                            static_cast<DWORD>(FProviderType), CRYPT_VERIFYCONTEXT))
    return false;
  FProvHandle = prov;
  return true;
}

// The handle is zeroed even when it is borrowed and not released, so a second call does nothing.
void TElWin32ProviderInfo::ReleaseProvider() {
  if (FProvHandle != 0 && FReleaseProvHandle) CryptReleaseContext(FProvHandle, 0);
  FProvHandle = 0;
}

// Destroys the entries, so pointers obtained earlier from GetAlgorithmInfo become invalid after
// this or after a refresh.
void TElWin32ProviderInfo::ClearSupportedAlgorithms() { FSupportedAlgorithms.clear(); }

void TElWin32ProviderInfo::RefreshSupportedAlgorithms() {
  ClearSupportedAlgorithms();
  if (FCNGProviderInfo) {
    FSupportedAlgorithms.push_back(FixedInfo("ECDSA", SB_ALGORITHM_PK_ECDSA, CALG_ECDSA, G | S));
    // Shares CALG_ECDSA with the entry above; the two differ by algorithm code, which is what
    // lookups match.
    FSupportedAlgorithms.push_back(FixedInfo("EC", SB_ALGORITHM_PK_EC, CALG_ECDSA, G | S));
    FSupportedAlgorithms.push_back(FixedInfo("ECDH", 0x7409, CALG_ECDH, G | K));
    return;
  }
  DWORD size = 0;
  // With a null buffer PP_ENUMALGS reports the size of the largest record, so one buffer serves
  // the whole enumeration. Without an open handle the list simply stays empty.
  if (FProvHandle == 0 || !CryptGetProvParam(FProvHandle, PP_ENUMALGS, nullptr, &size, CRYPT_FIRST)) return;
  ByteArray record(std::max<DWORD>(size, sizeof(PROV_ENUMALGS)));
  // CRYPT_FIRST starts the enumeration and zero moves it on; keeping CRYPT_FIRST would return the
  // first record forever. The loop ends when the call fails, as it does after the last record.
  for (DWORD flags = CRYPT_FIRST;; flags = 0) {
    // The call overwrites the length with the record's own size, so the full buffer size is set
    // again on each pass.
    DWORD length = static_cast<DWORD>(record.size());
    if (!CryptGetProvParam(FProvHandle, PP_ENUMALGS, record.data(), &length, flags)) break;
    ProcessAlgorithm(ByteSpan(record.data(), std::min<size_t>(length, record.size())));
  }
}

void TElWin32ProviderInfo::ProcessAlgorithm(ByteSpan record) {
  // The ALG_ID, bit length and name length take 4 bytes each, so a record under 12 bytes lacks one
  // of them.
  if (record.size() < 12) return;
  PROV_ENUMALGS fields{};
  // A record shorter than the structure leaves the rest of the name zero, from the initialiser
  // above.
  std::memcpy(&fields, record.data(), std::min(record.size(), sizeof fields));
  const TCSPAlgorithmRow* row = FindRow(fields.aiAlgid);
  if (row == nullptr) return;
  auto info = std::make_unique<TElWin32AlgorithmInfo>();
  info->FAlgorithm = row->Code;
  info->FWin32Algorithm = fields.aiAlgid;
  // CSPs report DES and 3DES without parity bits, as 56 and 168. Storing 64 and 192 matches the
  // table's 8 and 24 bytes; otherwise a 192-bit request would skip 3DES in GetAlgorithmInfo.
  info->FBits = fields.aiAlgid == 0x6601 ? 64 : fields.aiAlgid == 0x6603 ? 192 : static_cast<int32_t>(fields.dwBitLen);
  info->FCanGenerate = (row->Capabilities & G) != 0;
  info->FCanEncrypt = (row->Capabilities & E) != 0;
  info->FCanSign = (row->Capabilities & S) != 0;
  info->FCanDigest = (row->Capabilities & D) != 0;
  info->FCanKex = (row->Capabilities & K) != 0;
  info->FDefaultKeySize = row->KeySize;
  info->FDefaultBlockSize = row->BlockSize;
  info->FFIPSCompliant = row->FIPS;
  // The name's bytes as the record counts them, never beyond its 20-byte field.
  const size_t nameLength = std::min<size_t>(fields.dwNameLen, sizeof fields.szName);
  // The counted length includes the terminator, so "DES" is counted as 4; strnlen stops at the
  // zero and yields 3 characters.
  info->FName.assign(fields.szName, strnlen(fields.szName, nameLength));
  FSupportedAlgorithms.push_back(std::move(info));
}

// Returns the first fitting entry in list order, or null. The list keeps ownership of it, and the
// unnamed mode argument plays no part.
TElWin32AlgorithmInfo* TElWin32ProviderInfo::GetAlgorithmInfo(int32_t algorithm, int32_t, int32_t operation,
                                                              bool fipsOnly, int32_t keySize) {
  // A CSP announces HMAC once, without naming a hash. A specific HMAC therefore needs both a
  // CALG_HMAC entry and its hash, and the result is the hash's entry; only the generic MAC returns
  // the HMAC entry itself.
  if (IsMACAlgorithm(algorithm)) {
    auto hmac = std::find_if(FSupportedAlgorithms.begin(), FSupportedAlgorithms.end(), [&](const auto& a) {
      return a->FWin32Algorithm == CALG_HMAC && (!fipsOnly || a->FFIPSCompliant);
    });
    if (hmac == FSupportedAlgorithms.end()) return nullptr;
    if (algorithm == SB_ALGORITHM_MAC_GENERIC) return hmac->get();
    algorithm = GetHashAlgorithmByHMACAlgorithm(algorithm);
  }
  for (const auto& a : FSupportedAlgorithms) {
    if (a->FAlgorithm != algorithm || !SuitsOperation(*a, operation)) continue;
    // A zero keySize or an entry with zero FBits skips the size test. An entry of 128 bits is
    // passed over for a 256-bit request, while one of 256 serves a 128-bit request.
    if (IsSymmetricKeyAlgorithm(algorithm) && keySize != 0 && a->FBits != 0 && a->FBits < keySize) continue;
    if (fipsOnly && !a->FFIPSCompliant) continue;
    return a.get();
  }
  return nullptr;
}

// Passes key size 0, so true here does not promise that GetAlgorithmInfo finds an entry for a
// particular key length.
bool TElWin32ProviderInfo::IsAlgorithmSupported(int32_t algorithm, int32_t mode, int32_t operation, bool fipsOnly) {
  return GetAlgorithmInfo(algorithm, mode, operation, fipsOnly, 0) != nullptr;
}

}  // namespace selvaro
