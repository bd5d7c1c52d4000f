// Selvaro: the service activation wizard.
#include <QApplication>

#include "app/FormWizard.h"
#include "app/ServiceHelper.h"
#include "app/SignHelper.h"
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
  // The certificate dialogs are not part of this program yet: no certificate can be chosen.
  selvaro::TfrmWizard frmWizard(std::move(environment));
  ui.SetParent(&frmWizard);
  frmWizard.show();
  return app.exec();
}
