// Trees built in memory, signed where they stand with every canonicalization (an HMAC over an
// enveloped reference to the whole document) and saved: xmlsec1 and our verifier both accept the
// saved file, since each canonical form is that of the document as saved. A tree the save
// refuses is not signed: signing raises the save's own error.
#include "XMLDSigTestUtil.h"
#include "security/crypto/SBHashFunction.h"
#include "security/xml/SBXMLCanonMethods.h"
#include "tests/support/BuiltTrees.h"

namespace selvaro::xmldsigtest {
namespace {

constexpr char kSecret[] = "the secret the built trees are signed with";

// The tree signed with method as both the reference's and SignedInfo's canonicalization, saved;
// signedIt tells whether the signing got through (a refusal may come from it or from the save).
std::string SignAndSave(const testsupport::BuiltTree& tree, TElXMLCanonicalizationMethod method,
                        TElXMLKeyInfoHMACData& key, bool& signedIt) {
  TElXMLDOMDocument doc;
  tree.build(doc);
  TElXMLSigner signer;
  signer.SetKeyData(&key);
  signer.SetSignatureMethodType(xmtMAC);
  signer.SetMACMethod(xmmHMAC_SHA256);
  signer.SetCanonicalizationMethod(method);
  TElXMLReference* ref = signer.GetReferences().GetReference(signer.GetReferences().Add());
  ref->SetURI(u"");
  ref->SetDigestMethod(xdmSHA256);
  ref->SetURINode(&doc);
  ref->GetTransformChain().AddEnvelopedSignatureTransform();
  ref->GetTransformChain().AddCanonicalizationTransform(method);
  signer.UpdateReferencesDigest();
  signer.Sign();
  signedIt = true;
  TElXMLDOMNode* node = doc.GetDocumentElement();
  signer.Save(node);
  doc.SetWriteBOM(false);
  ByteArray out;
  doc.SaveToBuffer(out);
  return Str(out);
}

TEST(XMLSignBuiltTrees, EveryCanonicalizationVerifiesWithXmlsecAndOurs) {
  TempDir dir;
  const std::string keyOption = "--hmackey " + ShellQuote(dir.Write("hmac.key", kSecret));
  TElXMLKeyInfoHMACData key;
  key.GetKey().SetKey(testsupport::BytesOf(kSecret));
  for (const testsupport::BuiltTree& tree : testsupport::BuiltTrees()) {
    for (const TElXMLCanonMethodInfo& row : XMLCanonMethods()) {
      if (!row.Canonical) continue;
      SCOPED_TRACE(std::string(tree.what) + ", method " + std::to_string(int(row.Method)));
      std::string text;
      bool signedIt = false;
      try {
        text = SignAndSave(tree, row.Method, key, signedIt);
      } catch (const EElXMLError& e) {
        // Signing canonicalizes the tree first: it is refused as the canonical forms refuse it.
        EXPECT_EQ(std::string(e.what()),
                  tree.refused ? testsupport::CanonicalFormRefusal(tree.refused) : "signed and saved");
        EXPECT_FALSE(signedIt) << "signed a tree the save refuses";
        continue;
      }
      SCOPED_TRACE(text);
      ASSERT_EQ(tree.refused, nullptr) << "signed and saved";
      EXPECT_EQ(XmlsecVerifyFile(dir.Write("signed.xml", text), "", "", keyOption), 0);
      auto back = LoadXML(text);
      TElXMLVerifier verifier;
      verifier.SetHMACKey(&key);
      verifier.Load(back->GetDocumentElement());
      EXPECT_TRUE(verifier.MACValueMatches());
      ASSERT_EQ(verifier.GetReferences().GetCount(), 1);
      TElXMLReference* ref = verifier.GetReferences().GetReference(0);
      const ByteArray stated = ref->GetDigestValue();
      ref->UpdateDigestValue();
      EXPECT_EQ(ref->GetDigestValue(), stated);
    }
  }
}

}  // namespace
}  // namespace selvaro::xmldsigtest
