// The main window: a wizard of login, service choice, certificate choice and signing pages.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "app/ServiceHelper.h"
#include "security/base/SBTypes.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QTreeWidget;
class QShowEvent;
class QKeyEvent;
class QCloseEvent;

namespace selvaro {

class TWizardUI;
class TWindowCalls;
class TWizardCertificate;
class TWizardTokenStorage;
class ICertificateChoice;
class ICounterSigner;

// What the wizard reaches outside its own window. UI is required; a missing certificate choice
// means no dialog can offer a certificate, a missing signer that no service can be signed.
struct TWizardEnvironment {
  TWizardUI* UI = nullptr;
  TUserAccountServiceFactory ServiceFactory;
  ICertificateChoice* CertificateChoice = nullptr;
  ICounterSigner* CounterSigner = nullptr;
  // The configuration file; empty means the executable's path with the extension ".ini".
  std::string ConfigFileName;
};

class TfrmWizard : public QWidget {
  Q_OBJECT

 public:
  enum TPage { pageLogin = 0, pageServices = 1, pageSigning = 2, pageFinal = 3, pageFinish = 4 };

  explicit TfrmWizard(TWizardEnvironment environment, QWidget* parent = nullptr);
  ~TfrmWizard() override;

  void SetButtonStates(bool busy);
  void ChangePage(int index);
  void InitLoginUrl();
  bool CheckServices();
  bool CheckCertSelected();
  void SignServiceProcess();

  void btnLoginClick();
  void btnNextClick();
  void btnPrevClick();
  void btnCancelClick();
  void btnCancelLoginClick();
  void btnSelCertClick();

  int ActivePage() const;
  const TWizardCertificate* Certificate() const { return Fx509Cert.get(); }
  const TServiceList& Services() const { return FServiceList; }

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  // A close request while a step runs asks first; confirmed, the program ends once the call in
  // flight has ended, so nothing the portal was sent is lost. Once the window is going, while the
  // card is given back, a request changes nothing.
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormShow();
  void BuildWindow();
  QWidget* BuildPage(const char* name, const QString& title, const QString& text, int headerHeight,
                     int textTop = 28);
  void BuildLoginPage();
  void BuildServicesPage();
  void BuildSigningPage();
  void BuildFinalPage();
  void BuildFinishPage();
  void FitResultColumn(int ruleWidth);
  // The window's calls (TWindowCalls): progress shown with input dropped, a blocking call run
  // while the window keeps answering, and the counted wait cursor.
  void ShowProgress();
  // onCard: the call works with the card (the close question says so).
  void RunCall(const std::function<void()>& call, bool onCard = false);
  void BeginWait();
  void EndWait();
  // The active page's status line: the final page's label, else the bottom bar's.
  QLabel* StatusLine() const;
  // The status line says that the program is ending, and keeps saying it.
  void ShowEnding();
  // Ends the program for real: the window closes whatever step runs and the event loop ends.
  void EndProgram();
  // The certificate copy goes first: its key belongs to the token storage's session.
  void ReleaseCertificate();
  // Gives back a choice the wizard no longer holds: the copy released first, then its storage
  // closed off the window's thread (a slow card takes its time), also once a close has been
  // confirmed, since the storage goes all the same.
  void GiveBack(std::unique_ptr<TWizardCertificate> cert, std::unique_ptr<TWizardTokenStorage> storage);
  // No step runs, or the program ends: the window may close without asking.
  bool MayClose() const;
  // What closing the main window comes to: the certificate copy released and the token storage
  // closed through the window's calls while the window shows that the program ends, then the
  // window closed. Nothing while the window is already going.
  void CloseWindow();
  // The same once FGivingBack has been set.
  void GiveBackCardAndClose();
  // Runs a handler at the slot boundary: an escaping error is shown in the error box.
  template <class F>
  void Guarded(F&& handler);

  TWizardEnvironment FEnv;
  TWizardUI& FUI;
  std::unique_ptr<TWindowCalls> FCalls;
  std::unique_ptr<TServiceHelper> FServiceHelper;
  std::unique_ptr<TWizardCertificate> Fx509Cert;
  std::unique_ptr<TWizardTokenStorage> FPKCS11Storage;
  TServiceList FServiceList;
  bool FShown = false;
  bool FBusy = false;
  bool FEnding = false;  // the program is ending: no step starts again
  bool FAskingClose = false;
  bool FCardWorks = false;   // the call in flight works with the card
  bool FGivingBack = false;  // the window is going: it closes once the card is given back

  QStackedWidget* pageControl = nullptr;
  QPushButton* btnPrev = nullptr;
  QPushButton* btnNext = nullptr;
  QPushButton* btnCancel = nullptr;
  QLineEdit* edtServiceURL = nullptr;
  QLineEdit* edtUserName = nullptr;
  QLineEdit* edtPassword = nullptr;
  QPushButton* btnLogin = nullptr;
  QPushButton* btnCancelLogin = nullptr;
  QListWidget* chkListServices = nullptr;
  QComboBox* comboCardLib = nullptr;
  QLineEdit* edtCertSerial = nullptr;
  QPushButton* btnSelCert = nullptr;
  QLabel* Label10 = nullptr;
  QLabel* lblStatus = nullptr;
  QTreeWidget* listSigningResult = nullptr;
};

}  // namespace selvaro
