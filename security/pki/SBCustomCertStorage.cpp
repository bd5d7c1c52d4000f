/*
 * Searches, links and validates certificates held by index, and keeps them in memory in
 * TElMemoryCertStorage. The base class does its work through the count, the indexed access, Add
 * and Remove, so its searches are plain walks from index 0. Add, Remove and Clear mark the chain
 * table stale through FRebuildChains, and the next GetChainCount or GetChain builds it again.
 * FSharedResource guards the list, while FReaders records which threads are reading, so that
 * nested reads only count and a change made from within a read is refused. TElCertificateLookup
 * carries both the criteria and the position of a search, and BuildChain uses one to climb from
 * issuer to issuer.
 */
#include "security/pki/SBCustomCertStorage.h"

#include <algorithm>
#include <cstring>

#include "security/base/SBStrUtils.h"
#include "security/base/SBTimeUtils.h"
#include "security/crypto/SBCryptoProvManager.h"
#include "security/crypto/SBHashFunction.h"

namespace selvaro {

namespace {

// A digest for a lookup criterion; an error the filter lets pass leaves it empty.
ByteArray FilteredHash(int32_t algorithm, ByteSpan data) {
  try {
    return TElHashFunction::Hash(algorithm, data.data(), static_cast<int32_t>(data.size()));
  } catch (...) {
    // DefaultExceptionHandler decides: true sends the error on to the caller, false swallows it.
    if (DefaultExceptionHandler(std::current_exception())) throw;
    return {};
  }
}

}  // namespace

// --- issuer test ---

bool IsIssuerCertificate(const TElX509Certificate& certificate, const TElX509Certificate& issuer, bool strict) {
  const TElRelativeDistinguishedName& issuerName = certificate.GetIssuerRDN();
  const TElRelativeDistinguishedName& subjectName = issuer.GetSubjectRDN();
  // Names match regardless of the order of their entries: issuer CN=A, O=B fits subject O=B, CN=A.
  // The equal counts keep a subject with extra entries from passing.
  if (issuerName.GetCount() != subjectName.GetCount()) return false;
  for (int32_t i = 0; i < issuerName.GetCount(); ++i) {
    bool found = false;
    for (int32_t j = 0; j < subjectName.GetCount() && !found; ++j)
      found = subjectName.GetOIDs(j) == issuerName.GetOIDs(i) && subjectName.GetValues(j) == issuerName.GetValues(i);
    if (!found) return false;
  }
  const TElCertificateExtensions& issuerExt = issuer.GetExtensions();
  const TElCertificateExtensions& certExt = certificate.GetExtensions();
  // Key identifiers are compared only in strict mode and only when both certificates carry them;
  // otherwise the name match alone decides. They tell apart CA certificates that share a name but
  // have different keys.
  if (strict && issuerExt.IsIncluded(ceSubjectKeyIdentifier) && certExt.IsIncluded(ceAuthorityKeyIdentifier))
    return issuerExt.GetSubjectKeyIdentifier().GetKeyIdentifier() ==
           certExt.GetAuthorityKeyIdentifier().GetKeyIdentifier();
  return true;
}

// --- storage base ---

TElCustomCertStorage::TElCustomCertStorage(void* /*owner*/) {}

// Passes true for the private key, so keys travel with the certificates into the other storage.
void TElCustomCertStorage::ExportTo(TElCustomCertStorage& storage) {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (TElX509Certificate* c = PresentCertificate(i)) storage.Add(c, true);
}

// Compares the whole DER encoding, so only a byte-identical certificate is found; -1 when there is
// none.
int32_t TElCustomCertStorage::IndexOf(const TElX509Certificate& certificate) {
  ByteSpan wanted = certificate.GetCertificateBinary();
  for (int32_t i = 0; i < GetCount(); ++i) {
    TElX509Certificate* c = PresentCertificate(i);
    if (!c) continue;
    ByteSpan der = c->GetCertificateBinary();
    if (der.size() == wanted.size() && std::equal(der.begin(), der.end(), wanted.begin())) return i;
  }
  return -1;
}

void TElCustomCertStorage::Clear() {
  // Runs from the last index down, because removing an entry shifts those after it and an upward
  // loop would skip some.
  for (int32_t i = GetCount() - 1; i >= 0; --i) Remove(i);
  FRebuildChains = true;
}

bool TElCustomCertStorage::Contains(const TElX509Certificate& certificate) {
  // The SHA-1 digest picks the candidate and Equals confirms it; only the first certificate with
  // that digest is compared.
  int32_t index = FindByHash(certificate.GetHashSHA1());
  if (index < 0) return false;
  TElX509Certificate* stored = GetCertificates(index);
  return stored && certificate.Equals(*stored);
}

int32_t TElCustomCertStorage::FindByHash(const TMessageDigest160& digest) {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (TElX509Certificate* c = PresentCertificate(i); c && DigestEquals(c->GetHashSHA1(), digest)) return i;
  return -1;
}

int32_t TElCustomCertStorage::FindByHash(const TMessageDigest128& digest) {
  for (int32_t i = 0; i < GetCount(); ++i)
    if (TElX509Certificate* c = PresentCertificate(i); c && DigestEquals(c->GetHashMD5(), digest)) return i;
  return -1;
}

int32_t TElCustomCertStorage::FindFirst(TElCertificateLookup& lookup) {
  // The position lives in the lookup, not in the storage, so restarting a search means resetting
  // the lookup; FindNext continues from wherever it stands.
  lookup.ResetPosition();
  return FindNext(lookup);
}

int32_t TElCustomCertStorage::FindNext(TElCertificateLookup& lookup) { return lookup.FindNext(*this); }

int32_t TElCustomCertStorage::GetIssuerCertificate(const TElX509Certificate& certificate) {
  // The certificate's own digest is excluded, since a self-signed certificate would otherwise be
  // found as its own issuer. A root without another issuer in the storage therefore gives -1.
  const TMessageDigest128 own = certificate.GetHashMD5();
  for (int32_t i = 0; i < GetCount(); ++i) {
    TElX509Certificate* c = PresentCertificate(i);
    if (c && IsIssuerCertificate(certificate, *c, StrictChainBuilding()) && !DigestEquals(c->GetHashMD5(), own)) return i;
  }
  return -1;
}

// Appends to the list without clearing it, so results of several calls can be gathered;
// excludeDuplicates also checks the entries that were there before. The pointers refer to the
// stored certificates, not to copies.
void TElCustomCertStorage::GetIssuerCertificates(const TElX509Certificate& certificate,
                                                 std::vector<TElX509Certificate*>& list, bool excludeDuplicates) {
  for (int32_t i = 0; i < GetCount(); ++i) {
    TElX509Certificate* c = PresentCertificate(i);
    if (!c || !IsIssuerCertificate(certificate, *c, StrictChainBuilding()) || c->SameCertificate(certificate))
      continue;
    if (excludeDuplicates &&
        std::any_of(list.begin(), list.end(), [c](const TElX509Certificate* item) { return item->SameCertificate(*c); }))
      continue;
    list.push_back(c);
  }
}

// A chain is known by its end: a stored certificate that is not the issuer found for another one.
// With a root at 0, a CA at 1 and two leaves at 2 and 3, entries 0 and 1 are marked as issuers and
// FChains becomes {2, 3}. Each certificate triggers a full issuer search, so the cost grows with
// the square of the count, which is why the result is kept until the storage changes.
void TElCustomCertStorage::RebuildChains() {
  if (!FRebuildChains) return;
  TElStorageReadLock hold(*this);
  // Read once under the lock, because isIssuer is sized by it and indexed with the positions that
  // GetIssuerCertificate returns.
  const int32_t count = GetCount();
  std::vector<bool> isIssuer(static_cast<size_t>(count), false);
  for (int32_t i = 0; i < count; ++i) {
    TElX509Certificate* c = PresentCertificate(i);
    if (!c) continue;
    int32_t issuer = GetIssuerCertificate(*c);
    if (issuer >= 0) isIssuer[static_cast<size_t>(issuer)] = true;
  }
  FChains.clear();
  for (int32_t i = 0; i < count; ++i)
    if (!isIssuer[static_cast<size_t>(i)]) FChains.push_back(i);
  FRebuildChains = false;
}

int32_t TElCustomCertStorage::GetChainCount() {
  RebuildChains();
  return static_cast<int32_t>(FChains.size());
}

// Gives the storage index of the chain's end certificate, not a position within the chain; -1 for
// a chain number out of range.
int32_t TElCustomCertStorage::GetChain(int32_t index) {
  RebuildChains();
  if (index < 0 || index >= static_cast<int32_t>(FChains.size())) return -1;
  return FChains[static_cast<size_t>(index)];
}

// --- references and the read side ---

void TElCustomCertStorage::SetCRL(TElAbstractCRL* v) {
  if (v == FCRL) return;
  // The list is referred to, not owned. The old one is unregistered before the new one is
  // registered, so that Notification hears only of the list in use and can drop the pointer when
  // it is destroyed.
  if (FCRL) RemoveFreeNotification(FCRL);
  FCRL = v;
  if (FCRL) FreeNotification(FCRL);
}

void TElCustomCertStorage::SetCryptoProviderManager(TElCustomCryptoProviderManager* v) {
  if (v == FCryptoProviderManager) return;
  if (FCryptoProviderManager) RemoveFreeNotification(FCryptoProviderManager);
  FCryptoProviderManager = v;
  if (FCryptoProviderManager) FreeNotification(FCryptoProviderManager);
}

void TElCustomCertStorage::Notification(TElComponent* component, TSBOperation operation) {
  TElBaseCertStorage::Notification(component, operation);
  if (operation != opRemove) return;
  if (component == FCRL) FCRL = nullptr;
  if (FCryptoProviderManager && component == FCryptoProviderManager) {
    // The copies this storage handed the manager to must not keep it either.
    TElCustomCryptoProviderManager* gone = FCryptoProviderManager;
    FCryptoProviderManager = nullptr;
    for (int32_t i = 0; i < GetCount(); ++i) {
      TElX509Certificate* certificate = PresentCertificate(i);
      // A certificate that was given a different manager keeps it; only references to the one
      // being destroyed are dropped.
      if (certificate && certificate->GetCryptoProviderManager() == gone) certificate->SetCryptoProviderManager(nullptr);
    }
  }
}

void TElCustomCertStorage::BeginRead() {
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> guard(FReadersLock);
    // The lock admits no second read by the same thread (a waiting writer would block it), so
    // a nested walk only counts.
    if (std::find(FReaders.begin(), FReaders.end(), self) != FReaders.end()) {
      FReaders.push_back(self);
      return;
    }
  }
  // FReadersLock must be free during this wait: a reader on another thread needs it in EndRead to
  // leave, and a writer ahead of this thread may be waiting for that reader. Only this thread adds
  // its own id, so the search above cannot have gone stale meanwhile.
  FSharedResource.WaitToRead();
  std::lock_guard<std::mutex> guard(FReadersLock);
  FReaders.push_back(self);
}

