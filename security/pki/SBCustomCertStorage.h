// Collections of certificates: the storage interface with its searches, issuer tests and chain
// ends, the in-memory storage, and search criteria for FindFirst / FindNext.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "security/base/SBSharedResource.h"
#include "security/pki/SBCRL.h"
#include "security/pki/SBX509.h"
#include "security/pki/SBX509Chain.h"
#include "security/base/SBConstants.h"

namespace selvaro {

SELVARO_DECLARE_ERROR(EElCertStorageError, ERadadeRadizavoError);

inline constexpr const char* SStorageChangedWhileRead = "Cannot change a certificate storage while reading it";

enum TSBCertStorageOption { csoStrictChainBuilding, csoIgnoreInvalidCertificates };
using TSBCertStorageOptions = uint8_t;

enum TSBCertificateValidity { cvOk, cvSelfSigned, cvInvalid, cvStorageError, cvChainUnvalidated };
enum TSBCertificateValidityReason {
  vrBadData,
  vrRevoked,
  vrNotYetValid,
  vrExpired,
  vrInvalidSignature,
  vrUnknownCA,
  vrCAUnauthorized,
  vrCRLNotVerified,
  vrOCSPNotVerified,
  vrIdentityMismatch,
  vrNoKeyUsage,
  vrBlocked,
};
using TSBCertificateValidityReasons = uint16_t;
constexpr TSBCertificateValidityReasons ReasonBit(TSBCertificateValidityReason r) {
  return static_cast<TSBCertificateValidityReasons>(1u << r);
}

class TElCertificateLookup;
class TElCustomCryptoProviderManager;

class TElCustomCertStorage : public TElBaseCertStorage {
 public:
  explicit TElCustomCertStorage(void* owner = nullptr);
  ~TElCustomCertStorage() override = default;
  TElCustomCertStorage(const TElCustomCertStorage&) = delete;
  TElCustomCertStorage& operator=(const TElCustomCertStorage&) = delete;

  virtual int32_t GetCount() { return 0; }
  // The certificate at `index`, owned by the storage; null out of range.
  virtual TElX509Certificate* GetCertificates(int32_t /*index*/) { return nullptr; }
  // The certificate at `index`, or null where the storage holds none there any more (a token's
  // certificate gone with its session or a logout keeps its index, which GetCertificates refuses):
  // what searches and listings walk over.
  virtual TElX509Certificate* PresentCertificate(int32_t index) { return GetCertificates(index); }
  // Adds a copy; the private-key binding goes with it when copyPrivateKey is set.
  virtual void Add(TElX509Certificate* certificate, bool copyPrivateKey = true) = 0;
  virtual void Remove(int32_t index) = 0;
  virtual void ExportTo(TElCustomCertStorage& storage);
  // The first certificate with byte-equal DER, or -1.
  virtual int32_t IndexOf(const TElX509Certificate& certificate);
  virtual void Clear();
  virtual int32_t GetIssuerCertificate(const TElX509Certificate& certificate);
  // Appends the storage's certificates that issued `certificate` (not the certificate itself).
  virtual void GetIssuerCertificates(const TElX509Certificate& certificate, std::vector<TElX509Certificate*>& list,
                                     bool excludeDuplicates);
  virtual bool IsReadOnly() { return false; }
  // Copies every certificate into `dest` with its private key.
  void AssignTo(TElCustomCertStorage& dest) { ExportTo(dest); }

  // Validates `certificate` against this storage at `validityMoment` (0: now, in UTC); `reason`
  // receives the reasons of a cvInvalid. A self-signed certificate whose signature verifies is
  // cvSelfSigned. A signature that cannot be checked here (ECDSA, DSA, GOST, ...) is never taken
  // for an invalid one: such a certificate, when nothing else fails it, is cvChainUnvalidated.
  // Errors the exception filter swallows give cvStorageError.
  virtual TSBCertificateValidity Validate(TElX509Certificate* certificate, TSBCertificateValidityReasons& reason,
                                          TElDateTime validityMoment = 0);
  // With checkCACertDates, an issuer that is not valid at the moment fails the certificate too.
  virtual TSBCertificateValidity Validate(TElX509Certificate* certificate, TSBCertificateValidityReasons& reason,
                                          bool checkCACertDates, TElDateTime validityMoment);
  // Adds, with their private keys, the chain's certificates not yet contained; the end entity
  // (index 0) only with importEndEntity.
  virtual void ImportFrom(const TElX509CertificateChain& chain) { ImportFrom(chain, true); }
  virtual void ImportFrom(const TElX509CertificateChain& chain, bool importEndEntity);

