// The validation data the XAdES engine collects from what the caller supplies (the test PKI of
// the validation fixtures: a CA, a sub CA, signers, CRLs and OCSP answers made by openssl), the
// forms C, X-L and A it makes from it (judged by xmlsec1 and the time-stamp oracle), and what a
// verifier reads back from a loaded signature.
#include "XAdESSigning.h"

#include <cstdio>

#include "security/pki/SBCRLList.h"
#include "security/pki/SBOCSPResponse.h"

namespace selvaro {
namespace {

using namespace xadestest;
using testsupport::ReadFileBytes;
using testsupport::TempDir;

std::string V(const std::string& name) { return kValidation + name; }

// A name ending in .pem goes through the shared PEM loader; anything else, such as xrevoked.der,
// is read as raw DER. The caller owns the result. Many tests write Certificate(...).get() inside a
// call, where the object lives until that full statement ends and no longer.
std::unique_ptr<TElX509Certificate> Certificate(const std::string& name) {
  if (name.ends_with(".pem")) return LoadCertificate(V(name));
  auto cert = std::make_unique<TElX509Certificate>();
  cert->LoadFromBuffer(ByteSpan(ReadFileBytes(V(name))));
  return cert;
}

// T needs a default constructor and a LoadFromBuffer that takes a ByteSpan. The bytes are a
// temporary, which lives until the load call has returned, so the span is valid while the object
// parses it but must not be kept after that.
template <class T>
std::unique_ptr<T> LoadDER(const std::string& name) {
  auto object = std::make_unique<T>();
  object->LoadFromBuffer(ByteSpan(ReadFileBytes(V(name))));
  return object;
}

// A date-time is the day number plus a fraction of a day, so noon is added as one half. Taking the
// middle of the day keeps the moment well inside the named date.
TElDateTime Day(int year, int month, int day) { return EncodeDate(year, month, day) + EncodeTime(12, 0, 0, 0); }

// What a caller supplies: trusted certificates, and the certificates, CRLs and OCSP responses it
// hands over when the engine asks for them, counting the questions.
struct Supplied {
  // The trusted certificates are temporaries that are gone once each Add has returned, so the
  // storage has to hold copies of its own. The other three kinds stay in unique_ptr members
  // because the handlers in Attach give out raw pointers to them.
  Supplied(const std::vector<std::string>& trustedFiles, const std::vector<std::string>& certificateFiles,
           const std::vector<std::string>& crlFiles, const std::vector<std::string>& responseFiles) {
    for (const std::string& f : trustedFiles) trusted.Add(Certificate(f).get(), false);
    for (const std::string& f : certificateFiles) certificates.push_back(Certificate(f));
    for (const std::string& f : crlFiles) crls.push_back(LoadDER<TElCertificateRevocationList>(f));
    for (const std::string& f : responseFiles) responses.push_back(LoadDER<TElOCSPResponse>(f));
  }
  // The handlers capture this, and the processor is given the address of trusted, so the object
  // must stay in place and outlive the calls that collect. The handlers search the vectors when
  // asked, so a change made to a vector after Attach shows at the next question. Where several
  // entries match, the last one wins; where none does, the out parameter stays as the engine
  // passed it.
  void Attach(TElXAdESProcessor& p) {
    p.SetTrustedCertificates(&trusted);
    p.OnCertificateNeeded = [this](TElXAdESProcessor&, const TElX509Certificate& subject, TElX509Certificate*& issuer) {
      // Counted before the search, so a question that finds no answer still shows in asked.
      ++asked;
      for (auto& c : certificates)
        if (IsIssuerCertificate(subject, *c, true)) issuer = c.get();
    };
    // A list is chosen by its issuer name alone, compared with the subject name of the issuing
    // certificate. Its dates and signature are not looked at here, so a stale list from the right
    // issuer is handed over and the engine has to judge it.
    p.OnCRLNeeded = [this](TElXAdESProcessor&, const TElX509Certificate&, const TElX509Certificate& issuer,
                           TElCertificateRevocationList*& crl) {
      ++asked;
      for (auto& c : crls)
        if (CompareRDNAsStrings(c->GetIssuer(), issuer.GetSubjectRDN())) crl = c.get();
    };
    // A response is chosen by serial number alone, and the issuer passed in is ignored. One
    // response can hold several single answers, so each is compared; a match on one of them hands
    // over the whole response.
    p.OnOCSPResponseNeeded = [this](TElXAdESProcessor&, const TElX509Certificate& subject, const TElX509Certificate&,
                                    TElOCSPResponse*& response) {
      ++asked;
      for (auto& r : responses)
        for (int32_t i = 0; i < r->GetResponseCount(); ++i)
          if (subject.SerialNumberCorresponds(r->GetResponse(i).SerialNumber)) response = r.get();
    };
  }
  TElMemoryCertStorage trusted;
  std::vector<std::unique_ptr<TElX509Certificate>> certificates;
  std::vector<std::unique_ptr<TElCertificateRevocationList>> crls;
  std::vector<std::unique_ptr<TElOCSPResponse>> responses;
  // One counter for the three handlers. An offline collection must leave it at 0, which shows that
  // no kind of question was put.
  int asked = 0;
};

// Being a static inside the function, the table is read on the first call, when the suite's
// parameters are made, and later calls return the same rows. The columns limited to fixed words
// here let Result and the yes/no comparisons do without an error branch.
const testsupport::TestCaseTable& CollectionCases() {
  static const testsupport::TestCaseTable table = [] {
    auto t = testsupport::TestCaseTable::Read(
        kFixtures + "validation_data.cases",
        {"name", "subject", "trusted", "certificates", "crls", "responses", "moment", "force", "offline", "grace",
         "result", "chain", "crl_count", "response_count", "reason"});
    t.RequireFilesIn("subject", kValidation)
        .RequireOneOf("force", {"yes", "no"})
        .RequireOneOf("offline", {"yes", "no"})
        .RequireOneOf("result", {"complete", "incomplete", "invalid"});
    // The returned lists are dropped on purpose: a cell that CaseFiles rejects then shows up while
    // the table is read, and not halfway through a test.
    for (const testsupport::TestCase& c : t.Rows())
      for (const char* column : {"trusted", "certificates", "crls", "responses"}) CaseFiles(c, column, kValidation);
    return t;
  }();
  return table;
}

// At most nine digits are accepted, so the largest value is 999999999, which fits an int32_t, and
// std::stoi cannot overflow. Signs and blanks are refused as well, so a cell such as "-1" or " 3"
// throws with the place of its row.
int32_t Number(const testsupport::TestCase& c, const char* column) {
  const std::string& text = c[column];
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    throw std::runtime_error(c.where + ": " + column + " is no number: " + text);
  return std::stoi(text);
}

// "now", or a UTC day as YYYY-MM-DD, taken at noon.
TElDateTime Moment(const testsupport::TestCase& c) {
  const std::string& text = c["moment"];
  if (text == "now") return UTCNow();
  int year = 0, month = 0, day = 0;
  char end = 0;
  // The extra %c catches text after the day: "2024-01-15" converts three fields, while
  // "2024-1-150" is also ten characters long but converts a fourth, the last 0, and is refused.
  // The length test in turn refuses short forms such as "2024-1-15".
  if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &end) != 3)
    throw std::runtime_error(c.where + ": the moment is no YYYY-MM-DD day: " + text);
  return Day(year, month, day);
}