// Undoes one BeginRead. FReaders holds one entry per nested read, so after two BeginRead calls the
// first EndRead removes an entry and keeps the lock, and the second releases it. A call without a
// matching BeginRead does nothing.
void TElCustomCertStorage::EndRead() {
  const std::thread::id self = std::this_thread::get_id();
  bool last;
  {
    std::lock_guard<std::mutex> guard(FReadersLock);
    auto it = std::find(FReaders.begin(), FReaders.end(), self);
    if (it == FReaders.end()) return;
    FReaders.erase(it);
    last = std::find(FReaders.begin(), FReaders.end(), self) == FReaders.end();
  }
  if (last) FSharedResource.Done();
}

bool TElCustomCertStorage::ThisThreadReads() {
  std::lock_guard<std::mutex> guard(FReadersLock);
  return std::find(FReaders.begin(), FReaders.end(), std::this_thread::get_id()) != FReaders.end();
}

// To be called before taking the write lock: a thread that still reads would wait there for its
// own read to end. Raising an error turns that deadlock into a visible failure.
void TElCustomCertStorage::CheckNotReading() {
  if (ThisThreadReads()) throw EElCertStorageError(0, SStorageChangedWhileRead);
}

// --- chains, import and validation ---

std::unique_ptr<TElX509CertificateChain> TElCustomCertStorage::BuildChain(const TElX509Certificate* certificate) {
  auto chain = std::make_unique<TElX509CertificateChain>();
  // A null certificate gives an empty chain, not a null pointer, unlike the overload that takes a
  // chain number.
  if (!certificate || chain->AddToChain(certificate) < 0) return chain;
  TElStorageReadLock hold(*this);
  TElCertificateLookup lookup;
  // Issuers are looked up by an exact match of their subject name; no signature is verified while
  // linking.
  lookup.SetCriteria(CriterionBit(lcSubject));
  lookup.Options = (1u << loExactMatch) | (1u << loMatchAll);
  for (;;) {
    // The last certificate added names the next one wanted. FindFirst starts again at index 0 each
    // round, since an issuer may be stored before or after what it issued.
    lookup.SubjectRDN.Assign(chain->GetCertificates(chain->GetCount() - 1)->GetIssuerRDN());
    const int32_t index = FindFirst(lookup);
    TElX509Certificate* next = index >= 0 ? GetCertificates(index) : nullptr;
    // Ends the climb when no issuer is stored, and also when the one found is already in the
    // chain: a self-signed root leads back to itself, and two CAs that name each other would
    // otherwise loop forever.
    if (!next || chain->Includes(*next)) break;
    chain->AddToChain(next);
  }
  return chain;
}