  bool IsPresent(const TElX509Certificate& certificate) { return IndexOf(certificate) >= 0; }
  // Found by SHA-1 of the DER and then equal by content.
  bool Contains(const TElX509Certificate& certificate);
  int32_t FindByHash(const TMessageDigest160& digest);
  int32_t FindByHash(const TMessageDigest128& digest);
  int32_t FindFirst(TElCertificateLookup& lookup);
  int32_t FindNext(TElCertificateLookup& lookup);

  // Certificates that issued no other stored certificate, in ascending index order.
  int32_t GetChainCount();
  int32_t GetChain(int32_t index);
  // `certificate` first, then each time the first stored certificate whose subject is the last
  // entry's issuer, until none is found or it is already in the chain. Empty for null.
  std::unique_ptr<TElX509CertificateChain> BuildChain(const TElX509Certificate* certificate);
  // The chain from the end certificate of chain end `chainIndex`; null when there is none.
  std::unique_ptr<TElX509CertificateChain> BuildChain(int32_t chainIndex);

  // Hold the read side of the storage's lock across a walk. The holding thread may call
  // GetCertificates and the searches, and BeginRead again; Add and Remove raise until EndRead.
  void BeginRead();
  void EndRead();

  TSBCertStorageOptions GetOptions() const { return FOptions; }
  void SetOptions(TSBCertStorageOptions v) { FOptions = v; }
  TElCustomCryptoProviderManager* GetCryptoProviderManager() const { return FCryptoProviderManager; }
  // Not owned. A manager that is a TElComponent is forgotten when it is destroyed.
  void SetCryptoProviderManager(TElCustomCryptoProviderManager* v);
  TElAbstractCRL* GetCRL() const { return FCRL; }
  // Not owned; forgotten when the list is destroyed.
  void SetCRL(TElAbstractCRL* v);

  TElSharedResource FSharedResource;
  std::atomic<bool> FRebuildChains{true};

 protected:
  bool StrictChainBuilding() const { return (FOptions & (1u << csoStrictChainBuilding)) != 0; }
  void RebuildChains();
  void Notification(TElComponent* component, TSBOperation operation) override;
  // Whether the calling thread is inside BeginRead / EndRead.
  bool ThisThreadReads();
  // Raises instead of waiting for a write the calling thread's own read would block for ever.
  void CheckNotReading();

  TSBCertStorageOptions FOptions = (1u << csoStrictChainBuilding) | (1u << csoIgnoreInvalidCertificates);
  std::vector<int32_t> FChains;
  TElCustomCryptoProviderManager* FCryptoProviderManager = nullptr;
  TElAbstractCRL* FCRL = nullptr;

 private:
  TSBCertificateValidity DoValidate(TElX509Certificate* certificate, TSBCertificateValidityReasons& reason,
                                    bool checkCACertDates, TElDateTime validityMoment);

  std::mutex FReadersLock;
  std::vector<std::thread::id> FReaders;  // one entry per open BeginRead
};

// Holds a storage's read side for one scope (BeginRead / EndRead).
class TElStorageReadLock {
 public:
  explicit TElStorageReadLock(TElCustomCertStorage& storage) : FStorage(storage) { FStorage.BeginRead(); }
  ~TElStorageReadLock() { FStorage.EndRead(); }
  TElStorageReadLock(const TElStorageReadLock&) = delete;
  TElStorageReadLock& operator=(const TElStorageReadLock&) = delete;

 private:
  TElCustomCertStorage& FStorage;
};

class TElMemoryCertStorage : public TElCustomCertStorage {
 public:
  explicit TElMemoryCertStorage(void* owner = nullptr) : TElCustomCertStorage(owner) {}
  ~TElMemoryCertStorage() override;

