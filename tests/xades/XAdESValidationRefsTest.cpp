// CRL and OCSP references and values made from the test PKI's objects, judged by openssl: the
// digests "openssl dgst" gives over the DER, and the issuer, times, number and responder that
// "openssl crl" and "openssl ocsp" print.
#include "XAdESTestUtil.h"

#include <sstream>

#include "security/base/SBTimeUtils.h"
#include "security/pki/SBCRLList.h"
#include "security/pki/SBOCSPResponse.h"
#include "security/xades/SBXMLAdESValidation.h"
#include "security/xml/SBXMLUtils.h"

namespace selvaro {
namespace {

using namespace xadestest;
using testsupport::ReadFileBytes;

std::string File(const std::string& name) { return kValidation + name; }

// T needs a default constructor and a LoadFromBuffer that takes a ByteSpan, which lets CRLs and
// OCSP responses share this loader. The caller owns the object.
template <class T>
std::unique_ptr<T> LoadDER(const ByteArray& der) {
  auto object = std::make_unique<T>();
  object->LoadFromBuffer(ByteSpan(der));
  return object;
}

// What follows "key=" on its line of openssl's answer.
std::string After(const std::string& text, const std::string& key) {
  // The first "key=" anywhere in the text counts, so "lastUpdate" on "lastUpdate=2025-03-01
  // 00:00:00Z" gives the date and time. A missing key gives an empty string, and a last line
  // without a newline is taken to its end.
  const size_t at = text.find(key + "=");
  if (at == std::string::npos) return std::string();
  const size_t from = at + key.size() + 1;
  return text.substr(from, text.find('\n', from) - from);
}

// What follows "label: " on its line of openssl's answer.
std::string Field(const std::string& text, const std::string& label) {
  // Works as After does, but with ": " as the separator, so colons inside the value, as in a clock
  // time, do no harm. Without the label the result is empty.
  const size_t at = text.find(label + ": ");
  if (at == std::string::npos) return std::string();
  const size_t from = at + label.size() + 2;
  return text.substr(from, text.find('\n', from) - from);
}

// openssl's "2025-03-01 00:00:00Z" as a date-time.
TElDateTime IsoTime(std::string text) {
  // Index 10 is the blank after the ten characters of "2025-03-01", and XML date-times want a T
  // there. The text must therefore have at least eleven characters.
  text[10] = 'T';
  return XMLStringToDateTime(FromUTF8(text));
}

// openssl's "Dec 13 11:10:51 2026 GMT" as a date-time.
TElDateTime OpensslTime(const std::string& text) {
  // Each name takes three letters, so the position found divided by 3, plus 1, is the month: "Dec"
  // is at 33 and gives 12.
  static const std::string kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // Reading by >> skips runs of blanks, so a day padded to two places reads too. The closing "GMT"
  // is left unread.
  std::istringstream in(text);
  std::string month, clock;
  int day = 0, year = 0, h = 0, m = 0, s = 0;
  in >> month >> day >> clock >> year;
  std::sscanf(clock.c_str(), "%d:%d:%d", &h, &m, &s);
  return EncodeDate(year, static_cast<int>(kMonths.find(month) / 3 + 1), day) + EncodeTime(h, m, s, 0);
}

// openssl's one-line name "C = TR, O = Selvaro Test, CN = X" in the order and spelling FormatRDN
// writes ("CN=X, O=Selvaro Test, C=TR").
std::string ReversedName(const std::string& oneline) {
  // "C = TR, O = Selvaro Test, CN = X" becomes the parts "C=TR", "O=Selvaro Test" and "CN=X",
  // which are then joined from last to first. The split is at each ", ", so the values themselves
  // must not contain one.
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t comma = oneline.find(", ", start);
    std::string part = oneline.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const size_t equals = part.find(" = ");
    // The first " = " alone is rewritten, so a later one inside the value stays. The 3 is the
    // length of that separator.
    if (equals != std::string::npos) part = part.substr(0, equals).append("=").append(part.substr(equals + 3));
    parts.push_back(part);
    // The last part has no comma after it, so the loop ends here, after that part has been stored.
    if (comma == std::string::npos) break;
    start = comma + 2;
  }
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) out += (out.empty() ? "" : ", ") + *it;
  return out;
}

