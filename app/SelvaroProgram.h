// The program as main() starts it: what the process needs around the window (a private runtime
// folder, Qt's own Turkish texts) and the wizard wired to the real dialogs, the portal's client and
// the counter-signature builder.
#pragma once

#include <QTranslator>

#include <memory>
#include <string>

#include "app/FormSelectPKCS11Certificate.h"
#include "app/FormWizard.h"
#include "app/SignHelper.h"
#include "app/WizardCertificateChoice.h"
#include "app/WizardUI.h"

class QLocale;

namespace selvaro {

// Qt keeps its per-session files in $XDG_RUNTIME_DIR and warns on the terminal at every start when
// that is not set; then it is pointed at runtime/ in this user's private working folder (mode 0700).
// Call before the application object exists. Best effort: on failure the variable stays unset.
void EnsureRuntimeFolder() noexcept;

// Qt's own translation (the buttons of its message boxes, its file dialog) for a Turkish locale,
// installed into the application, which must exist; none for another locale or when the
// translation is not installed. The translation is in force while the returned object lives.
std::unique_ptr<QTranslator> InstallQtTranslation(const QLocale& locale);

// The wizard with everything it reaches, as main() shows it.
class TSelvaroProgram {
 public:
  // ui: the message boxes and questions; none means Qt's own, over the wizard. configFileName: the
  // configuration file; empty means beside the executable.
  explicit TSelvaroProgram(TWizardUI* ui = nullptr, std::string configFileName = std::string());
  TSelvaroProgram(const TSelvaroProgram&) = delete;
  TSelvaroProgram& operator=(const TSelvaroProgram&) = delete;

  TfrmWizard& Wizard() { return *FWizard; }

 private:
  TQtWizardUI FQtUI;
  TQtPinPrompt FPinPrompt;
  TWizardCertificateChoice FCertificateChoice;
  TCounterSignatureBuilder FCounterSigner;
  std::unique_ptr<TfrmWizard> FWizard;  // last: it uses everything above
};

}  // namespace selvaro
