// The memory storage and the searches every storage offers: content and digest lookups,
// criteria lookups, issuer tests and chain ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "X509TestUtil.h"
#include "security/base/SBTimeUtils.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBCryptoProvManager.h"
#include "security/pki/SBCustomCertStorage.h"

namespace selvaro {
namespace {

// Wraps LoadX509Fixture and hands back a certificate owned by the caller. The storages below copy
// what they are given, so the result may die right after an Add.
std::unique_ptr<TElX509Certificate> Load(const std::string& name) { return LoadX509Fixture(name); }

// Follows one storage through adding, searching, removing, exporting and clearing. The index
// expected at each step depends on the adds and removes before it, so the order of the blocks
// matters.
TEST(MemoryCertStorage, HoldsCopiesAndFindsThem) {
  auto turkish = Load("turkish_utf8.der");
  auto ec = Load("ec_p384.der");
  TElMemoryCertStorage storage;
  storage.Add(turkish.get());
  storage.Add(turkish.get());
  // A null pointer adds nothing and does not throw, while adding the same certificate twice gives
  // two entries: three calls, count 2.
  storage.Add(nullptr);
  ASSERT_EQ(storage.GetCount(), 2);
  EXPECT_NE(storage.GetCertificates(0), turkish.get());
  EXPECT_NE(storage.GetCertificates(0), storage.GetCertificates(1));
  // The stored objects are copies at other addresses, so this hit comes from comparing content.
  // With two equal entries at 0 and 1 the lower index is returned.
  EXPECT_EQ(storage.IndexOf(*turkish), 0);
  EXPECT_EQ(storage.IndexOf(*ec), -1);
  EXPECT_TRUE(storage.IsPresent(*turkish));
  EXPECT_TRUE(storage.Contains(*turkish));
  EXPECT_FALSE(storage.Contains(*ec));
  // Indexes on either side of the range give null instead of throwing; 2 equals the count and is
  // the first one too high.
  EXPECT_EQ(storage.GetCertificates(-1), nullptr);
  EXPECT_EQ(storage.GetCertificates(2), nullptr);

  // The caller's certificate stays the caller's.
  turkish.reset();
  EXPECT_EQ(storage.GetCertificates(1)->GetSubjectName().CommonName, u"Çağrı Öztürk");

  storage.Add(ec.get());
  // The same entry is found through its SHA-1 and its MD5 digest. The EC certificate was the third
  // one stored, hence index 2.
  EXPECT_EQ(storage.FindByHash(ec->GetHashSHA1()), 2);
  EXPECT_EQ(storage.FindByHash(ec->GetHashMD5()), 2);
  storage.Remove(5);  // at or above the count: nothing
  EXPECT_EQ(storage.GetCount(), 3);
  // A negative index is an error, unlike one past the end, which leaves the storage as it was.
  EXPECT_THROW(storage.Remove(-1), EElCertStorageError);
  // Removing the first entry moves the later ones down by one. The digest lookup has to follow:
  // the EC certificate, found at 2 before, is now found at 1.
  storage.Remove(0);
  EXPECT_EQ(storage.FindByHash(ec->GetHashSHA1()), 1);

  TElMemoryCertStorage other;
  storage.ExportTo(other);
  EXPECT_EQ(other.GetCount(), 2);
  EXPECT_TRUE(other.Contains(*ec));
  // The digest lookup must forget the entries along with the list; a leftover digest would still
  // give an index into an empty storage.
  storage.Clear();
  EXPECT_EQ(storage.GetCount(), 0);
  EXPECT_EQ(storage.FindByHash(ec->GetHashSHA1()), -1);
}

TEST(MemoryCertStorage, CopiesKeepThePrivateKeyBindingOnlyWhenAsked) {
  auto cert = Load("turkish_utf8.der");
  // Set to a value other than 0, because 0 is what a copy without the binding reports. The two
  // copies below could not be told apart otherwise.
  cert->FBelongsTo = 2;
  TElMemoryCertStorage storage;
  storage.Add(cert.get(), true);
  storage.Add(cert.get(), false);
  EXPECT_EQ(storage.GetCertificates(0)->GetBelongsTo(), 2);
  EXPECT_EQ(storage.GetCertificates(1)->GetBelongsTo(), 0);
}

// Four certificates at fixed positions: 0 turkish_utf8, 1 ec_p384, 2 rich_ext, 3 chain_leaf. The
// tests below expect literal indexes, so a new fixture belongs at the end of the list, and even
// there it may match existing lookups.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"turkish_utf8.der", "ec_p384.der", "rich_ext.der", "chain_leaf.der"}) {
      auto cert = Load(name);
      FStorage.Add(cert.get());
    }
  }
  // Collects every match by starting with FindFirst and passing the same lookup to FindNext until
  // a negative index comes back. No match gives an empty vector.
  std::vector<int32_t> FindAll(TElCertificateLookup& lookup) {
    std::vector<int32_t> found;
    for (int32_t i = FStorage.FindFirst(lookup); i >= 0; i = FStorage.FindNext(lookup)) found.push_back(i);
    return found;
  }
  TElMemoryCertStorage FStorage;
};