std::unique_ptr<TElX509CertificateChain> TElCustomCertStorage::BuildChain(int32_t chainIndex) {
  // Held from here so that the index from GetChain still means the same certificate when it is
  // fetched; the read locks taken further down nest within this one.
  TElStorageReadLock hold(*this);
  const int32_t index = GetChain(chainIndex);
  TElX509Certificate* end = index >= 0 ? GetCertificates(index) : nullptr;
  return end ? BuildChain(end) : nullptr;
}

void TElCustomCertStorage::ImportFrom(const TElX509CertificateChain& chain, bool importEndEntity) {
  // Position 0 is the end entity, as BuildChain places it, so leaving it out means starting at 1.
  // Certificates already stored are skipped, the others are added along with their private keys.
  for (int32_t i = importEndEntity ? 0 : 1; i < chain.GetCount(); ++i) {
    TElX509Certificate* certificate = chain.GetCertificates(i);
    if (certificate && !Contains(*certificate)) Add(certificate, true);
  }
}

TSBCertificateValidity TElCustomCertStorage::Validate(TElX509Certificate* certificate,
                                                      TSBCertificateValidityReasons& reason,
                                                      TElDateTime validityMoment) {
  return Validate(certificate, reason, false, validityMoment);
}

TSBCertificateValidity TElCustomCertStorage::Validate(TElX509Certificate* certificate,
                                                      TSBCertificateValidityReasons& reason, bool checkCACertDates,
                                                      TElDateTime validityMoment) {
  // Set before the try because DoValidate only adds and removes bits: the issuer counts as unknown
  // until something clears that bit. On cvStorageError the caller sees the reasons gathered so
  // far.
  reason = ReasonBit(vrUnknownCA);
  try {
    return DoValidate(certificate, reason, checkCACertDates, validityMoment);
  } catch (...) {
    if (DefaultExceptionHandler(std::current_exception())) throw;
    return cvStorageError;
  }
}