// Turns the raw output of "openssl dgst -binary" into the type the digest getters return, so both
// sides compare as bytes and not as hex or base64.
ByteArray Bytes(const std::string& s) { return ByteArray(s.begin(), s.end()); }

ByteArray HexBytes(const std::string& hex) {
  ByteArray out;
  // Takes two digits a step: "0A1F" gives the bytes 10 and 31. Testing i + 1 against the size
  // keeps an empty string out of the loop and leaves an odd last digit unused.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The order matters: the revocation values test compares item i with entry i here, takes entry 1
// after a deletion, and has the counts 4 and 3 written out. A new fixture in either array needs
// those counts changed.
const char* const kCRLs[] = {"crl.der", "crl_empty.der", "crl_root.der", "crl_subca.der"};
const char* const kResponses[] = {"ocsp_name.der", "ocsp_key.der", "ocsp_subca.der"};

TEST(XAdESCRLRefs, AddCRLAgreesWithOpenssl) {
  for (const char* name : kCRLs) {
    SCOPED_TRACE(name);
    const ByteArray der = ReadFileBytes(File(name));
    auto crl = LoadDER<TElCertificateRevocationList>(der);
    // RFC2253 output starts with the CN, the order the reference uses, so no ReversedName is
    // needed here. The iso_8601 option gives the date form that IsoTime reads.
    const std::string text =
        Shell("openssl crl -inform DER -in '" + File(name) + "' -noout -issuer -lastupdate -crlnumber -nameopt RFC2253 "
              "-dateopt iso_8601");
    TElXMLCRLRefs refs;
    // AddCRL returns the index of the new reference. Without a digest argument the digest is
    // SHA-1, which is why item 0 below is checked against sha1 and item 1 against sha256.
    ASSERT_EQ(refs.AddCRL(crl.get(), XAdES_v1_3_2), 0);
    ASSERT_EQ(refs.AddCRL(crl.get(), xdmSHA256, XAdES_v1_3_2), 1);
    // A null list is refused with -1 and adds nothing: the count checked next is still 2.
    EXPECT_EQ(refs.AddCRL(nullptr, XAdES_v1_3_2), -1);
    ASSERT_EQ(refs.Count(), 2);
    for (int i = 0; i < 2; ++i) {
      TElXMLCRLRef& ref = *refs[i];
      EXPECT_EQ(ref.GetDigestAlgAndValue().GetDigestValue(), Bytes(Shell(std::string("openssl dgst -binary -") +
                                                                             (i == 0 ? "sha1" : "sha256") + " '" +
                                                                             File(name) + "'")));
      EXPECT_EQ(ref.GetDigestAlgAndValue().GetDigestMethod(),
                i == 0 ? u"http://www.w3.org/2000/09/xmldsig#sha1" : u"http://www.w3.org/2001/04/xmlenc#sha256");
      TElXMLCRLIdentifier& id = *ref.GetCRLIdentifier();
      std::string issuer;
      // RFC2253 puts no blank after a comma while the reference does, so "CN=X,O=Y" is widened to
      // "CN=X, O=Y" before comparing.
      for (char c : After(text, "issuer")) issuer.append(c == ',' ? ", " : std::string(1, c));
      EXPECT_EQ(ToUTF8(id.GetIssuer()), issuer);
      EXPECT_EQ(id.GetIssueTimeUTC(), IsoTime(After(text, "lastUpdate")));
      const std::string number = After(text, "crlNumber");
      // openssl prints the number in hexadecimal, so "10" must equal 16, and base 16 also accepts
      // a leading 0x. A list without the extension prints <NONE>, for which the identifier holds
      // -1.
      EXPECT_EQ(id.GetNumber(), number == "<NONE>" ? -1 : std::stoll(number, nullptr, 16));
      EXPECT_TRUE(ref.IsMatch(crl.get()));
    }
  }
}

TEST(XAdESCRLRefs, IsMatchTellsTheSameListFromAnotherOrATamperedOne) {
  const ByteArray der = ReadFileBytes(File("crl.der"));
  auto crl = LoadDER<TElCertificateRevocationList>(der);
  // With the issuer the same, the digest has to tell these two lists apart.
  auto other = LoadDER<TElCertificateRevocationList>(ReadFileBytes(File("crl_empty.der")));  // same issuer
  ByteArray tamperedDER = der;
  tamperedDER[tamperedDER.size() - 1] ^= 1;  // a bit of the signature: still a list that reads
  auto tampered = LoadDER<TElCertificateRevocationList>(tamperedDER);
  TElXMLCRLRefs refs;
  refs.AddCRL(crl.get(), xdmSHA256, XAdES_v1_3_2);
  TElXMLCRLRef& ref = *refs[0];
  EXPECT_TRUE(ref.IsMatch(crl.get()));
  EXPECT_FALSE(ref.IsMatch(other.get()));
  EXPECT_FALSE(ref.IsMatch(tampered.get()));
  EXPECT_FALSE(ref.IsMatch(nullptr));
  // The issuer counts too: a reference naming another issuer with the right digest is no match.
  ref.GetCRLIdentifier()->SetIssuer(u"CN=Validation Sub CA, O=Selvaro Test, C=TR");
  EXPECT_FALSE(ref.IsMatch(crl.get()));
  // A reference loaded from XML: an unknown digest method is an error, not a verdict.
  ref.GetDigestAlgAndValue().SetDigestMethod(u"urn:unknown");
  // The issuer set above is still the wrong one, so the exception also shows that a differing
  // issuer does not end the check before the digest method is looked up.
  EXPECT_THROW(ref.IsMatch(crl.get()), EElXMLError);
}

TEST(XAdESCRLRefs, IssueTimeAsUTC) {
  TElXMLCRLIdentifier id(XAdES_v1_3_2);
  // An issue time that was never set reads as 0, while a text that cannot be parsed, tried at the
  // end of this test, raises.
  EXPECT_EQ(id.GetIssueTimeUTC(), 0);
  const TElDateTime t = EncodeDate(2026, 1, 2) + EncodeTime(3, 4, 5, 600);
  id.SetIssueTimeUTC(t);
  EXPECT_EQ(id.GetIssueTime(), u"2026-01-02T03:04:05.600Z");
  // The time has gone through text with three decimals of a second, so it is compared within a
  // tolerance and not for equality.
  EXPECT_NEAR(id.GetIssueTimeUTC(), t, 1e-9);
  id.SetIssueTime(u"no time");
  EXPECT_THROW(id.GetIssueTimeUTC(), EElXMLError);
}

TEST(XAdESOCSPRefs, AddOCSPAgreesWithOpenssl) {
  for (const char* name : kResponses) {
    SCOPED_TRACE(name);
    auto response = LoadDER<TElOCSPResponse>(ReadFileBytes(File(name)));
    const std::string text = Shell("openssl ocsp -respin '" + File(name) + "' -resp_text -noverify 2>/dev/null");
    const std::string responder = Field(text, "Responder Id");
    // openssl prints a responder name with " = " between type and value, and a key hash as bare
    // hex digits. The hash is expected as base64 of its bytes: "0001FF" would be "AAH/".
    const bool byName = responder.find(" = ") != std::string::npos;
    const std::string produced = Field(text, "Produced At");
    // byKey is a preference: the expectations below do not depend on it, since each fixture offers
    // one kind of responder ID and the other cannot be honoured.
    for (bool byKey : {false, true}) {
      for (TSBXAdESVersion version : {XAdES_v1_2_2, XAdES_v1_3_2}) {
        SCOPED_TRACE(testing::Message() << "byKey " << byKey << " version " << int(version));
        TElXMLOCSPRefs refs;
        // A fresh collection for each combination, so the index returned is 0 each time. No digest
        // method is given, hence the sha1 comparison below.
        ASSERT_EQ(refs.AddOCSP(response.get(), byKey, version), 0);
        TElXMLOCSPRef& ref = *refs[0];
        EXPECT_EQ(ref.GetDigestAlgAndValue()->GetDigestValue(), Bytes(Shell("openssl dgst -binary -sha1 '" + File(name) + "'")));
        TElXMLOCSPIdentifier& id = ref.GetOCSPIdentifier();
        EXPECT_EQ(id.GetProducedAtUTC(), OpensslTime(produced));
        // The fixtures name their responder either by name or by key only: that one is taken.
        if (byName) EXPECT_EQ(ToUTF8(id.GetResponderID()), ReversedName(responder));
        else EXPECT_EQ(id.GetResponderID(), ConvertToBase64String(HexBytes(responder)));
        // Before 1.3.2 the kind is not written and stays the default.
        EXPECT_EQ(id.GetResponderIDType(), version >= XAdES_v1_3_2 && !byName ? xrtByKey : xrtByName);
        EXPECT_TRUE(ref.IsMatch(response.get()));
      }
    }
    TElXMLOCSPRefs refs;
    refs.AddOCSP(response.get(), false, xdmSHA256, XAdES_v1_3_2);
    EXPECT_EQ(refs[0]->GetDigestAlgAndValue()->GetDigestValue(), Bytes(Shell("openssl dgst -binary -sha256 '" + File(name) + "'")));
    EXPECT_EQ(refs.AddOCSP(nullptr, false, XAdES_v1_3_2), -1);
  }
  // A refusal names no responder and was produced at no time.
  auto refusal = LoadDER<TElOCSPResponse>(ReadFileBytes(File("ocsp_unauthorized.der")));
  TElXMLOCSPRefs refs;
  // Asking for the key must not fail when the response has no responder at all; the ID simply
  // stays empty.
  refs.AddOCSP(refusal.get(), true, XAdES_v1_3_2);
  EXPECT_EQ(refs[0]->GetOCSPIdentifier().GetResponderID(), u"");
}

TEST(XAdESOCSPRefs, IsMatchComparesTheDigestOnly) {
  const ByteArray der = ReadFileBytes(File("ocsp_name.der"));
  auto response = LoadDER<TElOCSPResponse>(der);
  auto other = LoadDER<TElOCSPResponse>(ReadFileBytes(File("ocsp_key.der")));
  ByteArray tamperedDER = der;
  tamperedDER[tamperedDER.size() - 1] ^= 1;
  auto tampered = LoadDER<TElOCSPResponse>(tamperedDER);
  TElXMLOCSPRefs refs;
  refs.AddOCSP(response.get(), false, XAdES_v1_3_2);
  TElXMLOCSPRef& ref = *refs[0];
  EXPECT_TRUE(ref.IsMatch(response.get()));
  EXPECT_FALSE(ref.IsMatch(other.get()));
  EXPECT_FALSE(ref.IsMatch(tampered.get()));
  EXPECT_FALSE(ref.IsMatch(nullptr));
  // Unlike a CRL reference, whose issuer is compared as well, this one still matches after its
  // responder ID is changed to a wrong name.
  ref.GetOCSPIdentifier().SetResponderID(u"CN=someone else");
  EXPECT_TRUE(ref.IsMatch(response.get()));
}

TEST(XAdESRevocationValues, GivenBackEqualToTheirDER) {
  TElXMLRevocationValues values(XAdES_v1_3_2);
  for (const char* name : kCRLs) {
    auto crl = LoadDER<TElCertificateRevocationList>(ReadFileBytes(File(name)));
    // The list is destroyed at the end of each pass, so what GetCRL gives back later has to come
    // from data the values keep themselves.
    values.GetCRLValues().AddCRL(*crl, XAdES_v1_3_2);
  }
  for (const char* name : kResponses) {
    auto response = LoadDER<TElOCSPResponse>(ReadFileBytes(File(name)));
    values.GetOCSPValues().AddOCSPResponse(*response, XAdES_v1_3_2);
  }
  // Written and read back, as a loaded signature gives them.
  auto doc = Load("<r xmlns:xades=\"http://uri.etsi.org/01903/v1.3.2#\"/>");
  doc->GetDocumentElement()->AppendChild(values.SaveToXML(doc.get()));
  TElXMLRevocationValues loaded(XAdES_v1_3_2);
  // The root was loaded as an empty element, so its first child is the element just appended.
  // Whitespace inside the root would make this cast wrong.
  loaded.LoadFromXML(static_cast<TElXMLDOMElement*>(doc->GetDocumentElement()->GetFirstChild()));
  // The same checks run on the values as built and as read back, so a difference points to saving
  // or loading.
  for (TElXMLRevocationValues* v : {&values, &loaded}) {
    ASSERT_EQ(v->GetCRLValues().Count(), 4);
    ASSERT_EQ(v->GetOCSPValues().Count(), 3);
    for (int i = 0; i < 4; ++i) {
      TElCertificateRevocationList* crl = v->GetCRLValues().GetCRL(i);
      EXPECT_EQ(crl->SaveToBuffer(), ReadFileBytes(File(kCRLs[i])));
      EXPECT_EQ(v->GetCRLValues().GetCRL(i), crl);  // kept
      EXPECT_EQ(v->GetCRLValues()[i]->GetName(), u"EncapsulatedCRLValue");
      EXPECT_EQ(v->GetCRLValues()[i]->GetEncoding(), xemDER);
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(v->GetOCSPValues().GetOCSPResponse(i)->SaveToBuffer(), ReadFileBytes(File(kResponses[i])));
      EXPECT_EQ(v->GetOCSPValues()[i]->GetName(), u"EncapsulatedOCSPValue");
    }
    // With four lists the valid indexes are 0 to 3, so 4 is the first one past the end; -1 below
    // tries the other side.
    ExpectXAdESError([&] { v->GetCRLValues().GetCRL(4); }, SB_XADES_ERROR_INDEX_OUT_OF_BOUNDS, "Index out of bounds (4).");
    ExpectXAdESError([&] { v->GetOCSPValues().GetOCSPResponse(-1); }, SB_XADES_ERROR_INDEX_OUT_OF_BOUNDS,
                     "Index out of bounds (-1).");
  }
  // A value that is no list raises and caches nothing; deleting an item drops its cached list.
  auto junk = std::make_unique<TElXMLEncapsulatedCRLValue>(XAdES_v1_3_2);
  junk->SetData(ByteArray{0x30, 0x03, 0x02, 0x01, 0x01});
  // Adding does not parse the data: the error comes when GetCRL asks for the list.
  const int32_t at = values.GetCRLValues().Add(std::move(junk));
  EXPECT_THROW(values.GetCRLValues().GetCRL(at), EElCRLError);
  // Asked a second time, it must raise again; a cached empty or half-read list would be returned
  // instead.
  EXPECT_THROW(values.GetCRLValues().GetCRL(at), EElCRLError);
  // The loop above had list 0 parsed and kept. After the deletion crl_empty.der moves to index 0,
  // and a cache not shifted along with the items would still give crl.der there.
  values.GetCRLValues().Delete(0);
  EXPECT_EQ(values.GetCRLValues().GetCRL(0)->SaveToBuffer(), ReadFileBytes(File(kCRLs[1])));
}

}  // namespace
}  // namespace selvaro