// The last return stands for "invalid": CollectionCases has already refused a row with any other
// word in this column.
TSBXAdESValidationResult Result(const testsupport::TestCase& c) {
  if (c["result"] == "complete") return xvrComplete;
  if (c["result"] == "incomplete") return xvrIncomplete;
  return xvrInvalid;
}

class XAdESValidationCollection : public ::testing::TestWithParam<testsupport::TestCase> {};

// Each row is collected twice from the same supply, first as the objects themselves and then as
// references, and both must agree with the row's counts. The settings have to be in place before
// the first collection, since they steer it.
TEST_P(XAdESValidationCollection, FromWhatIsSupplied) {
  const testsupport::TestCase& c = GetParam();
  SCOPED_TRACE(c.Trace());
  Supplied supplied(CaseFiles(c, "trusted", kValidation), CaseFiles(c, "certificates", kValidation),
                    CaseFiles(c, "crls", kValidation), CaseFiles(c, "responses", kValidation));
  TElXAdESSigner processor;
  supplied.Attach(processor);
  processor.SetValidationMoment(Moment(c));
  processor.SetForceCompleteChainValidation(c["force"] == "yes");
  processor.SetOfflineMode(c["offline"] == "yes");
  processor.SetGracePeriod(Number(c, "grace"));
  auto subject = Certificate(c["subject"]);
  const TElXAdESValidationData data = processor.CollectValidationData({subject.get()});
  EXPECT_EQ(data.Result, Result(c));
  // The chain column counts the subject too. A signer under a sub CA under a root is 3 here, and 2
  // in the reference count below, where the subject is left out.
  EXPECT_EQ(data.Certificates.size(), static_cast<size_t>(Number(c, "chain")));
  EXPECT_EQ(data.CRLs.size(), static_cast<size_t>(Number(c, "crl_count")));
  EXPECT_EQ(data.OCSPResponses.size(), static_cast<size_t>(Number(c, "response_count")));
  // An ASSERT and not an EXPECT, because the next line reads element 0 and the loop over the
  // references assumes that it is the subject.
  ASSERT_FALSE(data.Certificates.empty());
  EXPECT_TRUE(data.Certificates[0]->SameCertificate(*subject));
  // Offline, whatever is found must come from the subject and the trusted storage, since the
  // handlers may not be called even when they could answer.
  if (c["offline"] == "yes") {
    EXPECT_EQ(supplied.asked, 0);
  }

  // The same as references, the subject itself left out, by what its certificates are.
  TElXMLCompleteCertificateRefs certificateRefs(XAdES_v1_3_2);
  TElXMLCompleteRevocationRefs revocationRefs(XAdES_v1_3_2);
  EXPECT_EQ(processor.AddValidationDataRefs(*subject, certificateRefs, revocationRefs), Result(c));
  EXPECT_EQ(certificateRefs.GetCertRefs().Count(), Number(c, "chain") - 1);
  // HasCertificate gives the position of the matching reference, or -1 when there is none. The
  // loop starts at 1 because element 0 is the subject, which the line after it expects to be
  // absent.
  for (size_t i = 1; i < data.Certificates.size(); ++i)
    EXPECT_GE(certificateRefs.GetCertRefs().HasCertificate(data.Certificates[i]), 0);
  EXPECT_EQ(certificateRefs.GetCertRefs().HasCertificate(subject.get()), -1);
  EXPECT_EQ(revocationRefs.GetCRLRefs().Count(), Number(c, "crl_count"));
  EXPECT_EQ(revocationRefs.GetOCSPRefs().Count(), Number(c, "response_count"));
  // The references must stand in the order of the collected lists: number i is compared with list
  // i and not searched for.
  for (size_t i = 0; i < data.CRLs.size(); ++i) EXPECT_TRUE(revocationRefs.GetCRLRefs()[int32_t(i)]->IsMatch(data.CRLs[i]));
}

INSTANTIATE_TEST_SUITE_P(Table, XAdESValidationCollection, ::testing::ValuesIn(CollectionCases().Rows()),
                         testsupport::TestCaseName());

// Says no to exactly one certificate of the chain, the sub CA, and yes to the rest. A test can so
// tell a refusal by the validator from a fault in the data, which is otherwise complete.
class Refusing : public TElXAdESCertificateValidator {
 public:
  bool ValidateCertificate(const TElX509Certificate& certificate, const TElX509Certificate&, TElDateTime) override {
    ++asked;
    return certificate.GetSubjectName().CommonName != u"Validation Sub CA";
  }
  int asked = 0;
};

// The same complete supply is collected twice. With the validator alone its refusal makes the
// result invalid; with the event added, the event has the last word and the result turns complete.
TEST(XAdESValidationData, TheValidatorAndTheValidationEventDecide) {
  Supplied supplied({"ca.pem"}, {"subca.pem"}, {"crl_root.der", "crl_subca.der"}, {});
  auto subject = Certificate("xsigner.pem");
  TElXAdESSigner processor;
  supplied.Attach(processor);
  {
    // Declared in an inner block, after the processor, so that it is destroyed first. The
    // processor must then drop its pointer to it, which the check after the block looks at.
    Refusing validator;
    processor.SetCertificateValidator(&validator);
    EXPECT_EQ(processor.CollectValidationData({subject.get()}).Result, xvrInvalid);
    EXPECT_EQ(validator.asked, 2);  // the signer and the sub CA; the trusted root is taken as it is
    std::vector<std::string> told;
    // On entry valid holds the validator's verdict, so the text recorded shows what the validator
    // said: "valid" for the signer, "invalid" for the sub CA. Setting it to true overrides the
    // refusal. The root is not reported, as it is not put to the validator either.
    processor.OnCertificateValidate = [&](TElXAdESProcessor&, const TElX509Certificate& c, const TElX509Certificate&,
                                          bool& valid) {
      told.push_back(ToUTF8(c.GetSubjectName().CommonName) + (valid ? " valid" : " invalid"));
      valid = true;
    };
    EXPECT_EQ(processor.CollectValidationData({subject.get()}).Result, xvrComplete);
    EXPECT_EQ(told, (std::vector<std::string>{"XAdES Signer valid", "Validation Sub CA invalid"}));
  }
  // The settings forget what is destroyed.
  EXPECT_EQ(processor.GetCertificateValidator(), nullptr);
  {
    TElMemoryCertStorage trusted;
    processor.SetTrustedCertificates(&trusted);
  }
  EXPECT_EQ(processor.GetTrustedCertificates(), nullptr);
  // With no subjects nothing has been validated, so an empty request must not count as complete.
  EXPECT_EQ(processor.CollectValidationData({}).Result, xvrIncomplete);
}

