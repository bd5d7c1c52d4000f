// The program's certificate choice: the store dialog and the token dialog, both over the wizard's
// UI seam, the token dialog asking for the PIN through the given prompt.
#pragma once

#include <memory>

#include "app/CertificateChoice.h"

class QWidget;

namespace selvaro {

class IPinPrompt;
class TWizardUI;

class TWizardCertificateChoice : public ICertificateChoice {
 public:
  TWizardCertificateChoice(TWizardUI& ui, IPinPrompt& pin) : FUI(ui), FPin(pin) {}
  // The window the dialogs are shown over; the wizard is made after its environment.
  void SetParent(QWidget* parent) { FParent = parent; }

  int ShowSelectCertificateForm(std::unique_ptr<TWizardCertificate>& cert) override;
  std::unique_ptr<TWizardTokenStorage> CreatePKCS11Storage() override;
  int ShowSelectPKCS11CertificateForm(TWizardTokenStorage& storage, std::unique_ptr<TWizardCertificate>& cert) override;

 private:
  TWizardUI& FUI;
  IPinPrompt& FPin;
  QWidget* FParent = nullptr;
};

}  // namespace selvaro