TEST_F(LookupTest, AnyOrAllCriteria) {
  TElCertificateLookup lookup;
  // Two criteria that fit different certificates: the serial number belongs to entry 0 and the
  // digest to entry 1. With the options untouched one fitting criterion is enough, so both are
  // found.
  lookup.SetCriteria(CriterionBit(lcSerialNumber) | CriterionBit(lcCertificateHash));
  lookup.SerialNumber = {0x12, 0x34};  // turkish_utf8.der
  lookup.CertificateHashAlgorithm = 0x7101;
  lookup.CertificateHash = DigestToArray(FStorage.GetCertificates(1)->GetHashSHA1());  // ec_p384.der
  EXPECT_EQ(FindAll(lookup), (std::vector<int32_t>{0, 1}));
  // Options is a bit set and loMatchAll a bit position, hence the shift. Now both criteria must
  // fit one certificate, which gives nothing until the digest is changed to that of entry 0.
  lookup.Options = 1u << loMatchAll;
  EXPECT_EQ(FindAll(lookup), (std::vector<int32_t>{}));
  lookup.CertificateHash = DigestToArray(FStorage.GetCertificates(0)->GetHashSHA1());
  EXPECT_EQ(FindAll(lookup), (std::vector<int32_t>{0}));

  lookup.SetCriteria(0);  // no criteria never match
  EXPECT_EQ(FindAll(lookup), (std::vector<int32_t>{}));
}

TEST_F(LookupTest, FindFirstStartsAgain) {
  TElCertificateLookup lookup;
  lookup.SetCriteria(CriterionBit(lcPublicKeyAlgorithm));
  lookup.PublicKeyAlgorithm = 21;  // EC
  EXPECT_EQ(FStorage.FindFirst(lookup), 1);
  EXPECT_EQ(FStorage.FindNext(lookup), 2);
  // The lookup has already moved on to entry 2 here, so a search that merely continued would not
  // return 1 again.
  EXPECT_EQ(FStorage.FindFirst(lookup), 1);
}