TSBCertificateValidity TElCustomCertStorage::DoValidate(TElX509Certificate* certificate,
                                                        TSBCertificateValidityReasons& reason, bool checkCACertDates,
                                                        TElDateTime validityMoment) {
  if (!certificate || certificate->GetCertificateSize() == 0) {
    reason = ReasonBit(vrBadData);
    return cvInvalid;
  }
  // A moment of 0 stands for the current UTC time.
  const TElDateTime moment = validityMoment == 0 ? UTCNow() : validityMoment;
  // Both ends are inclusive: a moment equal to the start or the end of the validity period adds no
  // reason.
  auto checkDates = [&reason, moment](const TElX509Certificate& c) {
    if (moment < c.GetValidFrom()) reason |= ReasonBit(vrNotYetValid);
    if (moment > c.GetValidTo()) reason |= ReasonBit(vrExpired);
  };
  // Any reason left makes the certificate invalid; "unvalidated" only speaks when none is.
  auto verdict = [&reason](bool unvalidated) {
    if (reason != 0) return cvInvalid;
    return unvalidated ? cvChainUnvalidated : cvOk;
  };
  constexpr TSBCertificateValidityReasons kIssuerReasons = ReasonBit(vrInvalidSignature) | ReasonBit(vrUnknownCA);

  checkDates(*certificate);
  if (certificate->GetCertificateSelfSigned()) {
    // A self-signed certificate is its own issuer, so that issuer is not unknown. If its signature
    // verifies and its dates fit, the answer is cvSelfSigned rather than cvOk, and the storage is
    // not searched. An invalid signature goes on to the checks below.
    reason &= static_cast<TSBCertificateValidityReasons>(~ReasonBit(vrUnknownCA));
    switch (certificate->VerifySignature(*certificate)) {
      case svValid:
        return reason != 0 ? cvInvalid : cvSelfSigned;
      case svUnsupported:
        return verdict(true);
      case svInvalid:
        reason |= ReasonBit(vrInvalidSignature);
        break;
    }
  }
  if (FCRL && FCRL->IsPresent(*certificate)) reason |= ReasonBit(vrRevoked);

  // A candidate issuer whose key does not verify the signature only counts against the
  // certificate when no other candidate verifies it and none could not be checked.
  bool candidateFailed = false, unvalidated = false;
  TElStorageReadLock hold(*this);
  for (int32_t i = 0; i < GetCount(); ++i) {
    TElX509Certificate* c = PresentCertificate(i);
    if (!c) continue;
    if (IsIssuerCertificate(*certificate, *c, StrictChainBuilding())) {
      // Only the issuer's dates bear on the certificate; other stored certificates do not.
      if (checkCACertDates) checkDates(*c);
      reason &= static_cast<TSBCertificateValidityReasons>(~ReasonBit(vrUnknownCA));
      switch (certificate->VerifySignature(*c)) {
        case svValid:
          // Clears only the reasons about the issuer. An expired or revoked certificate keeps its
          // other bits and still ends as cvInvalid, even with a verified signature.
          reason &= static_cast<TSBCertificateValidityReasons>(~kIssuerReasons);
          return verdict(false);
        case svUnsupported:
          unvalidated = true;
          break;
        case svInvalid:
          // The walk goes on, because several stored certificates may carry the issuer's name with
          // different keys.
          candidateFailed = true;
          break;
      }
      continue;
    }
    ByteSpan mine = certificate->GetCertificateBinary(), theirs = c->GetCertificateBinary();
    // A byte-identical copy in the storage stands in for a verified issuer: the unknown-CA and
    // signature reasons go, those for dates and revocation stay.
    if (std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end())) {
      reason &= static_cast<TSBCertificateValidityReasons>(~kIssuerReasons);
      return verdict(false);
    }
  }
  // With one failing candidate and one that could not be checked, no signature reason is added and
  // the answer is cvChainUnvalidated if nothing else is wrong. With failing candidates only, it is
  // cvInvalid.
  if (candidateFailed && !unvalidated) reason |= ReasonBit(vrInvalidSignature);
  return verdict(unvalidated);
}

