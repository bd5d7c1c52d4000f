#include "app/CertificateChoice.h"

#include <gtest/gtest.h>

#include "AppDoubles.h"

namespace selvaro {
namespace {

using namespace selvaro::testing;

// The wizard shows and sends the names of the certificate it carries, and the builder gets that
// very certificate with its key binding.
TEST(WizardCertificateTest, NamesComeFromTheCarriedCertificateAndItsKeyTravelsWithIt) {
  const struct {
    const char* fixture;
    const char* key;
    std::u16string commonName, sn;
    bool privateKey;
  } cases[] = {
      {kSealCert, kSealKey, u"ÖRNEK TİCARET A.Ş.", u"1234567890", true},
      {kSealCert, "", u"ÖRNEK TİCARET A.Ş.", u"1234567890", false},
      {kPortalCert, "", u"Portal Test İmzacısı", u"", false},
  };
  for (const auto& c : cases) {
    auto loaded = LoadFixtureCertificate(c.fixture, c.key);
    const TElX509Certificate* raw = loaded.get();
    TWizardCertificate cert(std::move(loaded));
    EXPECT_EQ(&cert.Certificate(), raw) << c.fixture;
    EXPECT_EQ(cert.SubjectCommonName(), c.commonName) << c.fixture;
    EXPECT_EQ(cert.SubjectSN(), c.sn) << c.fixture;
    EXPECT_EQ(cert.Certificate().GetPrivateKeyExists(), c.privateKey) << c.fixture << " " << c.key;
  }
}

TEST(WizardCertificateTest, RefusesToCarryNothing) {
  EXPECT_THROW(TWizardCertificate(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace selvaro