TEST_F(LookupTest, EachCriterion) {
  TElCertificateLookup bySubject;
  bySubject.SetCriteria(CriterionBit(lcSubject));
  bySubject.SubjectRDN.Assign(FStorage.GetCertificates(3)->GetSubjectRDN());
  bySubject.Options = 1u << loExactMatch;
  EXPECT_EQ(FindAll(bySubject), (std::vector<int32_t>{3}));

  TElCertificateLookup byEmail;  // subject attribute or alternative name, any ASCII case
  byEmail.SetCriteria(CriterionBit(lcEmail));
  byEmail.EmailAddresses = {u"alice@example.tr", u"leaf@example.tr"};
  EXPECT_EQ(FindAll(byEmail), (std::vector<int32_t>{2, 3}));

  TElCertificateLookup byUsage;
  byUsage.SetCriteria(CriterionBit(lcKeyUsage));
  // Without kuloMatchAll one of the requested usages is enough, which finds entries 0 and 2. With
  // it, further down, both requested bits must be present and only entry 0 remains.
  byUsage.KeyUsage = KeyUsageBit(kuNonRepudiation) | KeyUsageBit(kuKeyCertSign);
  EXPECT_EQ(FindAll(byUsage), (std::vector<int32_t>{0, 2}));
  byUsage.KeyUsage = KeyUsageBit(kuDigitalSignature) | KeyUsageBit(kuNonRepudiation);
  byUsage.KeyUsageLookupOptions = 1u << kuloMatchAll;
  EXPECT_EQ(FindAll(byUsage), (std::vector<int32_t>{0}));

  TElCertificateLookup bySize;
  bySize.SetCriteria(CriterionBit(lcPublicKeySize));
  bySize.KeySizeLookupOption = ksloBetween;
  // The lower bound parts the two EC keys: entry 1 with its 384 bits lies between 300 and 2048,
  // while entry 2, also an EC key, stays out.
  bySize.PublicKeySizeMin = 300;
  bySize.PublicKeySizeMax = 2048;
  EXPECT_EQ(FindAll(bySize), (std::vector<int32_t>{0, 1}));

  TElCertificateLookup byKeyId;
  byKeyId.SetCriteria(CriterionBit(lcSubjectKeyIdentifier));
  byKeyId.SubjectKeyIdentifier = FromHex("0102030405060708090A0B0C0D0E0F1011121314");
  EXPECT_EQ(FindAll(byKeyId), (std::vector<int32_t>{2}));

  TElCertificateLookup byKeyHash;
  byKeyHash.SetCriteria(CriterionBit(lcPublicKeyHash));
  // The digest is taken over the public key blob, not over the whole certificate.
  // PublicKeyHashAlgorithm is left at its default here, and that default matches a SHA-1 digest.
  byKeyHash.PublicKeyHash = DigestToArray(HashSHA1(FStorage.GetCertificates(1)->GetPublicKeyBlob()));
  EXPECT_EQ(FindAll(byKeyHash), (std::vector<int32_t>{1}));
  byKeyHash.PublicKeyHashAlgorithm = 0x7FFF;  // no such hash: an empty digest, no match, no error
  EXPECT_EQ(FindAll(byKeyHash), (std::vector<int32_t>{}));
}

TEST(CertChains, IssuersAndChainEnds) {
  auto ca = Load("chain_ca.der");
  auto leaf = Load("chain_leaf.der");
  // The first argument is the certificate and the second the candidate issuer. Swapping them must
  // fail, while the self-signed CA passes as its own issuer.
  EXPECT_TRUE(IsIssuerCertificate(*leaf, *ca, true));
  EXPECT_FALSE(IsIssuerCertificate(*ca, *leaf, false));
  EXPECT_TRUE(IsIssuerCertificate(*ca, *ca, true));

  TElMemoryCertStorage single;
  single.Add(ca.get());
  EXPECT_EQ(single.GetChainCount(), 1);  // a self-signed certificate ends its own chain
  EXPECT_EQ(single.GetChain(0), 0);
  EXPECT_EQ(single.GetChain(1), -1);

  TElMemoryCertStorage storage;
  storage.Add(leaf.get());
  storage.Add(ca.get());
  storage.Add(ca.get());
  // Entries 1 and 2 are equal copies of the CA, and the first one is given as the issuer.
  EXPECT_EQ(storage.GetIssuerCertificate(*leaf), 1);
  // A self-signed certificate has no issuer to report here, although the storage holds two
  // certificates that would pass the issuer test.
  EXPECT_EQ(storage.GetIssuerCertificate(*ca), -1);
  EXPECT_EQ(storage.GetChainCount(), 2);  // the leaf, and the copy of the CA nobody points at
  EXPECT_EQ(storage.GetChain(0), 0);

  std::vector<TElX509Certificate*> issuers;
  // With false every fitting issuer is collected, here both CA copies; with true the search ends
  // with the first. The vector is cleared in between so that the second size counts only the
  // second call.
  storage.GetIssuerCertificates(*leaf, issuers, false);
  EXPECT_EQ(issuers.size(), 2u);
  issuers.clear();
  storage.GetIssuerCertificates(*leaf, issuers, true);
  ASSERT_EQ(issuers.size(), 1u);
  // The pointers lead to the storage's own entries, not to copies. They must not be deleted by the
  // caller.
  EXPECT_EQ(issuers[0], storage.GetCertificates(1));

  storage.Remove(0);  // without the leaf, the first CA copy becomes a chain end again
  EXPECT_EQ(storage.GetChainCount(), 2);
  EXPECT_EQ(storage.GetChain(0), 0);
}

