// The CRL reader against openssl crl on the test PKI's lists, and IsPresent by issuer and serial.
#include <gtest/gtest.h>

#include "ValidationTestUtil.h"
#include "X509TestUtil.h"
#include "security/asn1/SBDERReader.h"
#include "security/pki/SBCRLList.h"
#include "security/pki/SBCustomCertStorage.h"
#include "tests/support/TestCases.h"

namespace selvaro {
namespace {

// Prints just the asked fields, without the PEM block (-noout); the path goes through ShellQuote
// because the command is run by a shell.
std::string OpensslCrl(const std::string& file, const std::string& options) {
  return ShellOutput("openssl crl -inform DER -noout -nameopt oneline " + options + " -in " +
                     ShellQuote(ValidationFixture(file)));
}

// A list that is refused throws out of here, so callers use the pointer without a null check.
std::unique_ptr<TElCertificateRevocationList> LoadCRL(const std::string& file) {
  auto crl = std::make_unique<TElCertificateRevocationList>();
  crl->LoadFromBuffer(ReadValidationFixture(file));
  return crl;
}

// The table is read on the first call and kept. The suite instantiation below asks for its rows
// before the test bodies run, so it cannot be built in a fixture's SetUp.
const TestCaseTable& Lists() {
  static const TestCaseTable table = [] {
    TestCaseTable t = TestCaseTable::Read(ValidationFixture("crl_oracle.cases"), {"name", "file", "reason"});
    t.RequireFilesIn("file", ValidationFixture(""));
    return t;
  }();
  return table;
}

class RevocationListFields : public ::testing::TestWithParam<TestCase> {};

TEST_P(RevocationListFields, AgreeWithOpenssl) {
  const TestCase& c = GetParam();
  SCOPED_TRACE(c.Trace());
  auto crl = LoadCRL(c["file"]);
  // One openssl run prints these fields as name=value lines, and each Capture below takes its
  // value up to the line's end.
  const std::string fields = OpensslCrl(c["file"], "-issuer -lastupdate -nextupdate -crlnumber");
  EXPECT_EQ(OpensslName(crl->GetIssuer()), Capture(fields, "issuer=(.*)\n"));
  EXPECT_EQ(OpensslTime(crl->GetThisUpdate()), Capture(fields, "lastUpdate=(.*)\n"));
  EXPECT_EQ(OpensslTime(crl->GetNextUpdate()), Capture(fields, "nextUpdate=(.*)\n"));
  const std::string number = Capture(fields, "crlNumber=(.*)\n");
  // openssl prints crlNumber=<NONE> for a list without the extension, so that word on its side
  // must go with false on ours.
  EXPECT_EQ(crl->GetHasCRLNumber(), number != "<NONE>");
  if (crl->GetHasCRLNumber()) {
    EXPECT_EQ("0x" + SerialHex(crl->GetCRLNumber()), number);
  }

  // Each revoked entry: serial and date in openssl's order.
  const std::string text = OpensslCrl(c["file"], "-text");
  // Serials and dates are collected separately and paired by position, which works because openssl
  // prints one of each per entry.
  const std::vector<std::string> serials = CaptureAll(text, "Serial Number: ([0-9A-F]+)\n");
  const std::vector<std::string> dates = CaptureAll(text, "Revocation Date: (.*)\n");
  // These are ASSERTs because the loop runs to the reader's count and indexes openssl's vectors
  // with it; a mismatch would read past their ends.
  ASSERT_EQ(crl->GetCount(), static_cast<int32_t>(serials.size()));
  ASSERT_EQ(serials.size(), dates.size());
  for (int32_t i = 0; i < crl->GetCount(); ++i) {
    EXPECT_EQ(SerialHex(crl->GetRevoked(i).SerialNumber), serials[static_cast<size_t>(i)]);
    EXPECT_EQ(OpensslTime(crl->GetRevoked(i).RevocationDate), dates[static_cast<size_t>(i)]);
  }
  // The encoded version is one less than the version's name: INTEGER 1 means version 2, which
  // openssl shows as "Version 2 (0x1)". GetVersion gives the name's number.
  EXPECT_EQ(crl->GetVersion(), text.find("Version 2 (0x1)") != std::string::npos ? 2 : 1);
  // The OID is sha256WithRSAEncryption, so a list added to the table has to be signed with that
  // algorithm.
  EXPECT_EQ(OidText(crl->GetSignatureAlgorithm()), "1.2.840.113549.1.1.11");
  // SaveToBuffer gives the very bytes that were loaded.
  EXPECT_EQ(crl->SaveToBuffer(), ReadValidationFixture(c["file"]));
}

INSTANTIATE_TEST_SUITE_P(Table, RevocationListFields, ::testing::ValuesIn(Lists().Rows()), TestCaseName());

TEST(RevocationList, NumberAsIntegerAndAbsent) {
  // Starting from -1 shows that the call itself wrote 0x1A2B.
  int64_t number = -1;
  EXPECT_TRUE(LoadCRL("crl.der")->GetCRLNumber(number));
  EXPECT_EQ(number, 0x1A2B);
  auto empty = LoadCRL("crl_empty.der");
  EXPECT_FALSE(empty->GetHasCRLNumber());
  EXPECT_TRUE(empty->GetCRLNumber().empty());
  EXPECT_FALSE(empty->GetCRLNumber(number));
  EXPECT_EQ(empty->GetCount(), 0);
}

// A serial is unique only within its CA, so a revoked certificate has to match the list's issuer
// as well as an entry's serial.
TEST(RevocationList, IsPresentByIssuerAndSerial) {
  auto crl = LoadCRL("crl.der");
  struct Case {
    std::string certificate;
    bool revoked;
  } cases[] = {
      {ValidationFixture("revoked.der"), true},
      {ValidationFixture("signer.der"), false},
      // Serial 0x1002 as well, but issued by another CA.
      {X509Fixture("chain_rsa_inter.der"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate);
    TElX509Certificate certificate;
    certificate.LoadFromBuffer(ReadFileBytes(c.certificate));
    EXPECT_EQ(crl->IsPresent(certificate), c.revoked);
  }
  TElX509Certificate other;
  other.LoadFromBuffer(ReadX509Fixture("chain_rsa_inter.der"));
  // Confirms that the third case above really shares its serial with the list's first entry;
  // otherwise its false would say nothing about the issuer check.
  ASSERT_EQ(SerialHex(other.GetSerialNumber()), "1002");
  // The same INTEGER with a redundant sign octet is the same serial.
  EXPECT_EQ(crl->IndexOf(ByteArray{0x00, 0x10, 0x02}), 0);
  // IndexOf looks at the serial alone and gives a zero-based index: 0 is a hit on the first entry
  // and -1 is a miss, so the result must not be tested as a boolean.
  EXPECT_EQ(crl->IndexOf(ByteArray{0x10, 0x03}), -1);
  // An empty list names nothing.
  TElCertificateRevocationList none;
  TElX509Certificate revoked;
  revoked.LoadFromBuffer(ReadValidationFixture("revoked.der"));
  EXPECT_FALSE(none.IsPresent(revoked));
}

TEST(RevocationList, StorageValidationReportsTheRevocation) {
  auto crl = LoadCRL("crl.der");
  TElMemoryCertStorage storage;
  TElX509Certificate ca, revoked, signer;
  ca.LoadFromBuffer(ReadValidationFixture("ca.der"));
  revoked.LoadFromBuffer(ReadValidationFixture("revoked.der"));
  signer.LoadFromBuffer(ReadValidationFixture("signer.der"));
  storage.Add(&ca);
  // The storage gets a plain pointer and the unique_ptr stays the owner, which is what lets the
  // test destroy the list below while the storage lives on.
  storage.SetCRL(crl.get());
  // A set moment keeps the outcome independent of the clock; it has to lie within the fixtures'
  // validity periods, or other reasons would join the result.
  const TElDateTime moment = EncodeDate(2030, 1, 1);
  TSBCertificateValidityReasons reason = 0;
  EXPECT_EQ(storage.Validate(&revoked, reason, moment), cvInvalid);
  // Compared for equality and not by masking the bit, so that revocation must be the sole reason
  // given.
  EXPECT_EQ(reason, ReasonBit(vrRevoked));
  // Cleared so that the vrRevoked bit of the previous call cannot show up in the next check.
  reason = 0;
  EXPECT_EQ(storage.Validate(&signer, reason, moment), cvOk);
  EXPECT_EQ(reason, 0);
  // The storage forgets a list that goes away.
  crl.reset();
  EXPECT_EQ(storage.GetCRL(), nullptr);
  // Without the list the revoked certificate validates, so the earlier cvInvalid came from the
  // list and nothing else.
  EXPECT_EQ(storage.Validate(&revoked, reason, moment), cvOk);
}

TEST(RevocationList, FailedLoadLeavesTheListEmpty) {
  TElCertificateRevocationList crl;
  // The good load comes first so that the failing one has an issuer, entries and a number to drop.
  crl.LoadFromBuffer(ReadValidationFixture("crl.der"));
  ByteArray broken = ReadValidationFixture("crl.der");
  broken.push_back(0);
  ExpectError<EElCRLError>([&] { crl.LoadFromBuffer(broken); }, 0, SInvalidCRLData);
  EXPECT_TRUE(crl.SaveToBuffer().empty());
  EXPECT_EQ(crl.GetCount(), 0);
  EXPECT_EQ(crl.GetIssuer().GetCount(), 0);
  EXPECT_FALSE(crl.GetHasCRLNumber());
}

// What a list tells, in openssl's words and order.
std::string CRLView(const TElCertificateRevocationList& crl) {
  // The text is compared whole with OpensslCRLView's, so labels, order and line breaks must match
  // there. A next update of 0 means the field is absent, which openssl prints as NONE, while an
  // absent number is <NONE> in angle brackets.
  std::string out = "issuer=" + OpensslName(crl.GetIssuer()) + "\nlastUpdate=" + OpensslTime(crl.GetThisUpdate()) +
                    "\nnextUpdate=" + (crl.GetNextUpdate() == 0 ? "NONE" : OpensslTime(crl.GetNextUpdate())) +
                    "\ncrlNumber=" + (crl.GetHasCRLNumber() ? "0x" + SerialHex(crl.GetCRLNumber()) : "<NONE>") + "\n";
  for (int32_t i = 0; i < crl.GetCount(); ++i)
    out += SerialHex(crl.GetRevoked(i).SerialNumber) + " " + OpensslTime(crl.GetRevoked(i).RevocationDate) + "\n";
  return out;
}

// Rebuilds openssl's output in CRLView's layout. A serial without a date gets "?", which turns a
// short date list into a visible difference and not a read past the vector.
std::string OpensslCRLView(const std::string& text) {
  std::string out = "issuer=" + Capture(text, "issuer=(.*)\n") + "\nlastUpdate=" + Capture(text, "lastUpdate=(.*)\n") +
                    "\nnextUpdate=" + Capture(text, "nextUpdate=(.*)\n") + "\ncrlNumber=" +
                    Capture(text, "crlNumber=(.*)\n") + "\n";
  const std::vector<std::string> serials = CaptureAll(text, "Serial Number: ([0-9A-F]+)\n");
  const std::vector<std::string> dates = CaptureAll(text, "Revocation Date: (.*)\n");
  for (size_t i = 0; i < serials.size(); ++i) out += serials[i] + " " + (i < dates.size() ? dates[i] : "?") + "\n";
  return out;
}

// The structure and fields of a list's signed part, octet by octet flipped: what the reader
// takes, openssl takes too and reads the same; what openssl refuses, the reader refuses.
TEST(RevocationList, FlippedOctetsAgreeWithOpenssl) {
  // The first element inside the outer SEQUENCE is the signed part. Flips stay within it, so the
  // outer signature algorithm and the signature value keep their octets.
  const ByteArray original = ReadValidationFixture("crl.der");
  der::Element list, tbs;
  ASSERT_TRUE(der::ReadOne(original, list));
  ASSERT_TRUE(der::Reader(list.content).Next(tbs));
  ExpectFlippedOctetsAgreeWithOpenssl(
      original, tbs.encoded,
      "openssl crl -inform DER -noout -nameopt oneline -issuer -lastupdate -nextupdate -crlnumber -text -in {}",
      [](const ByteArray& copy) -> std::optional<std::string> {
        // Each altered copy gets a fresh list. Only EElCRLError counts as a refusal and gives
        // nullopt; another exception type leaves the lambda.
        TElCertificateRevocationList crl;
        try {
          crl.LoadFromBuffer(copy);
        } catch (const EElCRLError&) {
          return std::nullopt;
        }
        // An altered list that still reads must come back with the altered octet in place, neither
        // normalised nor re-encoded.
        EXPECT_EQ(crl.SaveToBuffer(), copy);
        return CRLView(crl);
      },
      OpensslCRLView);
}

}  // namespace
}  // namespace selvaro
