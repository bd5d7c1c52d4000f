/*
 * Forwards the wizard's certificate choice to the two dialog functions, adding the UI, the parent
 * window and, for tokens, the PIN prompt; each dialog's int result goes back unchanged.
 */
#include "app/WizardCertificateChoice.h"

#include "app/FormSelectCertificate.h"
#include "app/FormSelectPKCS11Certificate.h"

namespace selvaro {

int TWizardCertificateChoice::ShowSelectCertificateForm(std::unique_ptr<TWizardCertificate>& cert) {
  // Qualified, because the member of the same name hides the free function.
  return selvaro::ShowSelectCertificateForm(FUI, FParent, cert);
}

std::unique_ptr<TWizardTokenStorage> TWizardCertificateChoice::CreatePKCS11Storage() {
  return std::make_unique<TPKCS11WizardStorage>();
}

int TWizardCertificateChoice::ShowSelectPKCS11CertificateForm(TWizardTokenStorage& storage,
                                                              std::unique_ptr<TWizardCertificate>& cert) {
  return selvaro::ShowSelectPKCS11CertificateForm(storage, FUI, FPin, FParent, cert);
}

}  // namespace selvaro