// ---- the signer's forms ----

struct SignedChain : Signing {
  // Signs with the xsigner certificate and key. The handlers are attached in the body, once the
  // base has built xades, and they point into supplied, which therefore has to be declared before
  // this object and outlive its use.
  explicit SignedChain(Supplied& supplied) : Signing(V("xsigner.pem"), V("xsigner.key.pem")) {
    supplied.Attach(xades);
  }
};

// Without the id-attr option xmlsec1 does not know that Id on SignedProperties is an identifier,
// and the signature's reference to that element would not resolve. Limiting the key data to key
// names makes it verify with the certificate given here and not with one taken from the document.
// Error output is merged in so that the returned text explains a failure.
std::string XmlsecVerifies(const std::string& file) {
  return "xmlsec1 --verify --pubkey-cert-pem '" + V("xsigner.pem") +
         "' --enabled-key-data key-name --id-attr:Id 'http://uri.etsi.org/01903/v1.3.2#:SignedProperties' '" + file +
         "' 2>&1";
}

// Local names of the child elements in document order, with white space and other nodes skipped. A
// document without the element gives an empty list, which the refusal tests use to show that
// nothing was added. Namespaces are not part of the result; tests that care about them ask
// xmllint.
std::vector<UString> UnsignedChildren(TElXMLDOMDocument& doc) {
  std::vector<UString> names;
  TElXMLDOMElement* usp = FindElementByName(doc.GetDocumentElement(), u"UnsignedSignatureProperties", kNS132);
  for (TElXMLDOMNode* c = usp ? usp->GetFirstChild() : nullptr; c; c = c->GetNextSibling())
    if (c->GetNodeType() == ELEMENT_NODE) names.push_back(c->GetLocalName());
  return names;
}

// Two kinds of source cover the chain: the root's list speaks for the sub CA and the OCSP response
// for the signer. No time-stamp client is set, so both forms must come out without a time-stamp
// property.
TEST(XAdESValidationSigner, FormsCAndXLWithoutATimeStamp) {
  for (TSBXAdESForm form : {XAdES_C, XAdES_X_L}) {
    SCOPED_TRACE(int(form));
    Supplied supplied({"ca.pem"}, {"subca.pem"}, {"crl_root.der"}, {"ocsp_subca.der"});
    SignedChain s(supplied);
    s.xades.Generate(form);
    s.Sign();
    EXPECT_EQ(s.xades.GetXAdESForm(), form);  // the setting stays
    TempDir dir;
    const std::string file = s.Save(dir);
    Shell(XmlsecVerifies(file));
    std::vector<UString> expected{u"CompleteCertificateRefs", u"CompleteRevocationRefs"};
    if (form == XAdES_X_L) expected.insert(expected.end(), {u"CertificateValues", u"RevocationValues"});
    EXPECT_EQ(UnsignedChildren(s.doc), expected);

    Loaded l(file);
    // The loaded object was given no form, so this value is worked out from the properties in the
    // file. It shows that the written structure really has the requested form.
    EXPECT_EQ(l.xades.GetXAdESForm(), form);
    TElXMLUnsignedSignatureProperties* usp =
        l.xades.GetQualifyingProperties()->GetUnsignedProperties()->GetUnsignedSignatureProperties();
    TElXMLCertIDList& refs = usp->GetCompleteCertificateRefs()->GetCertRefs();
    ASSERT_EQ(refs.Count(), 2);
    // References run upwards from the signer's issuer: the sub CA at 0, the root at 1. The signer
    // is not among them, as the signed properties already name it.
    EXPECT_EQ(refs.HasCertificate(Certificate("subca.pem").get()), 0);
    EXPECT_EQ(refs.HasCertificate(Certificate("ca.pem").get()), 1);
    EXPECT_EQ(refs[0]->GetCertDigest().GetDigestMethod(), u"http://www.w3.org/2001/04/xmlenc#sha256");
    TElXMLCompleteRevocationRefs& revocation = *usp->GetCompleteRevocationRefs();
    ASSERT_EQ(revocation.GetOCSPRefs().Count(), 1);
    ASSERT_EQ(revocation.GetCRLRefs().Count(), 1);
    EXPECT_TRUE(revocation.GetOCSPRefs()[0]->IsMatch(supplied.responses[0].get()));
    EXPECT_TRUE(revocation.GetCRLRefs()[0]->IsMatch(supplied.crls[0].get()));
    // Form C ends here. The values read below exist only in X-L, and the getters would have
    // nothing to give for C.
    if (form != XAdES_X_L) continue;
    TElXMLEncapsulatedX509Certificates& certificates = usp->GetCertificateValues()->GetEncapsulatedX509Certificates();
    // One more than the references: the values begin with the signer's own certificate, followed
    // by the two above it.
    ASSERT_EQ(certificates.Count(), 3);
    EXPECT_TRUE(certificates.GetCertificate(0)->SameCertificate(*s.cert));
    // Compared byte for byte, because the references hold digests of the encoded data. A value
    // that was decoded and encoded differently would no longer match its own reference.
    EXPECT_EQ(usp->GetRevocationValues()->GetOCSPValues().GetOCSPResponse(0)->SaveToBuffer(),
              ReadFileBytes(V("ocsp_subca.der")));
    EXPECT_EQ(usp->GetRevocationValues()->GetCRLValues().GetCRL(0)->SaveToBuffer(), ReadFileBytes(V("crl_root.der")));
  }
}

