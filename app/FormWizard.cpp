#include "app/FormWizard.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFont>
#include <QFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QStackedWidget>
#include <QTreeWidget>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>

#include "app/CertificateChoice.h"
#include "app/WindowCalls.h"
#include "app/WizardPictures.h"
#include "app/WizardUI.h"
#include "app/WizardWidgets.h"
#include "platform/ini/SelvaroIni.h"

namespace selvaro {

namespace {

constexpr int kClientWidth = 513;
constexpr int kClientHeight = 369;
constexpr int kBottomBarHeight = 39;

QString Q(const UString& s) { return QString::fromStdU16String(s); }
UString U(const QString& s) { return s.toStdU16String(); }

// Runs its action when the scope ends, on every path.
template <class F>
class TFinally {
 public:
  explicit TFinally(F action) : FAction(std::move(action)) {}
  ~TFinally() { FAction(); }
  TFinally(const TFinally&) = delete;
  TFinally& operator=(const TFinally&) = delete;

 private:
  F FAction;
};

QFont Font(const char* family, int points, bool bold = false) {
  QFont font{QString::fromLatin1(family)};
  font.setPointSize(points);
  font.setBold(bold);
  return font;
}

constexpr char16_t kCloseWhileBusyQuestion[] =
    u"Sunucuyla bir işlem sürüyor. Program, bu işlem bittiğinde kapanacak. Kapatılsın mı?";
// The same while the card works: its storage closes, or it signs.
constexpr char16_t kCloseWhileCardWorksQuestion[] =
    u"Kartla bir işlem sürüyor. Program, bu işlem bittiğinde kapanacak. Kapatılsın mı?";
// The status line once the user has confirmed closing during a step, until the window goes.
constexpr char16_t kEndingStatus[] = u"Program kapanıyor... Lütfen bekleyin.";

std::string DefaultConfigFileName() {
  std::filesystem::path path = QCoreApplication::applicationFilePath().toStdString();
  path.replace_extension(".ini");
  return path.string();
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption, const QRect& geometry) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setGeometry(geometry);
  return button;
}

QLabel* MakeLabel(QWidget* parent, const QString& text, const QRect& geometry) {
  auto* label = new QLabel(text, parent);
  label->setGeometry(geometry);
  return label;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, const QRect& geometry) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromLatin1(name));
  edit->setGeometry(geometry);
  return edit;
}

}  // namespace

