// The token certificate dialog: the user names the PKCS#11 module, picks a slot, opens the token
// with the PIN and chooses a signing certificate whose key stays on the token. Also the PIN prompt
// and the wizard's token storage.
#pragma once

#include <QDialog>

#include <functional>
#include <memory>

#include "app/CertificateChoice.h"
#include "app/WizardUI.h"
#include "security/pkcs11/SBPKCS11CertStorage.h"

class QCloseEvent;
class QComboBox;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace selvaro {

class TWindowCalls;

// Asks for the PIN. True with the PIN in pin when the user confirmed.
class IPinPrompt {
 public:
  virtual ~IPinPrompt() = default;
  virtual bool RequestPassword(const UString& caption, const UString& prompt, UString& pin) = 0;
};

// The small modal PIN window.
class TQtPinPrompt : public IPinPrompt {
 public:
  explicit TQtPinPrompt(QWidget* parent = nullptr) : FParent(parent) {}
  bool RequestPassword(const UString& caption, const UString& prompt, UString& pin) override;

 private:
  QWidget* FParent;
};

// The token storage the wizard keeps for one choice; closing it logs out and gives back the module.
class TPKCS11WizardStorage : public TWizardTokenStorage {
 public:
  void Close() override { FStorage.Close(); }
  TElPKCS11CertStorage& Storage() { return FStorage; }

 private:
  TElPKCS11CertStorage FStorage;
};

// The module named by SELVARO_PKCS11_MODULE when that is an absolute path; else the national
// middleware's module where it is installed, else OpenSC's, as an absolute path (empty when
// neither is found).
std::string DefaultPKCS11ModulePath();
// "RSA", "DSA", "DH" for the certificate algorithm codes 0, 4, 6; "Unknown" otherwise.
UString GetAlgStr(int32_t algorithm);
// A private key on the token and the digital-signature key usage.
bool IsEligibleSealCertificate(const TElX509Certificate& cert);

class TfrmPKCS11CertSel : public QDialog {
  Q_OBJECT

 public:
  TfrmPKCS11CertSel(TElPKCS11CertStorage& storage, TWizardUI& ui, IPinPrompt& pin, QWidget* parent = nullptr);
  ~TfrmPKCS11CertSel() override;

  // Test hook for the module file dialog: returns the chosen path, empty when cancelled.
  std::function<QString()> ChooseModuleFile;

  // The handlers, also reached by the widgets.
  void FormShow();
  void edtCardLibExit();
  void BitBtn1Click();
  void FitCertificateColumns();
  void btnRefreshClick();
  void btnOpenClick();
  void SetupButtons();
  void done(int result) override;

  TElPKCS11SessionInfo* Session() const { return FSession; }
  // The copy of the certificate chosen with "Seç" (keeping its key binding), once; none before.
  std::unique_ptr<TElX509Certificate> TakeChosen();
  // A module call is in flight (run as the wizard runs its portal calls: the dialog keeps
  // answering while its input is dropped).
  bool CallRunning() const;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void OpenStorage();
  void CloseStorage();
  void OpenSession();
  void RefreshCertificates();
  void RowChanged();
  bool CopySelected();
  void ApplyModulePath(const QString& path);
  template <class F>
  void Guard(F&& f);

  TElPKCS11CertStorage& FStorage;
  TWizardUI& FUI;
  IPinPrompt& FPin;
  std::unique_ptr<TWindowCalls> FCalls;
  TElPKCS11SessionInfo* FSession = nullptr;
  std::unique_ptr<TElX509Certificate> FChosen;
  QComboBox* cbSlots;
  QLineEdit* edtCardLib;
  QPushButton* BitBtn1;
  QPushButton* btnRefresh;
  QPushButton* btnOpen;
  QTreeWidget* lvCerts;
  QPushButton* btnSelect;
  QPushButton* btnCancel;
};

// Runs the dialog over storage; on 1 cert is a copy of the chosen certificate that keeps its key
// binding (release it before the storage closes). Returns 1 when chosen, 2 otherwise.
int ShowSelectPKCS11CertificateForm(TElPKCS11CertStorage& storage, TWizardUI& ui, IPinPrompt& pin, QWidget* parent,
                                    std::unique_ptr<TElX509Certificate>& cert);
// The same over the wizard's storage, returning the wizard's certificate.
int ShowSelectPKCS11CertificateForm(TWizardTokenStorage& storage, TWizardUI& ui, IPinPrompt& pin, QWidget* parent,
                                    std::unique_ptr<TWizardCertificate>& cert);

// The token half of the wizard's certificate choice; the store dialog is the given one's (none:
// the store dialog chooses nothing).
class TPKCS11CertificateChoice : public ICertificateChoice {
 public:
  TPKCS11CertificateChoice(TWizardUI& ui, IPinPrompt& pin, QWidget* parent = nullptr,
                           ICertificateChoice* storeChoice = nullptr)
      : FUI(ui), FPin(pin), FParent(parent), FStoreChoice(storeChoice) {}
  int ShowSelectCertificateForm(std::unique_ptr<TWizardCertificate>& cert) override {
    return FStoreChoice ? FStoreChoice->ShowSelectCertificateForm(cert) : 2;
  }
  std::unique_ptr<TWizardTokenStorage> CreatePKCS11Storage() override {
    return std::make_unique<TPKCS11WizardStorage>();
  }
  int ShowSelectPKCS11CertificateForm(TWizardTokenStorage& storage, std::unique_ptr<TWizardCertificate>& cert) override {
    return selvaro::ShowSelectPKCS11CertificateForm(storage, FUI, FPin, FParent, cert);
  }

 private:
  TWizardUI& FUI;
  IPinPrompt& FPin;
  QWidget* FParent;
  ICertificateChoice* FStoreChoice;
};

}  // namespace selvaro
