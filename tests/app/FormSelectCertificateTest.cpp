// The store certificate dialog over a store made by the store script (two signing certificates,
// one with its key in a CSP and one in a key storage provider, and the CA without a key).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QTest>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include "app/FormSelectCertificate.h"
#include "platform/wincrypt/SelvaroWinCrypt.h"
#include "security/base/SBConstants.h"
#include "security/crypto/SBPKCrypto.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/winstore/SBWin32CryptoProvider.h"
#include "tests/app/AppDoubles.h"
#include "tests/crypto/ProviderTestSupport.h"

namespace selvaro::testing {
namespace {

class StoreDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApplication();
    FStore = (FDir.Path() / "store").string();
    ASSERT_EQ(ShellStatus(std::string(SELVARO_FIXTURES_DIR) + "/wincrypt/make-store.sh " + FStore + " " SELVARO_CERTSTORE), 0);
    setenv("SELVARO_WINCRYPT_HOME", FStore.c_str(), 1);
    // The store provider's own CSP contexts live as long as the process: made before the count.
    Win32CryptoProvider();
    FLive = SelvaroWinCryptLiveHandles();
    std::string der = (FDir.Path() / "ca.der").string();
    ASSERT_EQ(ShellStatus("openssl x509 -in " + FStore + "/ca.pem -outform DER -out " + der), 0);
    ByteArray ca = ReadFileBytes(der);
    HCERTSTORE my = CertOpenSystemStoreW(0, u"MY");
    ASSERT_TRUE(CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING, ca.data(), static_cast<DWORD>(ca.size()),
                                                 CERT_STORE_ADD_NEW, nullptr));
    CertCloseStore(my, 0);
  }
  void TearDown() override {
    EXPECT_EQ(SelvaroWinCryptLiveHandles(), FLive) << "a handle was left open";
    unsetenv("SELVARO_WINCRYPT_HOME");
  }

  static QTreeWidgetItem* Row(TfrmSelWinCert& dialog, const QString& issuedTo) {
    for (int i = 0; i < dialog.lvCerificates->topLevelItemCount(); ++i)
      if (dialog.lvCerificates->topLevelItem(i)->text(1) == issuedTo) return dialog.lvCerificates->topLevelItem(i);
    return nullptr;
  }

  std::string SerialText(const std::string& pem) {
    std::string out = ShellOutput("openssl x509 -in " + pem + " -noout -serial");
    std::string hex = out.substr(out.find('=') + 1);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    if (hex.size() % 2 == 1) hex.insert(hex.begin(), '0');
    std::string spaced;
    for (size_t i = 0; i < hex.size(); i += 2) {
      if (i) spaced += ' ';
      spaced += hex.substr(i, 2);
    }
    return spaced;
  }

  TempDir FDir;
  std::string FStore;
  DWORD FLive = 0;
};

TEST_F(StoreDialog, ListsTheStoreWithItsTexts) {
  TRecordingUI ui;
  TfrmSelWinCert dialog(ui);
  EXPECT_EQ(dialog.windowTitle(), "Select Certificate");
  ASSERT_EQ(dialog.lvCerificates->topLevelItemCount(), 3);
  QStringList headers;
  for (int i = 0; i < 6; ++i) headers << dialog.lvCerificates->headerItem()->text(i);
  EXPECT_EQ(headers.join("|"), "Certificate id|Issued To|Issued By|Valid From|Valid To|Private Key");
  QTreeWidgetItem* csp = Row(dialog, "Signer CSP");
  QTreeWidgetItem* ksp = Row(dialog, "Signer KSP");
  QTreeWidgetItem* ca = Row(dialog, "Selvaro Test CA");
  ASSERT_TRUE(csp && ksp && ca);
  EXPECT_EQ(csp->text(0).toStdString(), SerialText(FStore + "/csp.cert.pem"));
  EXPECT_EQ(csp->text(2), "Selvaro Test CA");
  EXPECT_EQ(csp->text(5), "Evet");
  EXPECT_EQ(ksp->text(5), "Evet");
  EXPECT_EQ(ca->text(5), QStringLiteral("Hayır"));
  for (int i = 1; i < 3; ++i)
    EXPECT_LE(dialog.lvCerificates->topLevelItem(i - 1)->text(0), dialog.lvCerificates->topLevelItem(i)->text(0));

  EXPECT_EQ(dialog.dlbPrivateKey->text(), "None");
  EXPECT_EQ(dialog.dlbUsage->text(), "None");
  dialog.lvCerificates->setCurrentItem(csp);
  EXPECT_EQ(dialog.dlbPrivateKey->text(), "Var");
  EXPECT_EQ(dialog.dlbUsage->text(), "Digital Signitare, Non-repudiation");
  dialog.lvCerificates->clearSelection();
  EXPECT_EQ(dialog.dlbPrivateKey->text(), "None");
  EXPECT_EQ(dialog.dlbUsage->text(), "None");
  dialog.lvCerificates->setCurrentItem(ca);
  EXPECT_EQ(dialog.dlbPrivateKey->text(), "None");
  EXPECT_EQ(dialog.dlbUsage->text(), "");
}