// The extended forms name the chain's certificates with the version-2 references of 1.4.1.
TEST(XAdESValidationSigner, ExtendedFormCUsesVersionTwoReferences) {
  // Both links are covered by lists here, the root's for the sub CA and the sub CA's for the
  // signer, so the data is complete without an OCSP response.
  Supplied supplied({"ca.pem"}, {"subca.pem"}, {"crl_root.der", "crl_subca.der"}, {});
  SignedChain s(supplied);
  s.xades.SetXAdESVersion(XAdES_v1_4_1);
  s.xades.Generate(XAdES_E_C);
  s.Sign();
  // The version changes the certificate references alone; the revocation references keep their
  // name without V2.
  EXPECT_EQ(UnsignedChildren(s.doc), (std::vector<UString>{u"CompleteCertificateRefsV2", u"CompleteRevocationRefs"}));
  TempDir dir;
  const std::string file = s.Save(dir);
  Shell(XmlsecVerifies(file));
  // In the schema's shape: the Cert elements inside a CertRefs wrapper of the 1.4.1 namespace.
  EXPECT_EQ(Shell("xmllint --xpath 'count(//*[local-name()=\"CompleteCertificateRefsV2\" and "
                  "namespace-uri()=\"http://uri.etsi.org/01903/v1.4.1#\"]/*[local-name()=\"CertRefs\" and "
                  "namespace-uri()=\"http://uri.etsi.org/01903/v1.4.1#\"]/*[local-name()=\"Cert\"])' '" + file + "'"),
            "2\n");
  Loaded l(file);
  EXPECT_EQ(l.xades.GetXAdESForm(), XAdES_E_C);
  TElXMLCertIDListV2* refs =
      l.xades.GetQualifyingProperties()->GetUnsignedProperties()->GetUnsignedSignatureProperties()->GetCompleteCertificateRefsV2();
  EXPECT_EQ(refs->HasCertificate(Certificate("subca.pem").get()), 0);
  EXPECT_EQ(refs->HasCertificate(Certificate("ca.pem").get()), 1);
}

// A certified role's certificate gets its own references and values, apart from the signer's.
TEST(XAdESValidationSigner, CertifiedRoleGetsAttributeReferencesAndValues) {
  // Two chains are collected for one signature. The signer's goes into the Complete and plain
  // value properties, the role's into the Attribute and Attr ones, and neither may be mixed into
  // the other.
  Supplied supplied({"ca.pem"}, {"subca.pem"}, {"crl_root.der", "crl_subca.der"}, {});
  SignedChain s(supplied);
  s.xades.SetIncluded(XAdESIncluded(xipSignerRole));
  // The sub CA's certificate serves as the role's certificate. That keeps the role's chain at two,
  // itself and the trusted root, and makes it overlap with the signer's chain, so a mix-up would
  // change the counts below.
  s.xades.GetSignerRole()->GetCertifiedRoles().AddCertificate(*Certificate("subca.pem"), XAdES_v1_3_2);
  s.xades.Generate(XAdES_X_L);
  s.Sign();
  // The order is fixed: all references, the signer's before the role's, and then all values in the
  // same order.
  EXPECT_EQ(UnsignedChildren(s.doc),
            (std::vector<UString>{u"CompleteCertificateRefs", u"CompleteRevocationRefs", u"AttributeCertificateRefs",
                                  u"AttributeRevocationRefs", u"CertificateValues", u"RevocationValues",
                                  u"AttrAuthoritiesCertValues", u"AttributeRevocationValues"}));
  TempDir dir;
  const std::string file = s.Save(dir);
  Shell(XmlsecVerifies(file));
  Loaded l(file);
  EXPECT_EQ(l.xades.GetXAdESForm(), XAdES_X_L);
  TElXMLUnsignedSignatureProperties* usp =
      l.xades.GetQualifyingProperties()->GetUnsignedProperties()->GetUnsignedSignatureProperties();
  // The role's chain above it: the CA, and the CA's list about the sub CA.
  TElXMLCertIDList& refs = usp->GetAttributeCertificateRefs()->GetCertRefs();
  // The role's certificate is left out of its own references, as the signer is of its own, so one
  // remains. The values below hold two, because they start with the role's certificate itself.
  ASSERT_EQ(refs.Count(), 1);
  EXPECT_EQ(refs.HasCertificate(Certificate("ca.pem").get()), 0);
  auto root = LoadDER<TElCertificateRevocationList>("crl_root.der");
  // Both lists were supplied, but the sub CA's list speaks for the signer and has no place in the
  // role's chain.
  ASSERT_EQ(usp->GetAttributeRevocationRefs()->GetCRLRefs().Count(), 1);
  EXPECT_TRUE(usp->GetAttributeRevocationRefs()->GetCRLRefs()[0]->IsMatch(root.get()));
  TElXMLEncapsulatedX509Certificates& values = usp->GetAttrAuthoritiesCertValues()->GetEncapsulatedX509Certificates();
  ASSERT_EQ(values.Count(), 2);
  EXPECT_TRUE(values.GetCertificate(0)->SameCertificate(*Certificate("subca.pem")));
  EXPECT_TRUE(values.GetCertificate(1)->SameCertificate(*Certificate("ca.pem")));
  ASSERT_EQ(usp->GetAttributeRevocationValues()->GetCRLValues().Count(), 1);
  EXPECT_EQ(usp->GetAttributeRevocationValues()->GetCRLValues().GetCRL(0)->SaveToBuffer(),
            ReadFileBytes(V("crl_root.der")));
}

// A signer used for a second signature collects again: what the first one was handed is not
// taken for granted once the caller stops supplying it.
TEST(XAdESValidationSigner, ASecondSignatureCollectsAfresh) {
  Supplied supplied({"ca.pem"}, {"subca.pem"}, {"crl_root.der", "crl_subca.der"}, {});
  SignedChain first(supplied);
  first.xades.Generate(XAdES_C);
  first.Sign();
  EXPECT_EQ(UnsignedChildren(first.doc), (std::vector<UString>{u"CompleteCertificateRefs", u"CompleteRevocationRefs"}));

  // The handlers look into this vector when called, so clearing it changes what the first
  // signature's processor can still get. It also destroys the certificate handed out before, so a
  // pointer kept from the first signature would now be dangling.
  supplied.certificates.clear();  // the sub CA is no longer handed over
  SignedChain second(supplied);
  // The second document is signed through the first one's processor, which has been through one
  // collection. The processor that the second object made for itself plays no part.
  second.signer.SetXAdESProcessor(&first.xades);
  first.xades.Generate(XAdES_C);
  // Without the sub CA the chain stops at the signer and never reaches the trusted root, so
  // signing must fail. Data kept from the first round would let it succeed.
  ExpectXAdESError([&] { second.Sign(); }, SB_XADES_ERROR_VALIDATION_INCOMPLETE,
                   "Collected validation information is not complete");
  // A refused signature leaves no half-written properties behind in the document.
  EXPECT_TRUE(UnsignedChildren(second.doc).empty());
}

