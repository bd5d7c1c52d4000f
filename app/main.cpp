// Selvaro: the service activation wizard.
#include <QApplication>

#include "app/FormSelectCertificate.h"
#include "app/FormSelectPKCS11Certificate.h"
#include "app/FormWizard.h"
#include "app/ServiceHelper.h"
#include "app/SignHelper.h"
#include "app/WizardUI.h"
#include "security/winstore/SBWin32CryptoProvider.h"

namespace {

// The store dialog as the store half of the wizard's certificate choice.
class TStoreCertificateChoice : public selvaro::ICertificateChoice {
 public:
  explicit TStoreCertificateChoice(selvaro::TWizardUI& ui) : FUI(ui) {}
  int ShowSelectCertificateForm(std::unique_ptr<selvaro::TWizardCertificate>& cert) override {
    return selvaro::ShowSelectCertificateForm(FUI, nullptr, cert);
  }
  std::unique_ptr<selvaro::TWizardTokenStorage> CreatePKCS11Storage() override { return nullptr; }
  int ShowSelectPKCS11CertificateForm(selvaro::TWizardTokenStorage&,
                                      std::unique_ptr<selvaro::TWizardCertificate>&) override {
    return 2;
  }

 private:
  selvaro::TWizardUI& FUI;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Selvaro"));
  // The store-key provider beside the built-in one, before anything asks the manager.
  selvaro::InstallWin32CryptoProvider();

  selvaro::TQtWizardUI ui;
  selvaro::TWizardEnvironment environment;
  environment.UI = &ui;
  environment.ServiceFactory = [](const selvaro::UString& url) { return selvaro::MakeUserAccountClient(url); };
  selvaro::TCounterSignatureBuilder counterSigner;
  environment.CounterSigner = &counterSigner;
  // The dialogs open without a parent window: the wizard is made after its environment.
  TStoreCertificateChoice storeChoice(ui);
  selvaro::TQtPinPrompt pinPrompt;
  selvaro::TPKCS11CertificateChoice certificateChoice(ui, pinPrompt, nullptr, &storeChoice);
  environment.CertificateChoice = &certificateChoice;
  selvaro::TfrmWizard frmWizard(std::move(environment));
  ui.SetParent(&frmWizard);
  frmWizard.show();
  return app.exec();
}