// Every column is as wide as its texts in the list's font, the form's widths being the least, the
// window grows to show them, and each cell keeps its text as a tooltip. The picture is kept for a
// person to look at.
TEST_F(StoreDialog, EveryTextIsWhole) {
  TRecordingUI ui;
  TfrmSelWinCert dialog(ui);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  QTreeWidget* list = dialog.lvCerificates;
  ASSERT_EQ(list->topLevelItemCount(), 3);
  list->setCurrentItem(Row(dialog, "Signer CSP"));
  ExpectWholeTexts(list, {125, 180, 99, 68, 64, 26});
  for (int column = 0; column < 6; ++column)
    EXPECT_EQ(list->header()->sectionResizeMode(column), QHeaderView::Interactive);
  EXPECT_TRUE(dialog.dlbUsage->wordWrap());
  EXPECT_NE(SaveScreenshot(dialog, "store-dialog.png"), "");
}

TEST_F(StoreDialog, OnlyAFinancialSealClosesTheDialog) {
  TRecordingUI ui;
  TfrmSelWinCert dialog(ui);
  dialog.show();
  dialog.btnOK->click();
  ASSERT_EQ(ui.Boxes.size(), 1u);
  EXPECT_EQ(ui.Boxes[0].Text, u"Lütfen sertifika seçin!");
  EXPECT_TRUE(dialog.isVisible());
  dialog.lvCerificates->setCurrentItem(Row(dialog, "Selvaro Test CA"));
  dialog.btnOK->click();
  ASSERT_EQ(ui.Boxes.size(), 2u);
  EXPECT_EQ(ui.Boxes[1].Text, u"Lütfen mali mühür digital imza sertifikasını seçin!");
  EXPECT_TRUE(dialog.isVisible());
  dialog.lvCerificates->setCurrentItem(Row(dialog, "Signer KSP"));
  dialog.btnOK->click();
  EXPECT_EQ(ui.Boxes.size(), 2u);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), 1);
}

// A certificate whose key container was removed cannot sign: the list says "Hayır" and the
// dialog refuses it as it refuses the CA; the key storage certificate is still offered.
TEST_F(StoreDialog, ACertificateWhoseKeyIsGoneIsNotOffered) {
  std::error_code ec;
  ASSERT_GT(std::filesystem::remove_all(std::filesystem::path(FStore) / "keys" / "csp", ec), 0u);
  TRecordingUI ui;
  TfrmSelWinCert dialog(ui);
  dialog.show();
  QTreeWidgetItem* csp = Row(dialog, "Signer CSP");
  ASSERT_NE(csp, nullptr);
  EXPECT_EQ(csp->text(5), QStringLiteral("Hayır"));
  EXPECT_EQ(Row(dialog, "Signer KSP")->text(5), "Evet");
  dialog.lvCerificates->setCurrentItem(csp);
  EXPECT_EQ(dialog.dlbPrivateKey->text(), "None");
  dialog.btnOK->click();
  ASSERT_EQ(ui.Boxes.size(), 1u);
  EXPECT_EQ(ui.Boxes[0].Text, u"Lütfen mali mühür digital imza sertifikasını seçin!");
  EXPECT_TRUE(dialog.isVisible());
}

// The chosen certificate's copy signs a SHA-256 digest that openssl verifies with the
// certificate, once through the CSP key and once through the key storage key, after the dialog
// and its storage are gone.
TEST_F(StoreDialog, TheChosenCopySignsThroughItsStoreKey) {
  std::string message = FDir.Write("msg.txt", BytesOf("SignedInfo"));
  std::string digestFile = (FDir.Path() / "d.bin").string();
  ASSERT_EQ(ShellStatus("openssl dgst -sha256 -binary -out " + digestFile + " " + message), 0);
  ByteArray digest = ReadFileBytes(digestFile);
  for (const char* kind : {"csp", "ksp"}) {
    SCOPED_TRACE(kind);
    const QString cn = std::string(kind) == "csp" ? "Signer CSP" : "Signer KSP";
    TRecordingUI ui;
    std::unique_ptr<TWizardCertificate> cert;
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<TfrmSelWinCert*>(QApplication::activeModalWidget());
      if (dialog == nullptr) return;
      dialog->lvCerificates->setCurrentItem(Row(*dialog, cn));
      dialog->btnOK->click();
    });
    ASSERT_EQ(ShowSelectCertificateForm(ui, nullptr, cert), 1);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(QString::fromStdU16String(cert->SubjectCommonName()), cn);

    TElRSAPublicKeyCrypto crypto{0, nullptr, nullptr};
    crypto.SetKeyMaterial(cert->Certificate().GetKeyMaterial());
    crypto.SetInputIsHash(true);
    crypto.SetHashAlgorithm(GetHashAlgorithmByOID(SB_OID_SHA256));
    int32_t size = 0;
    crypto.SignDetached(digest.data(), 32, nullptr, size);
    ByteArray sig(static_cast<size_t>(size));
    crypto.SignDetached(digest.data(), 32, sig.data(), size);
    sig.resize(static_cast<size_t>(size));
    std::string pub = (FDir.Path() / (std::string(kind) + ".pub")).string();
    ASSERT_EQ(ShellStatus("openssl x509 -in " + FStore + "/" + kind + ".cert.pem -pubkey -noout -out " + pub), 0);
    std::string sigFile = FDir.Write(std::string(kind) + ".sig", sig);
    EXPECT_EQ(ShellStatus("openssl dgst -sha256 -verify " + pub + " -signature " + sigFile + " " + message), 0);
  }
  // Cancelling leaves no certificate.
  TRecordingUI ui;
  std::unique_ptr<TWizardCertificate> none;
  QTimer::singleShot(0, [] {
    if (auto* dialog = qobject_cast<TfrmSelWinCert*>(QApplication::activeModalWidget())) dialog->btnCancel->click();
  });
  EXPECT_EQ(ShowSelectCertificateForm(ui, nullptr, none), 2);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace selvaro::testing