// A revoked signer is named in the refusal by its serial number in the base the certificate
// identifiers are written in, and the message says which: decimal, or hexadecimal with hex serial
// numbers (openssl and Python give both).
TEST(XAdESValidationSigner, RevokedSignerNamedInTheBaseOfTheIdentifiers) {
  TempDir dir;
  const std::string pem = dir.File("xrevoked.pem");
  // Signing is given file names of PEM data, while this fixture is DER, so it is converted first.
  // The certificate is then used with the key file of xsigner.
  Shell("openssl x509 -inform DER -in '" + V("xrevoked.der") + "' -out '" + pem + "'");
  // openssl prints "serial=1F" and a line end; cut keeps what follows the sign and tr drops the
  // line end, so the text can be put into the next command and the expected message. For 1F,
  // Python gives 31.
  const std::string hexSerial = Shell("openssl x509 -in '" + pem + "' -noout -serial | cut -d= -f2 | tr -d '\\n'");
  const std::string decimalSerial =
      Shell("/usr/bin/python3 -c 'import sys; print(int(sys.argv[1], 16), end=\"\")' " + hexSerial);
  // If both bases gave the same digits, the two rounds below could not tell which of them the
  // message had used.
  ASSERT_NE(hexSerial, decimalSerial);
  for (const bool hex : {false, true}) {
    SCOPED_TRACE(hex ? "hexadecimal" : "decimal");
    Supplied supplied({"ca.pem"}, {"subca.pem"}, {"crl_root.der", "crl_subca.der"}, {});
    Signing s(pem, V("xsigner.key.pem"));
    supplied.Attach(s.xades);
    // The option is a bit number, so it is shifted into a mask.
    if (hex) s.xades.SetXAdESOptions(1u << xoUseHexSerialNumber);
    s.xades.Generate(XAdES_C);
    const std::string named = "(serial number " + (hex ? hexSerial + " in hexadecimal" : decimalSerial + " in decimal") + ")";
    // The expected text holds a serial number worked out at run time and may stand inside a longer
    // message, so it is searched for in what(). If Sign returns, the failure is recorded at once;
    // an exception of another type leaves the test and fails it too.
    try {
      s.Sign();
      ADD_FAILURE() << "signed";
    } catch (const EElXMLAdESError& e) {
      EXPECT_NE(std::string(e.what()).find("the certificate CN=XAdES Revoked Signer, O=Selvaro Test, C=TR " + named),
                std::string::npos)
          << e.what();
    }
  }
}

// A time-stamp client is set and records the digests it is asked to stamp. Its empty list after
// the refusal shows that the chain was judged before any token was requested.
TEST(XAdESValidationSigner, IncompleteDataIsRefusedBeforeAnyAuthorityIsAsked) {
  Supplied supplied({"ca.pem"}, {"subca.pem"}, {"crl_subca.der"}, {});  // no CRL of the CA
  SignedChain s(supplied);
  TestTSPClient client;
  s.xades.SetTSPClient(&client);
  s.xades.Generate(XAdES_X_L);
  ExpectXAdESError([&] { s.Sign(); }, SB_XADES_ERROR_VALIDATION_INCOMPLETE, "Collected validation information is not complete");
  EXPECT_TRUE(client.Digests.empty());
  EXPECT_TRUE(UnsignedChildren(s.doc).empty());

  // Told to go on, it writes what it found.
  SignedChain ignoring(supplied);
  ignoring.xades.SetTSPClient(&client);
  // With errors ignored the same gap no longer stops the signing. The chain itself is whole, so
  // three certificates are written, while the revocation references hold just the sub CA's list,
  // since nothing speaks for the sub CA.
  ignoring.xades.SetIgnoreChainValidationErrors(true);
  ignoring.xades.Generate(XAdES_X_L);
  ignoring.Sign();
  TElXMLUnsignedSignatureProperties* usp =
      ignoring.xades.GetQualifyingProperties()->GetUnsignedProperties()->GetUnsignedSignatureProperties();
  EXPECT_EQ(usp->GetCompleteRevocationRefs()->GetCRLRefs().Count(), 1);
  EXPECT_EQ(usp->GetCertificateValues()->GetEncapsulatedX509Certificates().Count(), 3);
  TempDir dir;
  // The core signature does not cover the unsigned properties, so it verifies although the
  // validation data is incomplete.
  Shell(XmlsecVerifies(ignoring.Save(dir)));
}

// A 1.4.1 signature of form A with the test authority: the time-stamp validation data holds
// what validates the authority's certificate; every token stamps what its property covers.
TEST(XAdESValidationSigner, FormAOf141WithTimeStampValidationData) {
  Supplied supplied({"ca.pem"}, {"subca.pem"}, {"crl_root.der", "crl_subca.der"}, {});
  SignedChain s(supplied);
  TestTSPClient client;
  s.xades.SetXAdESVersion(XAdES_v1_4_1);
  s.xades.SetTSPClient(&client);
  s.xades.Generate(XAdES_A);
  s.Sign();
  // One digest for each token: SignatureTimeStamp, SigAndRefsTimeStamp, RefsOnlyTimeStamp and
  // ArchiveTimeStamp. TimeStampValidationData holds plain data and needs no request.
  EXPECT_EQ(client.Digests.size(), 4u);
  // The order matters, since a token can cover only what exists when it is made: the two reference
  // stamps follow the references, and the archive stamp comes last, after the values it protects.
  EXPECT_EQ(UnsignedChildren(s.doc),
            (std::vector<UString>{u"SignatureTimeStamp", u"TimeStampValidationData", u"CompleteCertificateRefs",
                                  u"CompleteRevocationRefs", u"SigAndRefsTimeStamp", u"RefsOnlyTimeStamp",
                                  u"CertificateValues", u"RevocationValues", u"ArchiveTimeStamp"}));
  TempDir dir;
  const std::string file = s.Save(dir);
  Shell(XmlsecVerifies(file));
  EXPECT_EQ(Shell("'" + kFixtures + "timestamp_oracle.py' verify '" + file + "'"),
            "SignatureTimeStamp\tok\nSigAndRefsTimeStamp\tok\nRefsOnlyTimeStamp\tok\nArchiveTimeStamp\tok\n");
  // The validation data is in the 1.4.1 namespace, its values in the 1.3.2 one (xmllint's view).
  EXPECT_EQ(Shell("xmllint --xpath 'count(//*[local-name()=\"TimeStampValidationData\" and "
                  "namespace-uri()=\"http://uri.etsi.org/01903/v1.4.1#\"]/*[namespace-uri()="
                  "\"http://uri.etsi.org/01903/v1.3.2#\"])' '" + file + "'"),
            "2\n");

  Loaded l(file);
  EXPECT_EQ(l.xades.GetXAdESForm(), XAdES_A);
  EXPECT_EQ(l.xades.GetXAdESVersion(), XAdES_v1_4_1);
  ASSERT_NE(l.xades.GetTimeStampValidationDataList(), nullptr);
  ASSERT_EQ(l.xades.GetTimeStampValidationDataList()->Count(), 1);
  TElXMLTimeStampValidationData& data = *l.xades.GetTimeStampValidationDataList()->GetItem(0);
  TElXMLEncapsulatedX509Certificates& certificates = data.GetCertificateValues()->GetEncapsulatedX509Certificates();
  ASSERT_EQ(certificates.Count(), 2);  // the authority's certificate and the CA
  EXPECT_TRUE(certificates.GetCertificate(0)->SameCertificate(*Certificate("tsa.pem")));
  // The authority's certificate is issued by the root directly, so the root's list is enough. The
  // sub CA's list was supplied too but must not appear here.
  ASSERT_EQ(data.GetRevocationValues()->GetCRLValues().Count(), 1);
  EXPECT_EQ(data.GetRevocationValues()->GetCRLValues().GetCRL(0)->SaveToBuffer(), ReadFileBytes(V("crl_root.der")));
}

