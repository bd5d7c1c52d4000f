// Selvaro: the service activation wizard.
#include <QApplication>

#include "app/FormSelectPKCS11Certificate.h"
#include "app/FormWizard.h"
#include "app/ServiceHelper.h"
#include "app/SignHelper.h"
#include "app/WizardCertificateChoice.h"
#include "app/WizardUI.h"
#include "security/winstore/SBWin32CryptoProvider.h"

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
  // The PIN window opens over the token dialog, which is then the active window.
  selvaro::TQtPinPrompt pinPrompt;
  selvaro::TWizardCertificateChoice certificateChoice(ui, pinPrompt);
  environment.CertificateChoice = &certificateChoice;
  selvaro::TfrmWizard frmWizard(std::move(environment));
  ui.SetParent(&frmWizard);
  certificateChoice.SetParent(&frmWizard);
  frmWizard.show();
  return app.exec();
}