// --- validation ---

TElDateTime Day(int32_t year, int32_t month, int32_t day) { return EncodeDate(year, month, day); }

// Turns a reason set into names joined by commas, in the order of the enum and not of discovery:
// expired plus unknown CA always reads "Expired,UnknownCA". An empty set gives an empty string.
std::string ReasonNames(TSBCertificateValidityReasons reasons) {
  // Indexed by the enum value, so the names must stay in the order of vrBadData to vrBlocked. A
  // reason added to the enum needs its name at the same position.
  static const char* kNames[] = {"BadData",         "Revoked",          "NotYetValid",    "Expired",
                                 "InvalidSignature", "UnknownCA",        "CAUnauthorized", "CRLNotVerified",
                                 "OCSPNotVerified",  "IdentityMismatch", "NoKeyUsage",     "Blocked"};
  std::string out;
  for (int r = vrBadData; r <= vrBlocked; ++r)
    if (reasons & ReasonBit(static_cast<TSBCertificateValidityReason>(r)))
      out += std::string(out.empty() ? "" : ",") + kNames[r];
  return out;
}

// Gives results a readable form, so that a failed comparison prints names and not numbers. The
// table is indexed by the enum value and has to keep its order.
const char* ValidityName(TSBCertificateValidity v) {
  static const char* kNames[] = {"Ok", "SelfSigned", "Invalid", "StorageError", "ChainUnvalidated"};
  return kNames[v];
}

// A storage of the given fixtures, in order.
std::unique_ptr<TElMemoryCertStorage> StorageOf(std::initializer_list<const char*> names) {
  auto storage = std::make_unique<TElMemoryCertStorage>();
  // The loaded certificate is a temporary that lives until the end of this statement. That is long
  // enough, because Add stores a copy.
  for (const char* name : names) storage->Add(Load(name).get());
  return storage;
}

// One row of the validation table: the certificate to check, the stored fixtures in order, the
// moment and the expected outcome. The reasons are written the way ReasonNames prints them.
struct ValidateCase {
  const char* certificate;
  // An initializer_list only refers to its elements. They live as long as the array of cases, so a
  // row must not be copied out to outlive it.
  std::initializer_list<const char*> storage;
  TElDateTime moment;
  bool checkCACertDates;
  TSBCertificateValidity expected;
  const char* reasons;
};