// Counter-signers queued on the signer sign the new signature before its time-stamp, whatever
// the form.
TEST(XAdESValidationSigner, QueuedCounterSignersSignTheNewSignature) {
  // Signing and saving are separate calls here, unlike in the other tests, because two things have
  // to happen between them: the signature value gets its Id, and the counter-signer that refers to
  // that Id is queued.
  Signing main;
  TestTSPClient client;
  main.xades.SetTSPClient(&client);
  main.xades.Generate(XAdES_T);
  main.signer.UpdateReferencesDigest();
  main.signer.Sign();
  // The counter-signature's reference is to "#SV-main", so this Id has to be set before Save,
  // where the reference must find its element.
  main.signer.GetSignature().GetSignatureValue().SetID(u"SV-main");

  auto seal = LoadCertificate(kCountersign + "portal.pem");
  const ByteArray key = ReadFileBytes(kCountersign + "portal.key.pem");
  seal->LoadKeyFromBuffer(key.data(), static_cast<int32_t>(key.size()));
  // The key data, the certificate and the counter-signer are locals of the test and live past
  // Save, which is when the queued signer does its work. Ending their life earlier would leave it
  // with dangling pointers.
  TElXMLKeyInfoX509Data keyData;
  keyData.SetCertificate(seal.get());
  keyData.SetIncludeDataParams(XkidBit(xkidX509Certificate));
  TElXMLSigner counter;
  counter.SetCanonicalizationMethod(xcmCanon);
  counter.SetSignatureMethodType(xmtSig);
  counter.SetSignatureMethod(xsmRSA_SHA256);
  counter.SetKeyData(&keyData);
  TElXMLReference* ref = counter.GetReferences().GetReference(counter.GetReferences().Add());
  ref->SetURI(u"#SV-main");
  ref->SetRefType(u"http://uri.etsi.org/01903#CountersignedSignature");
  ref->SetDigestMethod(xdmSHA256);
  ref->GetTransformChain().AddEnvelopedSignatureTransform();
  main.xades.AddCounterSignature(counter);
  EXPECT_EQ(main.xades.GetCounterSignerCount(), 1);
  TElXMLDOMNode* node = main.doc.GetDocumentElement();
  main.signer.Save(node);
  // The counter-signature stands before the time-stamp: it was made first, although the client for
  // the token had been set long before it was queued.
  EXPECT_EQ(UnsignedChildren(main.doc), (std::vector<UString>{u"CounterSignature", u"SignatureTimeStamp"}));

  // The counter-signature gets an Id, which nothing signs, so that xmlsec1 can be pointed at it.
  TElXMLDOMElement* counterSignature =
      FindElementByName(FindElementByName(main.doc.GetDocumentElement(), u"CounterSignature", kNS132), u"Signature",
                        kXMLDSigNamespace);
  ASSERT_NE(counterSignature, nullptr);
  counterSignature->SetAttribute(u"Id", u"Counter-1");
  TempDir dir;
  const std::string file = main.Save(dir);
  // Each signature is picked by its Id and checked with its own certificate, the portal's for the
  // counter-signature and the seal's for the main one, so that success of one cannot stand in for
  // the other.
  Shell(XmlsecVerify(file, "Counter-1", kCountersign + "portal.pem"));
  Shell(XmlsecVerify(file, ToUTF8(main.signer.GetSignature().GetID()), kCountersign + "seal.pem"));
  EXPECT_EQ(Shell("'" + kFixtures + "timestamp_oracle.py' verify '" + file + "'"), "SignatureTimeStamp\tok\n");
  Loaded l(file);
  EXPECT_EQ(l.xades.GetXAdESForm(), XAdES_T);
  EXPECT_EQ(l.xades.GetQualifyingProperties()->GetUnsignedProperties()->GetUnsignedSignatureProperties()
                ->GetCounterSignatures().Count(),
            1);
}

// ---- the verifier ----

// A signature of the form made from the sub CA's chain, saved in dir.
std::string MadeWithChain(const TempDir& dir, TSBXAdESForm form, const std::string& name) {
  Supplied supplied({"ca.pem"}, {"subca.pem"}, {"crl_root.der"}, {"ocsp_subca.der"});
  SignedChain s(supplied);
  TestTSPClient client;
  s.xades.SetTSPClient(&client);
  s.xades.Generate(form);
  s.Sign();
  return s.Save(dir, name);
}

// The signing certificate is looked for among every certificate the signature holds, not only
// those of ds:KeyInfo.
TEST(XAdESValidationVerifier, SigningCertificateFoundInTheCertificateValues) {
  TempDir dir;
  // The false keeps Loaded from binding the verifier, so the document can be changed first. Bind
  // then reads the tree without the certificate in ds:KeyInfo.
  Loaded l(MadeWithChain(dir, XAdES_X_L, "xl.xml"), false);
  TElXMLDOMElement* keyCertificate = FindElementByName(l.doc.GetDocumentElement(), u"X509Certificate", kXMLDSigNamespace);
  ASSERT_NE(keyCertificate, nullptr);
  keyCertificate->GetParentNode()->RemoveChild(keyCertificate);
  l.Bind();
  ASSERT_EQ(l.xades.GetSigningCertificates()->GetCount(), 1);
  EXPECT_TRUE(l.xades.GetSigningCertificates()->GetCertificates(0)->SameCertificate(*Certificate("xsigner.pem")));
  // Finding the signing certificate must not load the cache as a side effect; that is left to an
  // explicit LoadPKICache.
  EXPECT_FALSE(l.xades.GetCacheLoaded());
}