  int32_t GetCount() override { return static_cast<int32_t>(FCertificateList.size()); }
  TElX509Certificate* GetCertificates(int32_t index) override;
  void Add(TElX509Certificate* certificate, bool copyPrivateKey = true) override;
  // An index at or above the count does nothing; a negative one raises.
  void Remove(int32_t index) override;

 private:
  std::vector<std::unique_ptr<TElX509Certificate>> FCertificateList;
};

// True when `issuer`'s subject name holds every attribute of `certificate`'s issuer name (and,
// with strict, the key identifiers agree where both certificates carry them).
bool IsIssuerCertificate(const TElX509Certificate& certificate, const TElX509Certificate& issuer, bool strict);

enum TSBLookupCriterion {
  lcIssuer,
  lcSubject,
  lcValidity,
  lcPublicKeyAlgorithm,
  lcSignatureAlgorithm,
  lcPublicKeySize,
  lcAuthorityKeyIdentifier,
  lcSubjectKeyIdentifier,
  lcKeyUsage,
  lcEmail,
  lcSerialNumber,
  lcPublicKeyHash,
  lcCertificateHash,
};
using TSBLookupCriteria = uint16_t;
constexpr TSBLookupCriteria CriterionBit(TSBLookupCriterion c) { return static_cast<TSBLookupCriteria>(1u << c); }

enum TSBLookupOption { loExactMatch, loMatchAll, loCompareRDNAsStrings };
using TSBLookupOptions = uint8_t;
enum TSBDateLookupOption { dloBefore, dloAfter, dloBetween };
using TSBDateLookupOptions = uint8_t;
enum TSBKeySizeLookupOption { ksloSmaller, ksloGreater, ksloBetween };
enum TSBKeyUsageLookupOption { kuloMatchAll };
using TSBKeyUsageLookupOptions = uint8_t;

class TElCertificateLookup {
 public:
  explicit TElCertificateLookup(void* owner = nullptr);
  virtual ~TElCertificateLookup() = default;
  TElCertificateLookup(const TElCertificateLookup&) = delete;
  TElCertificateLookup& operator=(const TElCertificateLookup&) = delete;

  // The next matching index after the last candidate, or -1.
  virtual int32_t FindNext(TElCustomCertStorage& storage);

  TSBLookupCriteria GetCriteria() const { return FCriteria; }
  void SetCriteria(TSBLookupCriteria v) {
    FCriteria = v;
    FLastIndex = -1;
  }
  TSBLookupOptions Options = 0;
  TElRelativeDistinguishedName IssuerRDN;
  TElRelativeDistinguishedName SubjectRDN;
  TElDateTime ValidFrom = 0;
  TElDateTime ValidTo = 0;
  int32_t PublicKeyAlgorithm = SB_ALGORITHM_UNKNOWN;
  int32_t SignatureAlgorithm = SB_ALGORITHM_UNKNOWN;
  int32_t PublicKeySizeMin = 0;
  int32_t PublicKeySizeMax = 0;
  ByteArray AuthorityKeyIdentifier;
  ByteArray SubjectKeyIdentifier;
  ByteArray SerialNumber;
  ByteArray PublicKeyHash;
  ByteArray CertificateHash;
  TSBKeyUsage KeyUsage = 0;
  std::vector<UString> EmailAddresses;
  int32_t PublicKeyHashAlgorithm = SB_ALGORITHM_DGST_SHA1;
  int32_t CertificateHashAlgorithm = 0;
  TSBDateLookupOptions DateLookupOptions = 0;
  TSBKeySizeLookupOption KeySizeLookupOption = ksloSmaller;
  TSBKeyUsageLookupOptions KeyUsageLookupOptions = 0;

  void ResetPosition() { FLastIndex = -1; }

 private:
  bool Matches(const TElX509Certificate& certificate) const;
  bool Evaluate(TSBLookupCriterion criterion, const TElX509Certificate& certificate) const;

  TSBLookupCriteria FCriteria = 0;
  int32_t FLastIndex = -1;
};

}  // namespace selvaro
