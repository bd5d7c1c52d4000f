/*
 * Builds and searches the table that links algorithm codes to PKCS#11 mechanisms. The constructor
 * fills it through AddAlgorithmInfo in a fixed order, and the lookups scan it from the front, so
 * where several rows fit, the earlier one wins and the order of the rows is part of the behaviour.
 * Changes to the rows take FCS for writing, and the lookups run under a read lock on it. Row
 * indexes and row pointers handed out keep their meaning while rows are appended, but not after
 * ClearAlgorithmInfos.
 */
#include "security/pkcs11/SBPKCS11AlgorithmConverter.h"

namespace selvaro {

namespace {
constexpr CK_ULONG_VALUE kNoKey = 0x80000000;
// The group is the second byte of the code: 0x7103 & 0xFF00 is 0x7100, so 0x7101 and 0x7109 share
// a group while 0x7301 is in another.
bool InGroup(int32_t algorithm, int32_t group) { return (algorithm & 0xFF00) == group; }
}  // namespace

TElPKCS11AlgorithmConverter::TElPKCS11AlgorithmConverter() { AddKnownAlgorithmInfos(); }

void TElPKCS11AlgorithmConverter::AddAlgorithmInfo(CK_ULONG_VALUE mechanism, CK_ULONG_VALUE keyMechanism,
                                                   bool canGenerate, bool canEncrypt, bool canSign,
                                                   bool canSignRecover, bool canDigest, bool canWrap, bool canDerive,
                                                   int32_t algorithm, int32_t mode, bool paddingUsed,
                                                   int32_t signHashAlgorithm) {
  // The row is filled before the lock is taken, so readers wait only for the push_back. Each row
  // has its own heap block, so pointers to rows survive growth of the vector.
  auto info = std::make_unique<TElPKCS11AlgorithmInfo>();
  info->Mechanism = mechanism;
  info->KeyMechanism = keyMechanism;
  info->CanGenerate = canGenerate;
  info->CanEncrypt = canEncrypt;
  info->CanSign = canSign;
  info->CanSignRecover = canSignRecover;
  info->CanDigest = canDigest;
  info->CanWrap = canWrap;
  info->CanDerive = canDerive;
  info->Algorithm = algorithm;
  info->Mode = mode;
  info->PaddingUsed = paddingUsed;
  info->SignHashAlgorithm = signHashAlgorithm;
  TElWriteLock lock(FCS);
  FAlgorithmInfos.push_back(std::move(info));
}

// Destroys the rows, so pointers gathered by the list form of Find dangle afterwards.
void TElPKCS11AlgorithmConverter::ClearAlgorithmInfos() {
  TElWriteLock lock(FCS);
  FAlgorithmInfos.clear();
}

// Row order matters when adding a mechanism. Signing with 0x7401 (operation 3) passes over the
// generate row 0x0 and stops at index 1, mechanism 0x1; a sign row placed ahead of it would change
// that answer.
void TElPKCS11AlgorithmConverter::AddKnownAlgorithmInfos() {
  // Flags in the order generate, encrypt, sign, sign-recover, digest, wrap, derive.
  struct Row {
    CK_ULONG_VALUE Mech, Key;
    const char* Flags;  // "GESRDWV" letters present
    int32_t Alg, Mode;
    bool Pad;
    int32_t Hash;
  };
  auto add = [this](const Row& r) {
    // Turns a letter of Flags into one of the seven booleans; the order of the letters in the
    // string has no effect.
    auto has = [&](char c) { return std::string_view(r.Flags).find(c) != std::string_view::npos; };
    AddAlgorithmInfo(r.Mech, r.Key, has('G'), has('E'), has('S'), has('R'), has('D'), has('W'), has('V'), r.Alg,
                     r.Mode, r.Pad, r.Hash);
  };
  // Adds the four rows of a block cipher: key generation, ECB, CBC and padded CBC. The unpadded
  // CBC row comes before the padded one, so a lookup that does not compare padding gets the
  // unpadded mechanism.
  auto block = [&](CK_ULONG_VALUE gen, CK_ULONG_VALUE ecb, CK_ULONG_VALUE cbc, CK_ULONG_VALUE cbcPad,
                   CK_ULONG_VALUE key, int32_t alg) {
    add({gen, key, "G", alg, 0, false, 0x7FFF});
    add({ecb, key, "EW", alg, 5, false, 0x7FFF});
    add({cbc, key, "EW", alg, 2, false, 0x7FFF});
    add({cbcPad, key, "EW", alg, 2, true, 0x7FFF});
  };
  // Key type numbers (CKK_ values) that go into KeyMechanism; they are a separate numbering from
  // the mechanisms in the first column.
  const CK_ULONG_VALUE RSA = 0x0, DSA = 0x1, DH = 0x2, EC = 0x3, RC2 = 0x11, RC4 = 0x12, DES = 0x13, DES3 = 0x15,
                       CAST128 = 0x18, IDEA = 0x1A, GENERIC = 0x10, AES = 0x1F;
  // The last column is matched by FindSignatureAlgorithmInfo. For 0x7401 with hash 0x7101 it
  // returns index 5, mechanism 0x6, since that row stands ahead of 0xE, which has the same hash.
  const Row rows[] = {
      {0x0, RSA, "G", 0x7401, 0, false, 0x7FFF},     {0x1, RSA, "ESRW", 0x7401, 0, false, 0x7FFF},
      {0x3, RSA, "ESRW", 0x7401, 0, false, 0x7FFF},  {0x4, RSA, "S", 0x7401, 0, false, 0x7103},
      {0x5, RSA, "S", 0x7401, 0, false, 0x7102},     {0x6, RSA, "S", 0x7401, 0, false, 0x7101},
      {0x7, RSA, "S", 0x7401, 0, false, 0x7FFF},     {0x8, RSA, "S", 0x7401, 0, false, 0x7109},
      {0x40, RSA, "S", 0x7401, 0, false, 0x7104},    {0x41, RSA, "S", 0x7401, 0, false, 0x7105},
      {0x42, RSA, "S", 0x7401, 0, false, 0x7106},    {0x9, RSA, "EW", 0x7401, 0, false, 0x7FFF},
      {0xD, RSA, "S", 0x7401, 0, false, 0x7FFF},     {0xE, RSA, "S", 0x7401, 0, false, 0x7101},
      {0x43, RSA, "S", 0x7401, 0, false, 0x7104},    {0x44, RSA, "S", 0x7401, 0, false, 0x7105},
      {0x45, RSA, "S", 0x7401, 0, false, 0x7106},    {0x10, DSA, "G", 0x7402, 0, false, 0x7FFF},
      {0x11, DSA, "S", 0x7402, 0, false, 0x7FFF},    {0x12, DSA, "S", 0x7402, 0, false, 0x7FFF},
      {0x20, DH, "G", 0x7407, 0, false, 0x7FFF},     {0x21, DH, "V", 0x7407, 0, false, 0x7FFF},
  };
  for (const Row& r : rows) add(r);
  block(0x100, 0x101, 0x102, 0x105, RC2, 0x7004);
  // A stream cipher has a single working row with mode 0 and no padding, so Find with mode 0
  // matches it only when paddingUsed is false.
  add({0x110, RC4, "G", 0x7001, 0, false, 0x7FFF});
  add({0x111, RC4, "E", 0x7001, 0, false, 0x7FFF});
  block(0x120, 0x121, 0x122, 0x125, DES, 0x7002);
  block(0x131, 0x132, 0x133, 0x136, DES3, 0x7003);
  // These mechanisms are listed with kNoKey. The 0x73xx rows carry the sign flag rather than the
  // digest flag, yet Find answers for both groups under operation 7.
  const Row digests[] = {
      {0x200, kNoKey, "D", 0x7103, 0, false, 0x7FFF}, {0x210, kNoKey, "D", 0x7102, 0, false, 0x7FFF},
      {0x211, kNoKey, "S", 0x7306, 0, false, 0x7FFF}, {0x212, kNoKey, "S", 0x7306, 0, false, 0x7FFF},
      {0x220, kNoKey, "D", 0x7101, 0, false, 0x7FFF}, {0x221, kNoKey, "S", 0x7301, 0, false, 0x7FFF},
      {0x222, kNoKey, "S", 0x7301, 0, false, 0x7FFF}, {0x250, kNoKey, "D", 0x7104, 0, false, 0x7FFF},
      {0x251, kNoKey, "S", 0x7303, 0, false, 0x7FFF}, {0x252, kNoKey, "S", 0x7303, 0, false, 0x7FFF},
      {0x260, kNoKey, "D", 0x7105, 0, false, 0x7FFF}, {0x261, kNoKey, "S", 0x7304, 0, false, 0x7FFF},
      {0x262, kNoKey, "S", 0x7304, 0, false, 0x7FFF}, {0x270, kNoKey, "D", 0x7106, 0, false, 0x7FFF},
      {0x271, kNoKey, "S", 0x7305, 0, false, 0x7FFF}, {0x272, kNoKey, "S", 0x7305, 0, false, 0x7FFF},
      {0x240, kNoKey, "D", 0x7109, 0, false, 0x7FFF},
  };
  for (const Row& r : digests) add(r);
  block(0x320, 0x321, 0x322, 0x325, CAST128, 0x7013);
  block(0x340, 0x341, 0x342, 0x345, IDEA, 0x7014);
  add({0x350, GENERIC, "G", 0x7022, 0, false, 0x7FFF});
  // Both codes share the same three mechanisms. Going back from mechanism to algorithm therefore
  // gives 0x7406, the first one added, for 0x1040 as well as 0x1041.
  for (int32_t alg : {0x7406, 0x7405}) {
    add({0x1040, EC, "G", alg, 0, false, 0x7FFF});
    add({0x1041, EC, "S", alg, 0, false, 0x7FFF});
    add({0x1042, EC, "S", alg, 0, false, 0x7FFF});
  }
  block(0x1080, 0x1081, 0x1082, 0x1085, AES, 0x7005);
  // These generate rows stand behind 0x10 and 0x20 of the same algorithms, so operation 8 keeps
  // finding the earlier ones.
  add({0x2000, DSA, "G", 0x7402, 0, false, 0x7FFF});
  add({0x2001, DH, "G", 0x7407, 0, false, 0x7FFF});
  add({0x1050, EC, "V", 0x7409, 0, false, 0x7FFF});
  add({0x1051, EC, "V", 0x7409, 0, false, 0x7FFF});
}

// Tests each row of the algorithm against rules that depend on its group; an algorithm in none of
// the four groups yields -1 even if it has rows.
int32_t TElPKCS11AlgorithmConverter::Find(int32_t algorithm, int32_t mode, int32_t operation, bool paddingUsed) {
  TElReadLock lock(FCS);
  for (size_t i = 0; i < FAlgorithmInfos.size(); ++i) {
    const TElPKCS11AlgorithmInfo& r = *FAlgorithmInfos[i];
    if (r.Algorithm != algorithm) continue;
    bool fits = false;
    // Mode 0 also accepts CBC rows, and padding is compared only for modes 0 and 2. Encrypting
    // with 0x7005, mode 0 and padding passes over 0x1080 (no encrypt flag), 0x1081 (mode 5) and
    // 0x1082 (no padding) and returns the row of 0x1085.
    if (InGroup(algorithm, 0x7000)) {
      fits = (operation == 8 && r.CanGenerate) ||
             ((operation == 1 || operation == 2) && r.CanEncrypt && (r.Mode == mode || (mode == 0 && r.Mode == 2)) &&
              ((mode != 0 && mode != 2) || r.PaddingUsed == paddingUsed));
    } else if (InGroup(algorithm, 0x7400)) {
      // Mode and padding play no part here, and verifying relies on the sign flag because rows
      // have no verify flag. Operation 9 takes a derive, wrap or encrypt row: 0x7407 gives
      // mechanism 0x21, 0x7401 gives 0x1.
      fits = ((operation == 1 || operation == 2) && r.CanEncrypt) ||
             (operation >= 3 && operation <= 6 && r.CanSign) || (operation == 8 && r.CanGenerate) ||
             (operation == 9 && (r.CanDerive || r.CanWrap || r.CanEncrypt));
    } else if (InGroup(algorithm, 0x7100) || InGroup(algorithm, 0x7300)) {
      fits = operation == 7;
    }
    if (fits) return static_cast<int32_t>(i);
  }
  return -1;
}

// Takes no lock, so the caller holds FCS while it runs, as GetPKCS11MechanismByAlgorithm does.
// Rows are appended to infos without clearing it, and generate rows are included when their mode
// fits.
void TElPKCS11AlgorithmConverter::Find(int32_t algorithm, int32_t mode,
                                       std::vector<const TElPKCS11AlgorithmInfo*>& infos) const {
  for (const auto& r : FAlgorithmInfos) {
    if (r->Algorithm != algorithm) continue;
    if (!InGroup(algorithm, 0x7000) || r->Mode == mode || (mode == 0 && r->Mode == 2)) infos.push_back(r.get());
  }
}

int32_t TElPKCS11AlgorithmConverter::FindSignatureAlgorithmInfo(int32_t algorithm, int32_t hashAlgorithm) {
  if (!InGroup(algorithm, 0x7400)) return -1;
  TElReadLock lock(FCS);
  for (size_t i = 0; i < FAlgorithmInfos.size(); ++i) {
    const TElPKCS11AlgorithmInfo& r = *FAlgorithmInfos[i];
    if (r.Algorithm == algorithm && r.CanSign && r.SignHashAlgorithm == hashAlgorithm) return static_cast<int32_t>(i);
  }
  return -1;
}

// CanGenerate has to equal gen exactly: mechanism 0x1080 is found with gen true and gives -1 with
// gen false.
int32_t TElPKCS11AlgorithmConverter::GetAlgorithmByPKCS11Mechanism(CK_ULONG_VALUE mech, int32_t mode, bool gen) {
  TElReadLock lock(FCS);
  for (const auto& r : FAlgorithmInfos)
    if (r->Mechanism == mech && r->CanGenerate == gen && (mode == 0 || r->Mode == mode)) return r->Algorithm;
  return -1;
}

bool TElPKCS11AlgorithmConverter::GetPKCS11MechanismByAlgorithm(int32_t algorithm, int32_t mode,
                                                                SB_CK_MECHANISM& mech) {
  std::vector<const TElPKCS11AlgorithmInfo*> rows;
  {
    TElReadLock lock(FCS);
    Find(algorithm, mode, rows);
  }
  // Generate rows are passed over: for 0x7005 and mode 0 the list begins with 0x1080, and the
  // answer is 0x1082. When no row is left, mech stays as the caller passed it.
  for (const TElPKCS11AlgorithmInfo* r : rows)
    if (!r->CanGenerate) {
      mech.mechanism = r->Mechanism;
      mech.pParameter = nullptr;
      mech.ulParameterLen = 0;
      return true;
    }
  return false;
}

// The language guarantees that a local static is constructed once even when threads race for the
// first call, so the table is complete before anyone gets it.
TElPKCS11AlgorithmConverter& PKCS11AlgorithmConverter() {
  static TElPKCS11AlgorithmConverter converter;
  return converter;
}

}  // namespace selvaro