TEST(XAdESValidationVerifier, ThePKICacheHoldsWhatTheSignatureHolds) {
  TempDir dir;
  Loaded l(MadeWithChain(dir, XAdES_X_L, "xl.xml"));
  ASSERT_EQ(l.xades.GetXAdESForm(), XAdES_X_L);
  l.xades.LoadPKICache();
  EXPECT_TRUE(l.xades.GetCacheLoaded());
  ASSERT_EQ(l.xades.GetCachedCRLs().size(), 1u);
  EXPECT_EQ(l.xades.GetCachedCRLs()[0]->SaveToBuffer(), ReadFileBytes(V("crl_root.der")));
  ASSERT_EQ(l.xades.GetCachedOCSPResponses().size(), 1u);
  EXPECT_EQ(l.xades.GetCachedOCSPResponses()[0]->SaveToBuffer(), ReadFileBytes(V("ocsp_subca.der")));
  // The signer is held twice, in ds:KeyInfo and in the certificate values, but counts once:
  // signer, sub CA, root and the authority from its token make 4.
  EXPECT_EQ(l.xades.GetCachedCertificates().GetCount(), 4);  // the chain and the authority's certificate
  ASSERT_NE(l.xades.GetCachedSignerCertificate(), nullptr);
  EXPECT_TRUE(l.xades.GetCachedSignerCertificate()->SameCertificate(*Certificate("xsigner.pem")));
  // What it holds validates it: nothing needs to be asked for.
  TElMemoryCertStorage trusted;
  // The root is in the cache already, but the caller still names it as trusted: presence in the
  // signature is kept apart from trust.
  trusted.Add(Certificate("ca.pem").get(), false);
  l.xades.SetTrustedCertificates(&trusted);
  l.xades.SetOfflineMode(true);
  EXPECT_EQ(l.xades.CollectValidationData({l.xades.GetSigningCertificates()->GetCertificates(0)}).Result, xvrComplete);
  // Clearing must empty the lists and also reset the flag, or the cache would pass for loaded
  // while it holds nothing.
  l.xades.ClearPKICache();
  EXPECT_FALSE(l.xades.GetCacheLoaded());
  EXPECT_TRUE(l.xades.GetCachedCRLs().empty());
  EXPECT_EQ(l.xades.GetCachedCertificates().GetCount(), 0);
}

// A signature of form C names its data: the retrieval events give it, and only what matches the
// reference is taken.
TEST(XAdESValidationVerifier, WhatTheReferencesNameIsRetrieved) {
  TempDir dir;
  const std::string file = MadeWithChain(dir, XAdES_C, "c.xml");
  auto wrongCRL = LoadDER<TElCertificateRevocationList>("crl_subca.der");
  auto rightCRL = LoadDER<TElCertificateRevocationList>("crl_root.der");
  auto response = LoadDER<TElOCSPResponse>("ocsp_subca.der");
  auto signer = Certificate("xsigner.pem"), subca = Certificate("subca.pem"), ca = Certificate("ca.pem");
  auto tsa = Certificate("tsa.pem");
  for (bool offline : {false, true}) {
    SCOPED_TRACE(offline);
    Loaded l(file);
    ASSERT_EQ(l.xades.GetXAdESForm(), XAdES_C);
    l.xades.SetOfflineMode(offline);
    int certificatesAsked = 0, crlsAsked = 0, responsesAsked = 0;
    // The first question gets the sub CA's list, which the reference does not name, and later ones
    // the right list. The counter lives across both loads below, so the first load must reject its
    // answer and the second can succeed.
    l.xades.OnRetrieveCRL = [&](TElXAdESProcessor&, TElXMLCRLRef&, TElCertificateRevocationList*& crl) {
      crl = ++crlsAsked == 1 ? wrongCRL.get() : rightCRL.get();
    };
    l.xades.OnRetrieveOCSPResponse = [&](TElXAdESProcessor&, TElXMLOCSPRef&, TElOCSPResponse*& r) {
      ++responsesAsked;
      r = response.get();
    };
    // The event hands over the base class of the reference elements. A 1.3.2 signature of form C
    // holds TElXMLCertID ones, and the cast to a reference throws for another type. Whatever does
    // not name the sub CA is answered with the root.
    l.xades.OnRetrieveCertificate = [&](TElXAdESProcessor&, TElXMLAdESElement& reference, TElX509Certificate*& c) {
      ++certificatesAsked;
      c = dynamic_cast<TElXMLCertID&>(reference).IsMatch(subca.get()) ? subca.get() : ca.get();
    };
    l.xades.LoadPKICache();
    // The signer (ds:KeyInfo) and the authority (its token) are at hand.
    EXPECT_TRUE(l.xades.GetCachedCertificates().IsPresent(*signer));
    EXPECT_TRUE(l.xades.GetCachedCertificates().IsPresent(*tsa));
    if (offline) {
      // Offline the retrieval events stay silent, and the cache holds just the two certificates
      // the file carries.
      EXPECT_EQ(certificatesAsked + crlsAsked + responsesAsked, 0);
      EXPECT_TRUE(l.xades.GetCachedCRLs().empty());
      EXPECT_EQ(l.xades.GetCachedCertificates().GetCount(), 2);
      continue;
    }
    // The references name the sub CA and the root, so two questions are put; the signer and the
    // authority are not asked for. With those two at hand the count below comes to 4.
    EXPECT_EQ(certificatesAsked, 2);
    EXPECT_EQ(responsesAsked, 1);
    EXPECT_EQ(crlsAsked, 1);
    EXPECT_TRUE(l.xades.GetCachedCRLs().empty());  // the first answer named another list
    EXPECT_EQ(l.xades.GetCachedOCSPResponses().size(), 1u);
    EXPECT_EQ(l.xades.GetCachedCertificates().GetCount(), 4);
    // The cache is still without the list, so loading again puts the question a second time, and
    // this answer matches.
    l.xades.LoadPKICache();
    ASSERT_EQ(l.xades.GetCachedCRLs().size(), 1u);
    EXPECT_EQ(l.xades.GetCachedCRLs()[0]->SaveToBuffer(), ReadFileBytes(V("crl_root.der")));
    TElMemoryCertStorage all;
    // Certificates that came through the events count as well as those in the file, so all four
    // must be present.
    l.xades.ExtractAllCertificates(all);
    for (auto* c : {signer.get(), subca.get(), ca.get(), tsa.get()}) EXPECT_TRUE(all.IsPresent(*c));
  }
}