// --- memory storage ---

TElMemoryCertStorage::~TElMemoryCertStorage() = default;

// Returns null for an index out of range. The list keeps ownership, so the pointer is good only
// until that certificate is removed.
TElX509Certificate* TElMemoryCertStorage::GetCertificates(int32_t index) {
  auto at = [this](int32_t i) -> TElX509Certificate* {
    if (i < 0 || i >= static_cast<int32_t>(FCertificateList.size())) return nullptr;
    return FCertificateList[static_cast<size_t>(i)].get();
  };
  // A thread that already reads must not ask for the lock again: a waiting writer would block the
  // second request while itself waiting for the first read to end.
  if (ThisThreadReads()) return at(index);
  TElReadLock lock(FSharedResource);
  return at(index);
}

void TElMemoryCertStorage::Add(TElX509Certificate* certificate, bool copyPrivateKey) {
  if (!certificate) return;
  CheckNotReading();
  // The storage owns its own copy and the caller keeps the original. Cloning comes before the
  // write lock, so readers are held up only for the append.
  auto copy = std::make_unique<TElX509Certificate>();
  certificate->Clone(copy.get(), copyPrivateKey);
  if (FCryptoProviderManager) copy->SetCryptoProviderManager(FCryptoProviderManager);
  TElWriteLock lock(FSharedResource);
  FCertificateList.push_back(std::move(copy));
  // Marked after the append: a rebuild that ran while this call waited for the lock must not
  // leave the list marked fresh.
  FRebuildChains = true;
}