// Runs every row against a fresh storage, so no certificate or cached state carries over from one
// row to the next.
TEST(CertValidate, ResultsAndReasons) {
  // A fixed moment keeps the outcomes independent of the day the test runs.
  const TElDateTime y2030 = Day(2030, 6, 1);
  const ValidateCase cases[] = {
      {"chain_rsa_leaf.der", {"chain_rsa_root.der", "chain_rsa_inter.der"}, y2030, false, cvOk, ""},
      {"chain_rsa_leaf_pss.der", {"chain_rsa_inter.der"}, y2030, false, cvOk, ""},
      {"chain_rsa_leaf.der", {}, y2030, false, cvInvalid, "UnknownCA"},
      {"chain_rsa_leaf.der", {"chain_rsa_root.der"}, y2030, false, cvInvalid, "UnknownCA"},
      {"chain_rsa_leaf_badsig.der", {"chain_rsa_inter.der"}, y2030, false, cvInvalid, "InvalidSignature"},
      {"chain_rsa_leaf_expired.der", {"chain_rsa_inter.der"}, y2030, false, cvInvalid, "Expired"},
      {"chain_rsa_leaf_expired.der", {"chain_rsa_inter.der"}, Day(2024, 2, 15), false, cvOk, ""},
      {"chain_rsa_leaf_notyet.der", {"chain_rsa_inter.der"}, y2030, false, cvInvalid, "NotYetValid"},
      {"chain_rsa_leaf_expired.der", {}, y2030, false, cvInvalid, "Expired,UnknownCA"},
      // Self-signed: verified with its own key, whatever the storage holds.
      {"chain_rsa_root.der", {}, y2030, false, cvSelfSigned, ""},
      {"chain_rsa_root.der", {"chain_rsa_root.der"}, y2030, false, cvSelfSigned, ""},
      {"chain_rsa_root.der", {}, Day(2050, 6, 1), false, cvInvalid, "Expired"},
      {"rsa_pss.der", {}, y2030, false, cvSelfSigned, ""},
      // ECDSA cannot be checked here: never a false invalid signature.
      {"chain_ec_root.der", {}, y2030, false, cvChainUnvalidated, ""},
      {"chain_ec_leaf.der", {"chain_ec_root.der"}, y2030, false, cvChainUnvalidated, ""},
      {"chain_ec_leaf.der", {"chain_ec_root.der"}, Day(2046, 1, 1), false, cvInvalid, "Expired"},
      {"chain_ec_leaf.der", {}, y2030, false, cvInvalid, "UnknownCA"},
      // A stored certificate is trusted as it is.
      {"chain_rsa_leaf.der", {"chain_rsa_leaf.der"}, y2030, false, cvOk, ""},
      // Only the issuer's dates count with CheckCACertDates: the intermediate ends in 2049.
      {"chain_rsa_leaf_outlives.der", {"chain_rsa_inter.der"}, Day(2050, 6, 1), false, cvOk, ""},
      {"chain_rsa_leaf_outlives.der", {"chain_rsa_inter.der"}, Day(2050, 6, 1), true, cvInvalid, "Expired"},
      {"chain_rsa_leaf.der", {"chain_rsa_leaf_expired.der", "chain_rsa_inter.der"}, y2030, true, cvOk, ""},
  };
  for (const ValidateCase& c : cases) {
    SCOPED_TRACE(std::string(c.certificate) + " at " + std::to_string(c.moment) +
                 (c.checkCACertDates ? " +CA dates" : ""));
    TElMemoryCertStorage storage;
    for (const char* name : c.storage) storage.Add(Load(name).get());
    auto cert = Load(c.certificate);
    // Starts with all bits set, so a row passes only if Validate overwrites the set. Adding to the
    // old value would leave reasons behind even for cvOk.
    TSBCertificateValidityReasons reasons = 0xFFFF;
    // This form takes the CA date flag before the moment; the short form in the next test has the
    // moment in its place.
    TSBCertificateValidity result = storage.Validate(cert.get(), reasons, c.checkCACertDates, c.moment);
    EXPECT_STREQ(ValidityName(result), ValidityName(c.expected));
    EXPECT_EQ(ReasonNames(reasons), c.reasons);
  }
}

TEST(CertValidate, ShortFormAndTheCurrentMoment) {
  auto storage = StorageOf({"chain_rsa_inter.der"});
  TSBCertificateValidityReasons reasons = 0;
  // The short form does not check the issuer's dates.
  EXPECT_EQ(storage->Validate(Load("chain_rsa_leaf_outlives.der").get(), reasons, Day(2050, 6, 1)), cvOk);
  // Moment 0 is now: the not-yet-valid leaf starts in 2040, the expired one ended in 2024.
  ASSERT_LT(UTCNow(), Day(2040, 1, 1));
  // Leaving out the moment means the same as passing 0, which the calls below do explicitly.
  EXPECT_EQ(storage->Validate(Load("chain_rsa_leaf_notyet.der").get(), reasons), cvInvalid);
  EXPECT_EQ(ReasonNames(reasons), "NotYetValid");
  EXPECT_EQ(storage->Validate(Load("chain_rsa_leaf_expired.der").get(), reasons, 0), cvInvalid);
  EXPECT_EQ(ReasonNames(reasons), "Expired");
  EXPECT_EQ(storage->Validate(Load("chain_rsa_leaf.der").get(), reasons, 0), cvOk);

  TElX509Certificate empty;
  EXPECT_EQ(storage->Validate(&empty, reasons), cvInvalid);
  EXPECT_EQ(ReasonNames(reasons), "BadData");
  // Null is answered with cvInvalid instead of an exception. Only the result is checked, so the
  // reasons left behind for null are not fixed by this test.
  EXPECT_EQ(storage->Validate(nullptr, reasons), cvInvalid);
}

