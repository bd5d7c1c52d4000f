// The store certificate dialog: the certificates of the user's "MY" store, whether each has a
// private key and which key usages it allows, and a copy of the chosen financial-seal
// certificate (private key and digital-signature usage) that keeps its binding to the store key.
#pragma once

#include <QDialog>

#include <memory>

#include "app/CertificateChoice.h"

class QLabel;
class QPushButton;
class QTreeWidget;

namespace selvaro {

class TElWinCertStorage;
class TWizardUI;

class TfrmSelWinCert : public QDialog {
  Q_OBJECT

 public:
  // Opens "MY" and lists it; a store that cannot be opened raises EElCertStorageError.
  explicit TfrmSelWinCert(TWizardUI& ui, QWidget* parent = nullptr);
  ~TfrmSelWinCert() override;

  // The selected row's certificate (the storage's), or none.
  TElX509Certificate* SelectedCertificate() const { return FCertificate; }
  // Closing with result 1 asks first (FormCloseQuery); a refusal keeps the dialog open.
  void done(int result) override;

  QTreeWidget* lvCerificates = nullptr;
  QLabel* dlbPrivateKey = nullptr;
  QLabel* dlbUsage = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* btnCancel = nullptr;
  QPushButton* btnShowCert = nullptr;

 private:
  void UpdateCertificates();
  void UpdateCertInfo();
  void lvCerificatesChange();
  bool FormCloseQuery();

  TWizardUI& FUI;
  std::unique_ptr<TElWinCertStorage> WinCertStorage;
  TElX509Certificate* FCertificate = nullptr;
  int FLastSortedColumn = -1;
};

// A financial seal: a private key and the digital-signature key usage.
bool IsEligibleStoreCertificate(TElX509Certificate& certificate);
// The usage texts of the certificate's key-usage extension joined by ", "; empty without one.
UString StoreCertificateUsageText(const TElX509Certificate& certificate);

// Runs the dialog modally; on 1 cert receives a copy of the selected certificate with its
// private-key binding (none selected turns the result into 2). Returns the result.
int ShowSelectCertificateForm(TWizardUI& ui, QWidget* parent, std::unique_ptr<TWizardCertificate>& cert);

}  // namespace selvaro