// A negative index raises an error, while one past the end is ignored and leaves the chain table
// as it was.
void TElMemoryCertStorage::Remove(int32_t index) {
  if (index < 0) throw EElCertStorageError(0, SListIndexOutOfBounds);
  CheckNotReading();
  // Declared outside the locked block so that the certificate is destroyed after the lock is
  // released.
  std::unique_ptr<TElX509Certificate> removed;
  {
    TElWriteLock lock(FSharedResource);
    if (index >= static_cast<int32_t>(FCertificateList.size())) return;
    removed = std::move(FCertificateList[static_cast<size_t>(index)]);
    FCertificateList.erase(FCertificateList.begin() + index);
  }
  FRebuildChains = true;
}

// --- lookup ---

TElCertificateLookup::TElCertificateLookup(void* /*owner*/) {}

int32_t TElCertificateLookup::FindNext(TElCustomCertStorage& storage) {
  // Resumes after the last index looked at. The position is a plain index: if the last hit was at
  // 2 and entry 1 is then removed, the old entry 3 moves to 2 and the next call, starting at 3,
  // passes it by.
  for (int32_t i = FLastIndex + 1; i < storage.GetCount(); ++i) {
    FLastIndex = i;
    TElX509Certificate* c = storage.PresentCertificate(i);
    if (c && Matches(*c)) return i;
  }
  return -1;
}

bool TElCertificateLookup::Matches(const TElX509Certificate& certificate) const {
  const bool matchAll = (Options & (1u << loMatchAll)) != 0;
  bool matched = false;
  // Relies on the criteria being consecutive from lcIssuer to lcCertificateHash; one added outside
  // that range would not be tested. Without loMatchAll a single hit is enough. With no criterion
  // set, matched stays false, so an empty lookup finds nothing, even with loMatchAll.
  for (int c = lcIssuer; c <= lcCertificateHash; ++c) {
    auto criterion = static_cast<TSBLookupCriterion>(c);
    if (!(FCriteria & CriterionBit(criterion))) continue;
    bool result = Evaluate(criterion, certificate);
    if (!result && matchAll) return false;
    matched = matched || result;
  }
  return matched;
}

