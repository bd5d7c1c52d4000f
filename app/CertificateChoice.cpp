/*
 * Takes ownership of a chosen certificate and reads its subject's fields afresh on each call.
 */
#include "app/CertificateChoice.h"

#include <stdexcept>

namespace selvaro {

TWizardCertificate::TWizardCertificate(std::unique_ptr<TElX509Certificate> certificate)
    : FCertificate(std::move(certificate)) {
  // Refusing null here lets the accessors dereference FCertificate without a check.
  if (!FCertificate) throw std::invalid_argument("TWizardCertificate: no certificate");
}

TWizardCertificate::~TWizardCertificate() = default;

UString TWizardCertificate::SubjectCommonName() const { return FCertificate->GetSubjectName().CommonName; }

UString TWizardCertificate::SubjectSN() const { return FCertificate->GetSubjectName().SN; }

}  // namespace selvaro
