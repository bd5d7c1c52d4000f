// How the wizard reaches the certificate dialogs and the counter-signature builder. The dialogs
// and the builder live in their own modules; the wizard only holds these interfaces.
#pragma once

#include <memory>
#include <string>

#include "security/base/SBTypes.h"
#include "security/pki/SBX509.h"

namespace selvaro {

// The signing certificate chosen by a dialog: a copy owned by the wizard and made with its
// private-key binding, so that the counter-signature builder signs with it. A token copy's key
// stays reachable only while the storage it came from stays open and logged in. Dialogs may
// derive from it to keep whatever else the key needs alive for as long as the copy lives.
class TWizardCertificate {
 public:
  // Takes the copy; raises std::invalid_argument for none.
  explicit TWizardCertificate(std::unique_ptr<TElX509Certificate> certificate);
  virtual ~TWizardCertificate();
  TWizardCertificate(const TWizardCertificate&) = delete;
  TWizardCertificate& operator=(const TWizardCertificate&) = delete;

  TElX509Certificate& Certificate() const { return *FCertificate; }
  // The subject's common name: the company title the portal checks.
  UString SubjectCommonName() const;
  // The subject's serial-number attribute: the tax or citizen number; empty when absent.
  UString SubjectSN() const;

 private:
  std::unique_ptr<TElX509Certificate> FCertificate;
};

// A token storage made for one certificate choice; the wizard keeps it open while it holds a
// certificate copy from it, because the copy's key lives in the storage's session.
class TWizardTokenStorage {
 public:
  virtual ~TWizardTokenStorage() = default;
  virtual void Close() = 0;
};

// The two certificate dialogs. Each returns 1 when a certificate was chosen and copied into
// Cert, anything else when the user chose nothing.
class ICertificateChoice {
 public:
  virtual ~ICertificateChoice() = default;
  // The certificates of the user's own store.
  virtual int ShowSelectCertificateForm(std::unique_ptr<TWizardCertificate>& cert) = 0;
  // A new, closed token storage for one token dialog.
  virtual std::unique_ptr<TWizardTokenStorage> CreatePKCS11Storage() = 0;
  // The token dialog over Storage, which the caller keeps and closes.
  virtual int ShowSelectPKCS11CertificateForm(TWizardTokenStorage& storage,
                                              std::unique_ptr<TWizardCertificate>& cert) = 0;
};

// Adds the company's counter-signature to the document in SourceFile and saves it to TargetFile
// (paths as UTF-8). Returns 1 when the signed document was saved, -1 otherwise; errors before the
// save leave as exceptions.
class ICounterSigner {
 public:
  virtual ~ICounterSigner() = default;
  virtual int AppendCounterSignature(const std::string& sourceFile, const std::string& targetFile,
                                     const TWizardCertificate& cert) = 0;
};

}  // namespace selvaro