TfrmWizard::TfrmWizard(TWizardEnvironment environment, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      FEnv(std::move(environment)),
      FUI(*FEnv.UI),
      FCalls(std::make_unique<TWindowCalls>(*this, FUI)) {
  if (FEnv.ConfigFileName.empty()) FEnv.ConfigFileName = DefaultConfigFileName();
  BuildWindow();
}

TfrmWizard::~TfrmWizard() {
  FServiceHelper.reset();
  try {
    ReleaseCertificate();
  } catch (...) {
    // Closing the token at exit is best effort: the process is ending and nothing can be shown.
  }
}

void TfrmWizard::BuildWindow() {
  setObjectName(QStringLiteral("frmWizard"));
  setWindowTitle(QStringLiteral("Quenta Hizmet Selvaro "));
  setFixedSize(kClientWidth, kClientHeight);
  setFont(Font("Tahoma", 8));

  pageControl = new QStackedWidget(this);
  pageControl->setObjectName(QStringLiteral("pageControl"));
  pageControl->setGeometry(0, 0, kClientWidth, kClientHeight - kBottomBarHeight);
  BuildLoginPage();
  BuildServicesPage();
  BuildSigningPage();
  BuildFinalPage();
  BuildFinishPage();

  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("pnlBottom"));
  bar->setGeometry(0, kClientHeight - kBottomBarHeight, kClientWidth, kBottomBarHeight);
  auto* bevel = new QFrame(bar);
  bevel->setFrameShape(QFrame::HLine);
  bevel->setFrameShadow(QFrame::Sunken);
  bevel->setGeometry(0, 0, kClientWidth, 2);
  const int top = (kBottomBarHeight - 28) / 2 + 1;
  btnPrev = MakeButton(bar, "btnPrev", QStringLiteral("<< Önceki"), QRect(8, top, 100, 28));
  btnNext = MakeButton(bar, "btnNext", QStringLiteral("Sonraki >>"), QRect(112, top, 100, 28));
  btnCancel = MakeButton(bar, "btnCancel", QStringLiteral("Vazgeç"), QRect(kClientWidth - 108, top, 100, 28));
  for (auto* button : {btnPrev, btnNext, btnCancel}) button->setFont(Font("Verdana", 8));
  // The status line of the pages that have none of their own; shown only while the program ends.
  lblStatus = MakeLabel(bar, QString(), QRect(8, top, kClientWidth - 108 - 16, 28));
  lblStatus->setObjectName(QStringLiteral("lblStatus"));
  lblStatus->setVisible(false);

  connect(btnPrev, &QPushButton::clicked, this, [this] { Guarded([this] { btnPrevClick(); }); });
  connect(btnNext, &QPushButton::clicked, this, [this] { Guarded([this] { btnNextClick(); }); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { Guarded([this] { btnCancelClick(); }); });
  connect(btnLogin, &QPushButton::clicked, this, [this] { Guarded([this] { btnLoginClick(); }); });
  connect(btnCancelLogin, &QPushButton::clicked, this, [this] { Guarded([this] { btnCancelLoginClick(); }); });
  connect(btnSelCert, &QPushButton::clicked, this, [this] { Guarded([this] { btnSelCertClick(); }); });

  if (const QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
}

QWidget* TfrmWizard::BuildPage(const char* name, const QString& title, const QString& text, int headerHeight,
                                int textTop) {
  auto* page = new QWidget(pageControl);
  page->setObjectName(QString::fromLatin1(name));
  auto* header = new QWidget(page);
  header->setGeometry(0, 0, kClientWidth, headerHeight);
  header->setAutoFillBackground(true);
  QPalette palette = header->palette();
  palette.setColor(QPalette::Window, Qt::white);
  header->setPalette(palette);
  auto* titleLabel = MakeLabel(header, title, QRect(12, 8, 360, 18));
  titleLabel->setFont(Font("Verdana", 10, true));
  auto* textLabel = MakeLabel(header, text, QRect(24, textTop, kClientWidth - 36, headerHeight - textTop - 2));
  textLabel->setWordWrap(true);
  textLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  auto* rule = new QFrame(page);
  rule->setFrameShape(QFrame::HLine);
  rule->setFrameShadow(QFrame::Sunken);
  rule->setGeometry(0, headerHeight, kClientWidth, 2);
  pageControl->addWidget(page);
  return page;
}

void TfrmWizard::BuildLoginPage() {
  const QString text = QStringLiteral(
                           "Lütfen e-posta adresinize gönderilen web servis kullanıcı bilgileri ile giriş "
                           "yapınız. Web servis şifresini unuttuysanız, Quenta entegratörlük portali sağ üst "
                           "kısımda yer alan firma ünvanınıza tıklayıp ") +
                       QStringLiteral("\"web servis şifremi unuttum\"") +
                       QStringLiteral(" işlemi ile şifrenizi yenileyebilirsiniz.");
  // The text starts below the picture at the header's top right.
  QWidget* page = BuildPage("pageLogin", QStringLiteral("Giriş"), text, 106, 44);
  auto* picture = new QLabel(page);
  picture->setObjectName(QStringLiteral("imgHeader"));
  picture->setGeometry(kClientWidth - 128 - 6, 4, 128, 37);
  picture->setPixmap(WizardHeaderPicture());

  MakeLabel(page, QStringLiteral("Bağlantı Adresi"), QRect(24, 124, 120, 16));
  edtServiceURL = MakeEdit(page, "edtServiceURL", QRect(150, 120, 330, 22));
  edtServiceURL->setEnabled(false);
  edtServiceURL->setText(Q(kPortalBaseURL));

  auto* group = new QGroupBox(QStringLiteral("Kullanıcı Bilgileri"), page);
  group->setObjectName(QStringLiteral("grpUser"));
  group->setGeometry(24, 152, 456, 92);
  QFont groupFont = group->font();
  groupFont.setBold(true);
  group->setFont(groupFont);
  QFont plain = groupFont;
  plain.setBold(false);
  auto* userLabel = MakeLabel(group, QStringLiteral("Web Servis Kullanıcısı"), QRect(12, 28, 150, 16));
  edtUserName = MakeEdit(group, "edtUserName", QRect(170, 24, 270, 22));
  edtUserName->setMaxLength(36);
  auto* passwordLabel = MakeLabel(group, QStringLiteral("Web Servis Şifresi"), QRect(12, 58, 150, 16));
  edtPassword = MakeEdit(group, "edtPassword", QRect(170, 54, 270, 22));
  ShowSecretAsStars(edtPassword);
  for (QWidget* w : std::initializer_list<QWidget*>{userLabel, edtUserName, passwordLabel, edtPassword})
    w->setFont(plain);

  btnLogin = MakeButton(page, "btnLogin", QStringLiteral("Giriş"), QRect(296, 256, 88, 26));
  btnCancelLogin = MakeButton(page, "btnCancelLogin", QStringLiteral("Vazgeç"), QRect(392, 256, 88, 26));
  btnLogin->setDefault(true);
  // Enter in either edit presses the default button, as on a dialog.
  for (QLineEdit* edit : {edtUserName, edtPassword})
    connect(edit, &QLineEdit::returnPressed, this, [this] { btnLogin->click(); });
}

void TfrmWizard::BuildServicesPage() {
  QWidget* page = BuildPage(
      "pageServices", QStringLiteral("Hizmet Seçimi"),
      QStringLiteral("Lütfen imzalamak istediğiniz hizmetleri seçip “Sonraki” butonuna basınız "), 64);
  auto* label = MakeLabel(page, QStringLiteral("Bekleyen hizmetler"), QRect(12, 74, 200, 16));
  label->setFont(Font("Tahoma", 8, true));
  chkListServices = new QListWidget(page);
  chkListServices->setObjectName(QStringLiteral("chkListServices"));
  chkListServices->setGeometry(12, 94, kClientWidth - 24, 330 - 94 - 8);
  chkListServices->setFont(Font("Verdana", 10));
}

void TfrmWizard::BuildSigningPage() {
  QWidget* page = BuildPage(
      "pageSigning", QStringLiteral("Sertifika Seçimi"),
      QStringLiteral("Mali mühür sertifikanıza erişim yöntemini belirleyin ve imza sertifikanızı seçin. "
                     "İmza işleminin tamamlanması için sonraki adıma devam edin"),
      64);
  auto* group = new QGroupBox(QStringLiteral("İmza"), page);
  group->setObjectName(QStringLiteral("grpSign"));
  group->setGeometry(24, 84, 456, 100);
  MakeLabel(group, QStringLiteral("İmza Kütüphanesi"), QRect(12, 30, 120, 16));
  comboCardLib = new QComboBox(group);
  comboCardLib->setObjectName(QStringLiteral("comboCardLib"));
  comboCardLib->setGeometry(140, 26, 200, 22);
  comboCardLib->addItems({QStringLiteral("Crytpo Api"), QStringLiteral("PKCS #11")});
  comboCardLib->setCurrentIndex(1);
  MakeLabel(group, QStringLiteral("İmza Sertifikası"), QRect(12, 64, 120, 16));
  edtCertSerial = MakeEdit(group, "edtCertSerial", QRect(140, 60, 270, 22));
  edtCertSerial->setReadOnly(true);
  btnSelCert = MakeButton(group, "btnSelCert", QStringLiteral("..."), QRect(414, 60, 26, 22));
}

void TfrmWizard::BuildFinalPage() {
  QWidget* page = BuildPage("pageFinal", QStringLiteral("İmzalama"), QString(), 40);
  Label10 = MakeLabel(page, QStringLiteral("İmzalanayor... Lütfen bekleyin."), QRect(12, 50, 480, 16));
  Label10->setObjectName(QStringLiteral("Label10"));
  listSigningResult = new QTreeWidget(page);
  listSigningResult->setObjectName(QStringLiteral("listSigningResult"));
  listSigningResult->setGeometry(12, 72, kClientWidth - 24, 330 - 72 - 8);
  listSigningResult->setColumnCount(1);
  listSigningResult->setHeaderLabels({QStringLiteral("Hizmet")});
  listSigningResult->setHeaderHidden(true);
  listSigningResult->setRootIsDecorated(false);
  listSigningResult->setSelectionBehavior(QAbstractItemView::SelectRows);
  listSigningResult->setEditTriggers(QAbstractItemView::NoEditTriggers);
  listSigningResult->setIconSize(QSize(16, 16));
  listSigningResult->header()->setStretchLastSection(false);
  ShowWholeRows(listSigningResult);
}

void TfrmWizard::BuildFinishPage() {
  QWidget* page = BuildPage("pageFinish", QStringLiteral("Bitti"), QString(), 40);
  MakeLabel(page, QStringLiteral("İmzalama işlemi tamamlandı"), QRect(12, 50, 480, 16));
}

template <class F>
void TfrmWizard::Guarded(F&& handler) {
  if (FEnding || FGivingBack) return;
  try {
    handler();
  } catch (const TWindowClosing&) {
    EndProgram();
  } catch (const std::exception& e) {
    if (!FCalls->CloseRequested()) FUI.ShowError(U(QString::fromUtf8(e.what())));
  } catch (...) {
    if (!FCalls->CloseRequested()) FUI.ShowError(u"Unknown error");
  }
  // A close confirmed while the step ran, outside a call: the step is over now.
  if (FCalls->CloseRequested()) EndProgram();
}

void TfrmWizard::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (FShown) return;
  FShown = true;
  Guarded([this] { FormShow(); });
}

void TfrmWizard::FormShow() {
  Fx509Cert.reset();
  FServiceHelper = std::make_unique<TServiceHelper>(FUI, FEnv.ServiceFactory, FEnv.CounterSigner);
  // A token certificate's counter-signature is made on the card.
  FServiceHelper->SetCallRunner([this](const std::function<void()>& call, TCallKind kind) {
    RunCall(call, kind == TCallKind::CounterSignature && FPKCS11Storage);
  });
  ChangePage(pageLogin);
  SetButtonStates(false);
  InitLoginUrl();
}

int TfrmWizard::ActivePage() const { return pageControl->currentIndex(); }

void TfrmWizard::SetButtonStates(bool busy) {
  FBusy = busy;
  const int page = ActivePage();
  btnPrev->setVisible(page != pageLogin && page != pageFinal);
  btnPrev->setEnabled(!busy && page != pageServices);
  btnNext->setVisible(page != pageLogin && page != pageFinal);
  btnNext->setEnabled(!busy && page != pageFinal);
  btnCancel->setVisible(page != pageLogin);
  btnCancel->setEnabled(!busy);
  if (page != pageFinal) btnCancel->setText(QStringLiteral("Kapat"));
}

void TfrmWizard::ChangePage(int index) {
  pageControl->setCurrentIndex(index);
  if (ActivePage() == pageFinal) SignServiceProcess();
}

void TfrmWizard::InitLoginUrl() {
  const TIniFile ini(FEnv.ConfigFileName);
  if (!ini.Loaded()) return;
  const std::string defaultURL = Q(kPortalBaseURL).toStdString();
  edtServiceURL->setText(QString::fromStdString(ini.ReadString("Settings", "ServiceURL", defaultURL)));
  // The edit's limit is for typing: a longer name from the file is shown and sent whole, not cut.
  const QString userName = QString::fromStdString(ini.ReadString("Settings", "userName", ""));
  if (userName.size() > edtUserName->maxLength()) edtUserName->setMaxLength(static_cast<int>(userName.size()));
  edtUserName->setText(userName);
  edtPassword->setText(QString::fromStdString(ini.ReadString("Settings", "password", "")));
}

void TfrmWizard::btnLoginClick() {
  const UString password = U(edtPassword->text());
  const UString userName = U(edtUserName->text());
  const UString url = U(edtServiceURL->text());
  // The login is a step like the others: its buttons are off and a close request asks first.
  FBusy = true;
  for (QPushButton* button : {btnLogin, btnCancelLogin}) button->setEnabled(false);
  const TFinally restore([this] {
    FBusy = false;
    for (QPushButton* button : {btnLogin, btnCancelLogin}) button->setEnabled(true);
  });
  TServiceList list;
  if (!FServiceHelper->GetServiceList(url, userName, password, list)) return;
  ShowProgress();  // a click made while the login ran must not land on the next page
  if (list.empty()) {
    FUI.ShowMessage(u"Hesaba ait imza bekleyen hizmet bulunmamaktadır");
    EndProgram();
    return;
  }
  FServiceList = std::move(list);
  chkListServices->clear();
  for (size_t i = 0; i < FServiceList.size(); ++i) {
    auto* row = new QListWidgetItem(QString::fromStdString(FServiceList[i].Description), chkListServices);
    row->setToolTip(row->text());  // a description wider than the list stays readable whole
    row->setData(Qt::UserRole, static_cast<qulonglong>(i));
    row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
    row->setCheckState(Qt::Checked);
  }
  btnNextClick();
}

void TfrmWizard::btnNextClick() {
  SetButtonStates(true);
  const TFinally restore([this] { SetButtonStates(false); });
  ShowProgress();  // the disabled buttons, while the step runs
  bool goOn = false;
  switch (ActivePage()) {
    case pageLogin: goOn = true; break;
    case pageServices: goOn = CheckServices(); break;
    case pageSigning: goOn = CheckCertSelected(); break;
    default: goOn = false; break;
  }
  if (goOn) ChangePage(ActivePage() + 1);
}

void TfrmWizard::btnPrevClick() {
  SetButtonStates(true);
  const TFinally restore([this] { SetButtonStates(false); });
  if (ActivePage() != pageLogin) ChangePage(ActivePage() - 1);
}

void TfrmWizard::btnCancelClick() { CloseWindow(); }

void TfrmWizard::btnCancelLoginClick() { CloseWindow(); }

bool TfrmWizard::CheckServices() {
  int ticked = 0;
  for (int i = 0; i < chkListServices->count(); ++i)
    if (chkListServices->item(i)->checkState() == Qt::Checked) ++ticked;
  if (ticked == 0) {
    FUI.ShowMessage(u"Lütfen imzalanacak hizmetleri seçin");
    return false;
  }
  return true;
}

void TfrmWizard::ReleaseCertificate() {
  Fx509Cert.reset();
  if (FPKCS11Storage) {
    const std::unique_ptr<TWizardTokenStorage> storage = std::move(FPKCS11Storage);
    storage->Close();
  }
}

// Closing a token logs out and finalizes its module, which a slow card answers slowly.
void TfrmWizard::GiveBack(std::unique_ptr<TWizardCertificate> cert, std::unique_ptr<TWizardTokenStorage> storage) {
  cert.reset();
  if (!storage) return;
  const TFinally restore([this, before = FCardWorks] { FCardWorks = before; });
  FCardWorks = true;
  FCalls->RunClosing([&] { storage->Close(); });
}

bool TfrmWizard::MayClose() const { return FEnding || (!FBusy && !FCalls->Running()); }

void TfrmWizard::CloseWindow() {
  if (FGivingBack) return;  // already going, once the card is back
  if (!MayClose()) {
    close();  // a step runs: the close request asks first
    return;
  }
  FGivingBack = true;
  GiveBackCardAndClose();
}

// The card is given back before Qt is asked to close the window, not inside Qt's closing: a close
// request meanwhile (the window manager's, closing every window, quitting) then reaches closeEvent,
// which refuses it, instead of finding the window already closing and letting it go.
void TfrmWizard::GiveBackCardAndClose() {
  {
    const TFinally done([this] { FGivingBack = false; });
    Fx509Cert.reset();
    if (FPKCS11Storage) {
      const std::unique_ptr<TWizardTokenStorage> storage = std::move(FPKCS11Storage);
      ShowEnding();
      try {
        FCalls->RunClosing([&] { storage->Close(); });
      } catch (...) {
        // Closing the token at exit is best effort: the program ends all the same.
      }
    }
  }
  close();
}

void TfrmWizard::btnSelCertClick() {
  std::unique_ptr<TWizardTokenStorage> storage;
  std::unique_ptr<TWizardCertificate> cert;  // declared last: on the way out it goes first
  int result = 2;
  ICertificateChoice* choice = FEnv.CertificateChoice;
  try {
    if (choice && comboCardLib->currentIndex() == 0) {
      result = choice->ShowSelectCertificateForm(cert);
    } else if (choice) {
      storage = choice->CreatePKCS11Storage();
      if (storage) result = choice->ShowSelectPKCS11CertificateForm(*storage, cert);
    }
  } catch (...) {
    GiveBack(std::move(cert), std::move(storage));
    throw;
  }
  if (result != 1 || !cert) {
    // Nothing chosen: the earlier certificate stays; the storage of this attempt goes.
    GiveBack(std::move(cert), std::move(storage));
    return;
  }
  // The new choice is the wizard's before anything else runs: a close confirmed while the previous
  // one is given back gives it back as the end of the program does, off the window's thread.
  std::unique_ptr<TWizardTokenStorage> previousStorage = std::exchange(FPKCS11Storage, std::move(storage));
  std::unique_ptr<TWizardCertificate> previousCert = std::exchange(Fx509Cert, std::move(cert));
  edtCertSerial->setText(Q(Fx509Cert->SubjectCommonName() + u" (" + Fx509Cert->SubjectSN() + u")"));
  edtCertSerial->setToolTip(edtCertSerial->text());
  edtCertSerial->setCursorPosition(0);
  GiveBack(std::move(previousCert), std::move(previousStorage));
}

bool TfrmWizard::CheckCertSelected() {
  if (!Fx509Cert) {
    FUI.ShowMessage(u"Lütfen geçerli bir sertifika seçin");
    return false;
  }
  const UString title = Fx509Cert->SubjectCommonName();
  const UString vknTckn = Fx509Cert->SubjectSN();
  UString msg;
  const int code = FServiceHelper->ValidateUserTitle(title, vknTckn, msg);
  if (code == kTitleValid) return true;
  if (code == kTitleDiffers) {
    if (!FUI.AskYesNo(msg)) return false;
    UString updateMsg;
    int updateCode = 0;
    {
      BeginWait();
      const TFinally wait([this] { EndWait(); });
      ShowProgress();  // the question's box leaves the screen before the update runs
      updateCode = FServiceHelper->UpdateUserTitle(title, vknTckn, updateMsg);
    }
    FUI.ShowMessage(!updateMsg.empty() ? updateMsg
                                       : u"Sunucudan bir mesaj gelmedi ! (UpdateUserTitle) res:" +
                                             U(QString::number(updateCode)));
    // After a title update the program ends and never signs.
    EndProgram();
    return false;
  }
  // kTitleRefused, a failed check (kServiceRefused, kServiceLocalFailure) and any code the server
  // may invent: show why and stay here.
  FUI.ShowMessage(!msg.empty() ? msg
                               : u"Sunucudan bir mesaj gelmedi ! (ValidateUserTitle = " +
                                     U(QString::number(code)) + u")");
  return false;
}

// The loop runs inside the "Sonraki >>" click, on the one GUI thread. The user sees it work: the
// final page with its buttons is on the screen before the first download, and each result line as
// it is set; input given meanwhile is dropped (ShowProgress), so a click on "Kapat" during the loop
// never closes the window on results nobody has seen.
void TfrmWizard::SignServiceProcess() {
  SetButtonStates(true);  // the final page's own buttons, disabled while the loop runs
  BeginWait();
  listSigningResult->clear();
  const TFinally done([this] {
    // A confirmed close keeps its status line to the end.
    if (!FCalls->CloseRequested()) Label10->setText(QStringLiteral("İmzalama işlemi sonucu aşağıdaki gibidir"));
    EndWait();
  });
  if (!Fx509Cert) throw std::logic_error("no signing certificate has been chosen");
  ShowProgress();
  for (int i = 0; i < chkListServices->count(); ++i) {
    const QListWidgetItem* service = chkListServices->item(i);
    if (service->checkState() != Qt::Checked) continue;
    const TServiceEntry& entry = FServiceList.at(service->data(Qt::UserRole).toULongLong());
    const QString description = QString::fromStdString(entry.Description);
    auto* row = new QTreeWidgetItem(listSigningResult, QStringList{description});
    row->setToolTip(0, description);
    row->setIcon(0, QIcon(WizardResultPicture(kResultPicturePending)));
    FitResultColumn(0);  // the pending row is on the screen whole, not only its result
    ShowProgress();
    UString msg;
    const int code = FServiceHelper->SignServiceData(entry.ProcType, *Fx509Cert, msg);
    const QString text = description + QStringLiteral(".  Sonuç: ") + Q(msg);
    row->setText(0, text);
    row->setToolTip(0, text);  // a long server reason stays readable whole
    row->setIcon(0, QIcon(WizardResultPicture(code)));
    row->setData(0, Qt::UserRole, code);
    FitResultColumn(msg.size() > 10 ? 8 * static_cast<int>(msg.size()) + 500 : 0);
    ShowProgress();
  }
}

void TfrmWizard::ShowProgress() { FCalls->ShowProgress(); }

void TfrmWizard::RunCall(const std::function<void()>& call, bool onCard) {
  const TFinally restore([this, before = FCardWorks] { FCardWorks = before; });
  FCardWorks = onCard;
  FCalls->Run(call);
}

void TfrmWizard::BeginWait() { FCalls->BeginWait(); }

void TfrmWizard::EndWait() { FCalls->EndWait(); }

void TfrmWizard::EndProgram() {
  if (FEnding) return;
  FEnding = true;
  CloseWindow();
  FUI.Quit();
}

void TfrmWizard::closeEvent(QCloseEvent* event) {
  // The window goes once the card has been given back; a request meanwhile changes nothing.
  if (FGivingBack) {
    event->ignore();
    return;
  }
  if (MayClose()) {
    if (!FPKCS11Storage) {
      Fx509Cert.reset();
      QWidget::closeEvent(event);
      return;
    }
    // A request from outside (the window manager's close) while the card is held: refused for
    // now, and the card given back from the event loop, outside Qt's closing; then the window goes.
    event->ignore();
    FGivingBack = true;
    ShowEnding();
    QMetaObject::invokeMethod(this, [this] { GiveBackCardAndClose(); }, Qt::QueuedConnection);
    return;
  }
  event->ignore();
  if (FCalls->CloseRequested() || FAskingClose) return;
  FAskingClose = true;
  bool confirmed = false;
  try {
    confirmed = FCalls->AskYesNo(FCardWorks ? kCloseWhileCardWorksQuestion : kCloseWhileBusyQuestion);
  } catch (...) {
    // No answer could be had: the window stays, as on "No".
  }
  FAskingClose = false;
  if (!confirmed) return;
  FCalls->RequestClose();
  ShowEnding();
}

QLabel* TfrmWizard::StatusLine() const { return ActivePage() == pageFinal ? Label10 : lblStatus; }

void TfrmWizard::ShowEnding() {
  QLabel* status = StatusLine();
  status->setText(QString::fromStdU16String(kEndingStatus));
  status->setVisible(true);
  // The buttons that would have come back after the step stay off: the window only waits now.
  if (status == lblStatus)
    for (QPushButton* button : {btnPrev, btnNext}) button->setVisible(false);
  status->repaint();
}

// Each row's whole text must stay readable: the column is never narrower than its widest row, nor
// than the list itself; a long message widens it further by its own rule.
void TfrmWizard::FitResultColumn(int ruleWidth) {
  const int before = listSigningResult->columnWidth(0);
  listSigningResult->resizeColumnToContents(0);
  const int width = std::max({listSigningResult->columnWidth(0), listSigningResult->viewport()->width(), before, ruleWidth});
  listSigningResult->setColumnWidth(0, width);
}

// As on a dialog, Enter presses the button that has the focus ("Vazgeç" closes the window just as
// a click does). Enter in the login edits presses "Giriş" through their own signal.
void TfrmWizard::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    auto* button = qobject_cast<QPushButton*>(focusWidget());
    if (button && button->isVisible() && button->isEnabled()) {
      event->accept();
      button->click();
      return;
    }
  }
  QWidget::keyPressEvent(event);
}

}  // namespace selvaro
