// The memory storage and the searches every storage offers: content and digest lookups,
// criteria lookups, issuer tests and chain ends.
#include <gtest/gtest.h>

#include "X509TestUtil.h"
#include "security/pki/SBCustomCertStorage.h"

namespace selvaro {
namespace {

std::unique_ptr<TElX509Certificate> Load(const std::string& name) {
  auto cert = std::make_unique<TElX509Certificate>();
  cert->LoadFromBuffer(ReadX509Fixture(name));
  return cert;
}

TEST(MemoryCertStorage, HoldsCopiesAndFindsThem) {
  auto turkish = Load("turkish_utf8.der");
  auto ec = Load("ec_p384.der");
  TElMemoryCertStorage storage;
  storage.Add(turkish.get());
  storage.Add(turkish.get());
  storage.Add(nullptr);
  ASSERT_EQ(storage.GetCount(), 2);
  EXPECT_NE(storage.GetCertificates(0), turkish.get());
  EXPECT_NE(storage.GetCertificates(0), storage.GetCertificates(1));
  EXPECT_EQ(storage.IndexOf(*turkish), 0);
  EXPECT_EQ(storage.IndexOf(*ec), -1);
  EXPECT_TRUE(storage.IsPresent(*turkish));
  EXPECT_TRUE(storage.Contains(*turkish));
  EXPECT_FALSE(storage.Contains(*ec));
  EXPECT_EQ(storage.GetCertificates(-1), nullptr);
  EXPECT_EQ(storage.GetCertificates(2), nullptr);

  // The caller's certificate stays the caller's.
  turkish.reset();
  EXPECT_EQ(storage.GetCertificates(1)->GetSubjectName().CommonName, u"Çağrı Öztürk");

  storage.Add(ec.get());
  EXPECT_EQ(storage.FindByHash(ec->GetHashSHA1()), 2);
  EXPECT_EQ(storage.FindByHash(ec->GetHashMD5()), 2);
  storage.Remove(5);  // at or above the count: nothing
  EXPECT_EQ(storage.GetCount(), 3);
  EXPECT_THROW(storage.Remove(-1), EElCertStorageError);
  storage.Remove(0);
  EXPECT_EQ(storage.FindByHash(ec->GetHashSHA1()), 1);

  TElMemoryCertStorage other;
  storage.ExportTo(other);
  EXPECT_EQ(other.GetCount(), 2);
  EXPECT_TRUE(other.Contains(*ec));
  storage.Clear();
  EXPECT_EQ(storage.GetCount(), 0);
  EXPECT_EQ(storage.FindByHash(ec->GetHashSHA1()), -1);
}

TEST(MemoryCertStorage, CopiesKeepThePrivateKeyBindingOnlyWhenAsked) {
  auto cert = Load("turkish_utf8.der");
  cert->FBelongsTo = 2;
  TElMemoryCertStorage storage;
  storage.Add(cert.get(), true);
  storage.Add(cert.get(), false);
  EXPECT_EQ(storage.GetCertificates(0)->GetBelongsTo(), 2);
  EXPECT_EQ(storage.GetCertificates(1)->GetBelongsTo(), 0);
}

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"turkish_utf8.der", "ec_p384.der", "rich_ext.der", "chain_leaf.der"}) {
      auto cert = Load(name);
      FStorage.Add(cert.get());
    }
  }
  std::vector<int32_t> FindAll(TElCertificateLookup& lookup) {
    std::vector<int32_t> found;
    for (int32_t i = FStorage.FindFirst(lookup); i >= 0; i = FStorage.FindNext(lookup)) found.push_back(i);
    return found;
  }
  TElMemoryCertStorage FStorage;
};

TEST_F(LookupTest, AnyOrAllCriteria) {
  TElCertificateLookup lookup;
  lookup.SetCriteria(CriterionBit(lcSerialNumber) | CriterionBit(lcCertificateHash));
  lookup.SerialNumber = {0x12, 0x34};  // turkish_utf8.der
  lookup.CertificateHashAlgorithm = 0x7101;
  lookup.CertificateHash = DigestToArray(FStorage.GetCertificates(1)->GetHashSHA1());  // ec_p384.der
  EXPECT_EQ(FindAll(lookup), (std::vector<int32_t>{0, 1}));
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
  byUsage.KeyUsage = KeyUsageBit(kuNonRepudiation) | KeyUsageBit(kuKeyCertSign);
  EXPECT_EQ(FindAll(byUsage), (std::vector<int32_t>{0, 2}));
  byUsage.KeyUsage = KeyUsageBit(kuDigitalSignature) | KeyUsageBit(kuNonRepudiation);
  byUsage.KeyUsageLookupOptions = 1u << kuloMatchAll;
  EXPECT_EQ(FindAll(byUsage), (std::vector<int32_t>{0}));

  TElCertificateLookup bySize;
  bySize.SetCriteria(CriterionBit(lcPublicKeySize));
  bySize.KeySizeLookupOption = ksloBetween;
  bySize.PublicKeySizeMin = 300;
  bySize.PublicKeySizeMax = 2048;
  EXPECT_EQ(FindAll(bySize), (std::vector<int32_t>{0, 1}));

  TElCertificateLookup byKeyId;
  byKeyId.SetCriteria(CriterionBit(lcSubjectKeyIdentifier));
  byKeyId.SubjectKeyIdentifier = Hex("0102030405060708090A0B0C0D0E0F1011121314");
  EXPECT_EQ(FindAll(byKeyId), (std::vector<int32_t>{2}));

  TElCertificateLookup byKeyHash;
  byKeyHash.SetCriteria(CriterionBit(lcPublicKeyHash));
  byKeyHash.PublicKeyHash = DigestToArray(HashSHA1(FStorage.GetCertificates(1)->GetPublicKeyBlob()));
  EXPECT_EQ(FindAll(byKeyHash), (std::vector<int32_t>{1}));
  byKeyHash.PublicKeyHashAlgorithm = 0x7FFF;  // no such hash: an empty digest, no match, no error
  EXPECT_EQ(FindAll(byKeyHash), (std::vector<int32_t>{}));
}

TEST(CertChains, IssuersAndChainEnds) {
  auto ca = Load("chain_ca.der");
  auto leaf = Load("chain_leaf.der");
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
  EXPECT_EQ(storage.GetIssuerCertificate(*leaf), 1);
  EXPECT_EQ(storage.GetIssuerCertificate(*ca), -1);
  EXPECT_EQ(storage.GetChainCount(), 2);  // the leaf, and the copy of the CA nobody points at
  EXPECT_EQ(storage.GetChain(0), 0);

  std::vector<TElX509Certificate*> issuers;
  storage.GetIssuerCertificates(*leaf, issuers, false);
  EXPECT_EQ(issuers.size(), 2u);
  issuers.clear();
  storage.GetIssuerCertificates(*leaf, issuers, true);
  ASSERT_EQ(issuers.size(), 1u);
  EXPECT_EQ(issuers[0], storage.GetCertificates(1));

  storage.Remove(0);  // without the leaf, the first CA copy becomes a chain end again
  EXPECT_EQ(storage.GetChainCount(), 2);
  EXPECT_EQ(storage.GetChain(0), 0);
}

}  // namespace
}  // namespace selvaro
