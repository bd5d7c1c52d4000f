// Collections of certificates: the storage interface with its searches, issuer tests and chain
// ends, the in-memory storage, and search criteria for FindFirst / FindNext.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "security/base/SBSharedResource.h"
#include "security/pki/SBX509.h"

namespace selvaro {

SELVARO_DECLARE_ERROR(EElCertStorageError, ERadadeRadizavoError);

enum TSBCertStorageOption { csoStrictChainBuilding, csoIgnoreInvalidCertificates };
using TSBCertStorageOptions = uint8_t;

class TElCertificateLookup;

class TElCustomCertStorage : public TElBaseCertStorage {
 public:
  explicit TElCustomCertStorage(void* owner = nullptr);
  ~TElCustomCertStorage() override = default;
  TElCustomCertStorage(const TElCustomCertStorage&) = delete;
  TElCustomCertStorage& operator=(const TElCustomCertStorage&) = delete;

  virtual int32_t GetCount() { return 0; }
  // The certificate at `index`, owned by the storage; null out of range.
  virtual TElX509Certificate* GetCertificates(int32_t /*index*/) { return nullptr; }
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

  void BeginRead() { FSharedResource.WaitToRead(); }
  void EndRead() { FSharedResource.Done(); }

  TSBCertStorageOptions GetOptions() const { return FOptions; }
  void SetOptions(TSBCertStorageOptions v) { FOptions = v; }
  TElCustomCryptoProviderManager* GetCryptoProviderManager() const { return FCryptoProviderManager; }
  void SetCryptoProviderManager(TElCustomCryptoProviderManager* v) { FCryptoProviderManager = v; }

  TElSharedResource FSharedResource;
  bool FRebuildChains = true;

 protected:
  bool StrictChainBuilding() const { return (FOptions & (1u << csoStrictChainBuilding)) != 0; }
  void RebuildChains();

  TSBCertStorageOptions FOptions = (1u << csoStrictChainBuilding) | (1u << csoIgnoreInvalidCertificates);
  std::vector<int32_t> FChains;
  TElCustomCryptoProviderManager* FCryptoProviderManager = nullptr;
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
  int32_t PublicKeyAlgorithm = 0x7FFF;
  int32_t SignatureAlgorithm = 0x7FFF;
  int32_t PublicKeySizeMin = 0;
  int32_t PublicKeySizeMax = 0;
  ByteArray AuthorityKeyIdentifier;
  ByteArray SubjectKeyIdentifier;
  ByteArray SerialNumber;
  ByteArray PublicKeyHash;
  ByteArray CertificateHash;
  TSBKeyUsage KeyUsage = 0;
  std::vector<UString> EmailAddresses;
  int32_t PublicKeyHashAlgorithm = 0x7101;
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