bool TElCertificateLookup::Evaluate(TSBLookupCriterion criterion, const TElX509Certificate& cert) const {
  const TElCertificateExtensions& ext = cert.GetExtensions();
  auto compareNames = [this](const TElRelativeDistinguishedName& ours, const TElRelativeDistinguishedName& theirs) {
    const bool exact = (Options & (1u << loExactMatch)) != 0;
    if (Options & (1u << loCompareRDNAsStrings))
      return exact ? CompareRDNAsStrings(ours, theirs) : NonstrictCompareRDNAsStrings(ours, theirs);
    return exact ? CompareRDN(ours, theirs) : NonstrictCompareRDN(ours, theirs);
  };
  switch (criterion) {
    case lcIssuer:
      return compareNames(IssuerRDN, cert.GetIssuerRDN());
    case lcSubject:
      return compareNames(SubjectRDN, cert.GetSubjectRDN());
    case lcValidity: {
      const TElDateTime f = ValidFrom, t = ValidTo, nb = cert.GetValidFrom(), na = cert.GetValidTo();
      // The flags combine, so the larger combinations are tested first. Take a window of 10 to 20
      // and a certificate valid from 5 to 15: before with between matches, as the period contains
      // 10; between alone does not, as the period starts before the window; all three do not
      // either, as it ends before 20.
      const bool before = DateLookupOptions & (1u << dloBefore), after = DateLookupOptions & (1u << dloAfter),
                 between = DateLookupOptions & (1u << dloBetween);
      if (before && after && between) return nb <= f && na >= t;
      if (before && after) return na <= f || nb >= t;
      if (before && between) return nb <= f && f <= na;
      if (after && between) return nb >= f && na >= t;
      if (before) return nb <= f && na <= f;
      if (after) return nb >= t && na >= t;
      if (between) return nb >= f && na <= t;
      return true;
    }
    case lcPublicKeyAlgorithm:
      return cert.GetPublicKeyAlgorithm() == PublicKeyAlgorithm;
    case lcSignatureAlgorithm:
      return cert.GetSignatureAlgorithm() == SignatureAlgorithm;
    case lcPublicKeySize: {
      const int32_t size = cert.GetPublicKeySize();
      // The limits are inclusive, and each one-sided option uses its own bound: with a minimum of
      // 1024 and a maximum of 2048, ksloSmaller takes sizes up to 1024 and ksloGreater sizes from
      // 2048.
      switch (KeySizeLookupOption) {
        case ksloSmaller:
          return size <= PublicKeySizeMin;
        case ksloGreater:
          return size >= PublicKeySizeMax;
        default:
          return size >= PublicKeySizeMin && size <= PublicKeySizeMax;
      }
    }
    case lcAuthorityKeyIdentifier:
      // IsIncluded comes first, so a certificate without the extension never matches, whatever
      // identifier is sought.
      return ext.IsIncluded(ceAuthorityKeyIdentifier) &&
             ext.GetAuthorityKeyIdentifier().GetKeyIdentifier() == AuthorityKeyIdentifier;
    case lcSubjectKeyIdentifier:
      return ext.IsIncluded(ceSubjectKeyIdentifier) &&
             ext.GetSubjectKeyIdentifier().GetKeyIdentifier() == SubjectKeyIdentifier;
    case lcKeyUsage: {
      // Flags of an absent extension are all clear, so an absent extension matches nothing.
      const TSBKeyUsage have = ext.IsIncluded(ceKeyUsage) ? ext.GetKeyUsage().GetUsage() : 0;
      // Zero is ruled out because (have & 0) == 0 would match every certificate. With wanted bits
      // 0101 and present bits 0100, this test fails while the any-bit test below succeeds.
      if (KeyUsageLookupOptions & (1u << kuloMatchAll)) return KeyUsage != 0 && (have & KeyUsage) == KeyUsage;
      return (have & KeyUsage) != 0;
    }
    case lcEmail: {
      // One address is enough, found either in the subject name or among the RFC 822 names of the
      // alternative name, ignoring case. Empty addresses in the certificate are passed over, so an
      // empty search entry does not match them.
      for (const UString& address : EmailAddresses) {
        if (!cert.GetSubjectName().EMailAddress.empty() &&
            StringEqualsIgnoreCase(address, cert.GetSubjectName().EMailAddress))
          return true;
        if (!ext.IsIncluded(ceSubjectAlternativeName)) continue;
        const TElGeneralNames& names = ext.GetSubjectAlternativeName().GetContent();
        for (int32_t i = 0; i < names.GetCount(); ++i) {
          const TElGeneralName& n = names.GetNames(i);
          if (n.GetNameType() == gnRFC822Name && !n.GetRFC822Name().empty() &&
              StringEqualsIgnoreCase(address, n.GetRFC822Name()))
            return true;
        }
      }
      return false;
    }
    case lcSerialNumber:
      return cert.SerialNumberCorresponds(SerialNumber);
    case lcPublicKeyHash:
      // The digest is computed anew for each certificate tested, with the algorithm set in the
      // lookup, so this criterion costs more than comparing fields.
      return FilteredHash(PublicKeyHashAlgorithm, cert.GetPublicKeyBlob()) == PublicKeyHash;
    case lcCertificateHash:
      return FilteredHash(CertificateHashAlgorithm, cert.GetCertificateBinary()) == CertificateHash;
  }
  return false;
}

}  // namespace selvaro