// A same-named intermediate with another key and no key identifier passes the issuer test.
TEST(CertValidate, AWrongCandidateDoesNotOutvoteTheRightIssuer) {
  auto leaf = Load("chain_rsa_leaf.der");
  TSBCertificateValidityReasons reasons = 0;
  // The impostor comes first, so validation meets the wrong key before the right one and has to go
  // on to the second candidate after the signature fails.
  auto both = StorageOf({"chain_rsa_inter_impostor.der", "chain_rsa_inter.der"});
  EXPECT_EQ(both->Validate(leaf.get(), reasons, Day(2030, 1, 1)), cvOk);
  // The failed attempt with the impostor must leave no trace: a successful result carries no
  // InvalidSignature from an earlier candidate.
  EXPECT_EQ(reasons, 0);
  auto impostorOnly = StorageOf({"chain_rsa_inter_impostor.der"});
  EXPECT_EQ(impostorOnly->Validate(leaf.get(), reasons, Day(2030, 1, 1)), cvInvalid);
  // The impostor does fit as issuer by name, so the outcome is a bad signature and not UnknownCA.
  EXPECT_EQ(ReasonNames(reasons), "InvalidSignature");
}

// Names the serial numbers it revokes; optionally fails while looking.
class ListCRL : public TElAbstractCRL {
 public:
  // Holds serial numbers alone, without an issuer. That is enough here because the certificates
  // checked against it have different serial numbers.
  std::set<ByteArray, ByteArrayLess> Serials;
  bool Fail = false;
  bool Fatal = false;
  // Fatal is tested before Fail, so it wins if both are set. The two exception types matter:
  // Validate turns the second into cvStorageError and lets the first through.
  bool IsPresent(const TElX509Certificate& certificate) override {
    if (Fatal) throw EElAssertionFailed("broken list");
    if (Fail) throw ERadadeRadizavoError(0, "list not readable");
    return Serials.count(certificate.GetSerialNumber()) > 0;
  }
};

TEST(CertValidate, RevocationListAndErrors) {
  auto storage = StorageOf({"chain_rsa_inter.der"});
  auto leaf = Load("chain_rsa_leaf.der");
  auto other = Load("chain_rsa_leaf_sha1.der");
  TSBCertificateValidityReasons reasons = 0;
  auto crl = std::make_unique<ListCRL>();
  crl->Serials.insert(leaf->GetSerialNumber());
  // The storage only refers to the list and does not own it. The test keeps the unique_ptr and
  // destroys the list itself further down.
  storage->SetCRL(crl.get());
  EXPECT_EQ(storage->Validate(leaf.get(), reasons, Day(2030, 1, 1)), cvInvalid);
  EXPECT_EQ(ReasonNames(reasons), "Revoked");
  // Same issuer but another serial number, so the list does not touch it. Revocation is decided
  // per certificate.
  EXPECT_EQ(storage->Validate(other.get(), reasons, Day(2030, 1, 1)), cvOk);

  // Errors the filter drops become cvStorageError; fatal ones pass.
  crl->Fail = true;
  EXPECT_EQ(storage->Validate(leaf.get(), reasons, Day(2030, 1, 1)), cvStorageError);
  crl->Fail = false;
  crl->Fatal = true;
  EXPECT_THROW(storage->Validate(leaf.get(), reasons, Day(2030, 1, 1)), EElAssertionFailed);
  crl->Fatal = false;

  // The list goes first: the storage forgets it and validates without it.
  crl.reset();
  EXPECT_EQ(storage->GetCRL(), nullptr);
  EXPECT_EQ(storage->Validate(leaf.get(), reasons, Day(2030, 1, 1)), cvOk);

  // The storage goes first: the list outlives it without a dangling watcher.
  auto list = std::make_unique<ListCRL>();
  auto shortLived = StorageOf({});
  shortLived->SetCRL(list.get());
  // Two storages watch the same list. After the first is destroyed, the list must drop that
  // watcher and still tell the second one when it goes away itself.
  auto second = StorageOf({});
  second->SetCRL(list.get());
  shortLived.reset();
  list.reset();
  EXPECT_EQ(second->GetCRL(), nullptr);
}