// A loaded signature of form T gets its references, then its values; a form that has them
// refuses them again.
TEST(XAdESValidationVerifier, ALoadedSignatureGetsItsValidationData) {
  TempDir dir;
  Loaded l(MadeWithChain(dir, XAdES_T, "t.xml"));
  ASSERT_EQ(l.xades.GetXAdESForm(), XAdES_T);
  // The signature was made with an OCSP response, but form T stores no validation data of the
  // signer. The verifier therefore collects anew, from two lists this time.
  Supplied supplied({"ca.pem"}, {"subca.pem"}, {"crl_root.der", "crl_subca.der"}, {});
  supplied.Attach(l.xades);
  // The two calls build on each other: the references lift the form from T to C, and the values
  // lift it from C to X-L. A repeat of either is refused by the form reached and not by the
  // supply, which is still complete.
  EXPECT_EQ(l.xades.AddValidationDataRefs(), xvrComplete);
  EXPECT_EQ(l.xades.GetXAdESForm(), XAdES_C);
  ExpectXAdESError([&] { l.xades.AddValidationDataRefs(); }, SB_XADES_ERROR_LOWER_FORM);
  EXPECT_EQ(l.xades.AddValidationDataValues(), xvrComplete);
  EXPECT_EQ(l.xades.GetXAdESForm(), XAdES_X_L);
  ExpectXAdESError([&] { l.xades.AddValidationDataValues(); }, SB_XADES_ERROR_LOWER_FORM);
  EXPECT_EQ(UnsignedChildren(l.doc), (std::vector<UString>{u"SignatureTimeStamp", u"CompleteCertificateRefs",
                                                           u"CompleteRevocationRefs", u"CertificateValues",
                                                           u"RevocationValues"}));
  const std::string file = dir.File("xl.xml");
  l.doc.SetWriteBOM(false);
  l.doc.SaveToFile(file);
  Shell(XmlsecVerifies(file));
  Loaded again(file);
  EXPECT_EQ(again.xades.GetXAdESForm(), XAdES_X_L);
  EXPECT_EQ(again.xades.GetQualifyingProperties()->GetUnsignedProperties()->GetUnsignedSignatureProperties()
                ->GetRevocationValues()->GetCRLValues().Count(),
            2);
}

// A loaded 1.4.1 signature of form T gets the validation data of its time-stamp's authority,
// naming the time-stamp it serves; a 1.2.2 one cannot hold it.
TEST(XAdESValidationVerifier, ALoadedTimeStampGetsItsValidationData) {
  TempDir dir;
  std::string file;
  {
    // Nothing is trusted or supplied, yet form T can be signed, since it needs no validation data
    // for the signer. The data for the time-stamp is added even so, with whatever was found.
    Supplied none({}, {}, {}, {});
    SignedChain s(none);
    TestTSPClient client;
    s.xades.SetXAdESVersion(XAdES_v1_4_1);
    s.xades.SetTSPClient(&client);
    s.xades.Generate(XAdES_T);
    s.Sign();
    // The signer added what it found (nothing validates the authority here): taken away again.
    EXPECT_EQ(UnsignedChildren(s.doc), (std::vector<UString>{u"SignatureTimeStamp", u"TimeStampValidationData"}));
    TElXMLDOMElement* data =
        FindElementByName(s.doc.GetDocumentElement(), u"TimeStampValidationData", u"http://uri.etsi.org/01903/v1.4.1#");
    ASSERT_NE(data, nullptr);
    data->GetParentNode()->RemoveChild(data);
    // The new validation data has to name its time-stamp by a URI, so the time-stamp needs an Id.
    // It can be set after signing because the core signature does not cover unsigned properties.
    FindElementByName(s.doc.GetDocumentElement(), u"SignatureTimeStamp", kNS132)->SetAttribute(u"Id", u"TS-1");
    file = s.Save(dir, "t141.xml");
  }
  Loaded l(file);
  ASSERT_EQ(l.xades.GetXAdESForm(), XAdES_T);
  // The authority's certificate sits directly under the root, so the root and its list complete
  // the chain and no sub CA is needed.
  Supplied supplied({"ca.pem"}, {}, {"crl_root.der"}, {});
  supplied.Attach(l.xades);
  EXPECT_EQ(l.xades.AddTimestampValidationData(), xvrComplete);
  EXPECT_EQ(UnsignedChildren(l.doc), (std::vector<UString>{u"SignatureTimeStamp", u"TimeStampValidationData"}));
  // The verifier reloaded: the list is the document's.
  ASSERT_NE(l.xades.GetTimeStampValidationDataList(), nullptr);
  ASSERT_EQ(l.xades.GetTimeStampValidationDataList()->Count(), 1);
  TElXMLTimeStampValidationData& data = *l.xades.GetTimeStampValidationDataList()->GetItem(0);
  // The fragment is the Id given to the time-stamp above, which ties the data to that token and no
  // other.
  EXPECT_EQ(data.GetURI(), u"#TS-1");
  TElXMLEncapsulatedX509Certificates& certificates = data.GetCertificateValues()->GetEncapsulatedX509Certificates();
  ASSERT_EQ(certificates.Count(), 2);
  EXPECT_TRUE(certificates.GetCertificate(0)->SameCertificate(*Certificate("tsa.pem")));
  EXPECT_TRUE(certificates.GetCertificate(1)->SameCertificate(*Certificate("ca.pem")));
  ASSERT_EQ(data.GetRevocationValues()->GetCRLValues().Count(), 1);
  const std::string saved = dir.File("t141-data.xml");
  l.doc.SetWriteBOM(false);
  l.doc.SaveToFile(saved);
  Shell(XmlsecVerifies(saved));
  EXPECT_EQ(Shell("'" + kFixtures + "timestamp_oracle.py' verify '" + saved + "'"), "SignatureTimeStamp\tok\n");

  // This signature has no time-stamp at all, yet the error is about the version: the version is
  // judged before a time-stamp is looked for.
  Signing older;
  older.xades.SetXAdESVersion(XAdES_v1_2_2);
  older.xades.Generate();
  older.Sign();
  ExpectXAdESError([&] { older.xades.AddTimestampValidationData(); }, SB_XADES_ERROR_PROPERTY_NOT_IN_122,
                   "Property not supported in specified XAdES version.");
}

}  // namespace
}  // namespace selvaro