TEST(CertValidate, ForgetsADestroyedProviderManager) {
  auto storage = StorageOf({});
  auto manager = std::make_unique<TElCustomCryptoProviderManager>();
  auto replaced = std::make_unique<TElCustomCryptoProviderManager>();
  storage->SetCryptoProviderManager(replaced.get());
  // Setting a second manager must also end the watch on the first, or destroying the first would
  // clear a reference that now belongs to the second.
  storage->SetCryptoProviderManager(manager.get());
  replaced.reset();  // no longer referred to: nothing changes
  EXPECT_EQ(storage->GetCryptoProviderManager(), manager.get());
  storage->Add(Load("chain_rsa_leaf.der").get());
  // An added copy takes over the storage's manager, so the destruction below has to clear the
  // reference in the entries as well as in the storage.
  EXPECT_EQ(storage->GetCertificates(0)->GetCryptoProviderManager(), manager.get());
  manager.reset();
  EXPECT_EQ(storage->GetCryptoProviderManager(), nullptr);
  EXPECT_EQ(storage->GetCertificates(0)->GetCryptoProviderManager(), nullptr);
}

// --- chains and import ---

std::vector<std::u16string> CommonNames(const TElX509CertificateChain& chain) {
  std::vector<std::u16string> names;
  // Index 0 is the end entity and the last index the end of the chain, so the names read from leaf
  // to root.
  for (int32_t i = 0; i < chain.GetCount(); ++i) names.push_back(chain.GetCertificates(i)->GetSubjectName().CommonName);
  return names;
}

TEST(CertChainBuilding, BuildsToTheRootAndImports) {
  // The stored order differs from the chain order and includes an unrelated EC root, so the chain
  // must follow the issuers and not the positions.
  auto storage = StorageOf({"chain_rsa_root.der", "chain_rsa_inter.der", "chain_ec_root.der", "chain_rsa_leaf.der"});
  auto leaf = Load("chain_rsa_leaf.der");
  auto chain = storage->BuildChain(leaf.get());
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(CommonNames(*chain), (std::vector<std::u16string>{u"RSA Leaf", u"RSA Intermediate", u"RSA Root"}));
  // The chain holds its own copies.
  EXPECT_NE(chain->GetCertificates(1), storage->GetCertificates(1));
  storage->Clear();
  EXPECT_EQ(chain->GetCertificates(2)->GetSubjectName().CommonName, u"RSA Root");
  EXPECT_EQ(chain->GetCertificates(3), nullptr);
  EXPECT_EQ(chain->GetCertificates(-1), nullptr);

  // The cast names the certificate overload, as BuildChain also takes an index. A null certificate
  // gives an empty chain object, whereas a bad chain index gives null.
  EXPECT_EQ(storage->BuildChain(static_cast<const TElX509Certificate*>(nullptr))->GetCount(), 0);

  // Without the end entity, then again with it: only what is not yet contained is added.
  TElMemoryCertStorage imported;
  // With false the chain's first entry is left out: three certificates in the chain, two imported.
  imported.ImportFrom(*chain, false);
  EXPECT_EQ(imported.GetCount(), 2);
  EXPECT_FALSE(imported.Contains(*leaf));
  imported.ImportFrom(*chain);
  EXPECT_EQ(imported.GetCount(), 3);
  EXPECT_TRUE(imported.Contains(*leaf));
}

TEST(CertChainBuilding, FromChainEnds) {
  auto storage = StorageOf({"chain_rsa_root.der", "chain_rsa_leaf.der", "chain_rsa_inter.der", "chain_ec_root.der"});
  ASSERT_EQ(storage->GetChainCount(), 2);  // the leaf and the EC root issue nothing stored
  // The number counts chain ends, not stored certificates. End 0 is the leaf, stored at 1, and end
  // 1 is the EC root, stored at 3.
  auto first = storage->BuildChain(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(CommonNames(*first), (std::vector<std::u16string>{u"RSA Leaf", u"RSA Intermediate", u"RSA Root"}));
  auto second = storage->BuildChain(1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(CommonNames(*second), (std::vector<std::u16string>{u"EC Root"}));
  EXPECT_EQ(storage->BuildChain(2), nullptr);
  EXPECT_EQ(storage->BuildChain(-1), nullptr);
}

// --- the read side held across a walk ---

TEST(CertStorageReading, NestedReadsAndChangesWhileReading) {
  auto storage = StorageOf({"chain_rsa_root.der", "chain_rsa_inter.der"});
  auto leaf = Load("chain_rsa_leaf.der");
  storage->BeginRead();
  // Reads nest, and each BeginRead needs its own EndRead; changes stay refused until the last one
  // is closed.
  storage->BeginRead();
  TSBCertificateValidityReasons reasons = 0;
  EXPECT_EQ(storage->Validate(leaf.get(), reasons, Day(2030, 1, 1)), cvOk);
  EXPECT_EQ(storage->BuildChain(leaf.get())->GetCount(), 3);
  // A change by the thread that holds the read throws at once. Waiting would never end, since that
  // same thread would have to release the read.
  EXPECT_THROW(storage->Add(leaf.get()), EElCertStorageError);
  EXPECT_THROW(storage->Remove(0), EElCertStorageError);
  storage->EndRead();
  EXPECT_THROW(storage->Add(leaf.get()), EElCertStorageError);  // one read still open
  storage->EndRead();
  storage->Add(leaf.get());
  EXPECT_EQ(storage->GetCount(), 3);
  // The refused changes and the nested reads must leave no holder behind, or a later writer would
  // wait forever.
  EXPECT_EQ(storage->FSharedResource.Active(), 0);
}

// A writer waiting on the lock must not block a reader that walks the storage it holds.
TEST(CertStorageReading, AWaitingWriterDoesNotStallAWalk) {
  auto storage = StorageOf({"chain_rsa_root.der", "chain_rsa_inter.der"});
  auto leaf = Load("chain_rsa_leaf.der");
  storage->BeginRead();
  // Written by the writer thread and read by this one, hence atomic.
  std::atomic<bool> added{false};
  std::thread writer([&] {
    storage->Add(leaf.get());
    added = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits until the writer is really queued, since the checks below mean nothing before that. The
  // deadline keeps a writer that never queues from hanging the test.
  while (storage->FSharedResource.WaitingWriters() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Must not become an ASSERT: returning early would destroy a thread that was not joined, and
  // that terminates the program.
  EXPECT_EQ(storage->FSharedResource.WaitingWriters(), 1) << "the writer never queued";
  TSBCertificateValidityReasons reasons = 0;
  EXPECT_EQ(storage->Validate(leaf.get(), reasons, Day(2030, 1, 1)), cvOk);
  EXPECT_EQ(storage->GetChainCount(), 1);  // rebuilt while the writer waits: the intermediate
  EXPECT_EQ(storage->GetChain(0), 1);
  EXPECT_FALSE(added);
  // Has to come before the join. The writer can finish only after the read is released, so the
  // other order would deadlock.
  storage->EndRead();
  writer.join();
  EXPECT_TRUE(added);
  EXPECT_EQ(storage->GetCount(), 3);
  // The rebuild above must not hide the certificate added after it.
  EXPECT_EQ(storage->GetChainCount(), 1);
  // The count is 1 before and after the add, so only the index shows the rebuild: the end moves
  // from the intermediate at 1 to the leaf at 2.
  EXPECT_EQ(storage->GetChain(0), 2);
}

}  // namespace
}  // namespace selvaro
