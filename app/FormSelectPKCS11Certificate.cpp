/*
 * Lets the user open a PKCS#11 module, pick a slot, log in with a PIN and take away a copy of a
 * seal certificate. OpenStorage fills the slot list, OpenSession logs in and has
 * RefreshCertificates list the token, and done(1) has CopySelected put the copy into FChosen for
 * TakeChosen. Slow module work goes through FCalls->Run, and the handlers run inside Guard, which
 * shows errors and carries out a close asked for meanwhile. The storage is the caller's and stays
 * open after the dialog; FSession only points into it and is nulled when the session closes.
 */
#include "app/FormSelectPKCS11Certificate.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "app/WindowCalls.h"
#include "app/WizardWidgets.h"
#include "security/base/SBStrUtils.h"
#include "security/base/SBTimeUtils.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/pki/SBX509Ext.h"

namespace selvaro {

namespace {

QString Q(const UString& s) { return QString::fromStdU16String(s); }
UString U(const QString& s) { return s.toStdU16String(); }

// A certificate row's data: its index in the storage (Qt::UserRole) and whether it is fit.
constexpr int kEligibleRole = Qt::UserRole + 1;

QIcon TokenIcon(const QColor& color) {
  QPixmap p(16, 16);
  p.fill(Qt::transparent);
  QPainter painter(&p);
  painter.setBrush(color);
  painter.drawRoundedRect(2, 4, 12, 8, 2, 2);
  return QIcon(p);
}

QIcon CertificateIcon() {
  QPixmap p(16, 16);
  p.fill(Qt::transparent);
  QPainter painter(&p);
  painter.setBrush(QColor(240, 200, 60));
  painter.drawRect(2, 2, 12, 10);
  painter.setBrush(QColor(200, 40, 40));
  painter.drawEllipse(9, 9, 6, 6);
  return QIcon(p);
}

// Shows the stored day as it is, without moving it to local time: 30 June 23:30 reads as 30 June
// in every time zone.
QString ShortDate(TElDateTime value) {
  TElDateTimeParts parts = DecodeDateTime(value);
  return QLocale::system().toString(QDate(parts.Year, parts.Month, parts.Day), QLocale::ShortFormat);
}

}  // namespace

// The first hit wins and nothing is loaded here. An empty result just leaves the library field
// blank for the user to fill in.
std::string DefaultPKCS11ModulePath() {
  namespace fs = std::filesystem;
  // A module named by the environment (the demo's SoftHSM2) goes first; only an absolute path,
  // so that a relative name is never looked up through the loader's search path.
  if (const char* named = std::getenv("SELVARO_PKCS11_MODULE"); named && *named && fs::path(named).is_absolute())
    return named;
  // Tried in this order, so a copy in /usr/lib wins over one in /usr/local/lib.
  const char* folders[] = {"/usr/lib", "/usr/lib/x86_64-linux-gnu", "/usr/local/lib", "/usr/lib64", "/lib"};
  for (const char* folder : folders)
    if (fs::exists(fs::path(folder) / "libakisp11.so")) return (fs::path(folder) / "libakisp11.so").string();
  // Full paths, because this module may also sit in a pkcs11 subfolder.
  const char* opensc[] = {"/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so", "/usr/lib/x86_64-linux-gnu/pkcs11/opensc-pkcs11.so",
                          "/usr/lib/opensc-pkcs11.so", "/usr/lib/pkcs11/opensc-pkcs11.so",
                          "/usr/local/lib/opensc-pkcs11.so"};
  for (const char* path : opensc)
    if (fs::exists(path)) return path;
  return {};
}

UString GetAlgStr(int32_t algorithm) {
  switch (algorithm) {
    case 0: return u"RSA";
    case 4: return u"DSA";
    case 6: return u"DH";
    default: return u"Unknown";
  }
}

// Whether the key exists is asked of the token, so both callers run this inside FCalls->Run.
bool IsEligibleSealCertificate(const TElX509Certificate& cert) {
  return cert.GetPrivateKeyExists() && cert.GetExtensions().GetKeyUsage().GetDigitalSignature();
}

// Runs a nested modal window that lives on the stack and takes its child widgets with it. On a
// refusal pin is left as it was.
bool TQtPinPrompt::RequestPassword(const UString& caption, const UString& prompt, UString& pin) {
  QDialog dialog(FParent);
  dialog.setObjectName(QStringLiteral("frmPin"));
  dialog.setWindowTitle(Q(caption));
  auto* label = new QLabel(Q(prompt), &dialog);
  label->setObjectName(QStringLiteral("lPrompt"));
  auto* edit = new QLineEdit(&dialog);
  edit->setObjectName(QStringLiteral("editPIN"));
  ShowSecretAsStars(edit);
  auto* ok = new QPushButton(QStringLiteral("OK"), &dialog);
  ok->setObjectName(QStringLiteral("btnOK"));
  ok->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), &dialog);
  cancel->setObjectName(QStringLiteral("btnCancel"));
  QObject::connect(ok, &QPushButton::clicked, &dialog, [&dialog] { dialog.done(1); });
  QObject::connect(cancel, &QPushButton::clicked, &dialog, [&dialog] { dialog.done(2); });
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(label);
  layout->addWidget(edit);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  dialog.resize(309, 87);
  edit->clear();
  edit->setFocus();
  // Escape ends the dialog with 0 and Cancel with 2, so only 1 counts as a confirmation.
  if (dialog.exec() != 1) return false;
  pin = U(edit->text());
  // Empties the field once the PIN is taken; the copy in pin is left to the caller, and
  // OpenSession overwrites it after the login.
  edit->clear();
  return true;
}

// All widgets are made before the signals are connected, because the handlers reach across them:
// SetupButtons needs cbSlots and btnOpen, RowChanged needs btnSelect.
TfrmPKCS11CertSel::TfrmPKCS11CertSel(TElPKCS11CertStorage& storage, TWizardUI& ui, IPinPrompt& pin, QWidget* parent)
    : QDialog(parent), FStorage(storage), FUI(ui), FPin(pin), FCalls(std::make_unique<TWindowCalls>(*this, ui)) {
  setObjectName(QStringLiteral("frmPKCS11CertSel"));
  setWindowTitle(QStringLiteral("CryptoToken (PKCS#11) "));
  resize(655, 388);
  cbSlots = new QComboBox(this);
  cbSlots->setObjectName(QStringLiteral("cbSlots"));
  cbSlots->setMinimumWidth(200);
  ShowWholeEntries(cbSlots);
  edtCardLib = new QLineEdit(this);
  edtCardLib->setObjectName(QStringLiteral("edtCardLib"));
  // Only fills the field; the storage learns the path in FormShow.
  edtCardLib->setText(QString::fromStdString(DefaultPKCS11ModulePath()));
  ShowPathEnd(edtCardLib);
  BitBtn1 = new QPushButton(QStringLiteral("..."), this);
  BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
  // A push button is made at least as wide as a worded one; "..." needs only its three dots.
  BitBtn1->setFixedWidth(std::max(26, BitBtn1->fontMetrics().horizontalAdvance(BitBtn1->text()) + 14));
  btnRefresh = new QPushButton(this);
  btnRefresh->setObjectName(QStringLiteral("btnRefresh"));
  btnRefresh->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
  btnOpen = new QPushButton(QStringLiteral("Kartı Aç"), this);
  btnOpen->setObjectName(QStringLiteral("btnOpen"));
  btnOpen->setEnabled(false);
  lvCerts = new QTreeWidget(this);
  lvCerts->setObjectName(QStringLiteral("lvCerts"));
  lvCerts->setRootIsDecorated(false);
  lvCerts->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvCerts->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvCerts->setHeaderLabels({QStringLiteral("Subject"), QStringLiteral("Issuer"), QStringLiteral("Valid from"),
                            QStringLiteral("Valid to"), QStringLiteral("Algorithm")});
  ShowWholeRows(lvCerts);
  FitCertificateColumns();
  btnSelect = new QPushButton(QStringLiteral("Seç"), this);
  btnSelect->setObjectName(QStringLiteral("btnSelect"));
  btnCancel = new QPushButton(QStringLiteral("Vazgeç"), this);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));

  auto* top = new QHBoxLayout;
  top->addWidget(new QLabel(QStringLiteral("Slot"), this));
  top->addWidget(cbSlots);
  top->addWidget(new QLabel(QStringLiteral("Kart Kütüphanesi"), this));
  top->addWidget(edtCardLib, 1);
  top->addWidget(BitBtn1);
  top->addWidget(btnRefresh);
  top->addWidget(btnOpen);
  auto* bottom = new QHBoxLayout;
  bottom->addStretch();
  bottom->addWidget(btnSelect);
  bottom->addWidget(btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(lvCerts, 1);
  layout->addLayout(bottom);

  // The default asks the user, starting from the current path, and gives an empty string on
  // cancel. A caller may replace it before the dialog runs.
  ChooseModuleFile = [this] {
    return QFileDialog::getOpenFileName(this, QString(), edtCardLib->text(),
                                        QStringLiteral("Shared libraries (*.so);;DLL Files (*.dll);;All Files (*.*)"));
  };
  connect(edtCardLib, &QLineEdit::editingFinished, this, [this] { Guard([this] { edtCardLibExit(); }); });
  connect(BitBtn1, &QPushButton::clicked, this, [this] { Guard([this] { BitBtn1Click(); }); });
  connect(btnRefresh, &QPushButton::clicked, this, [this] { Guard([this] { btnRefreshClick(); }); });
  connect(btnOpen, &QPushButton::clicked, this, [this] { Guard([this] { btnOpenClick(); }); });
  // Filling and clearing the list in code also fires this signal, so SetupButtons has to cope with
  // an empty list and a closed storage.
  connect(cbSlots, &QComboBox::currentIndexChanged, this, [this] { Guard([this] { SetupButtons(); }); });
  connect(lvCerts, &QTreeWidget::currentItemChanged, this, [this] { Guard([this] { RowChanged(); }); });
  // No Guard around done here: it guards its own copying step.
  connect(lvCerts, &QTreeWidget::itemDoubleClicked, this, [this] {
    if (lvCerts->currentItem()) done(1);
  });
  connect(btnSelect, &QPushButton::clicked, this, [this] { done(1); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { done(2); });
}

TfrmPKCS11CertSel::~TfrmPKCS11CertSel() = default;

// Every handler reports what escapes it in the error box, as the toolkit's default handler would.
// A close requested while a module call ran is answered once the handler has unwound.
template <class F>
void TfrmPKCS11CertSel::Guard(F&& f) {
  try {
    f();
  } catch (const TWindowClosing&) {
  } catch (const std::exception& e) {
    // Once a close has been requested, an error from the interrupted work is no longer shown.
    if (!FCalls->CloseRequested()) FUI.ShowError(FromUTF8(e.what()));
  }
  // Calls the base directly, so a pending close ends exec with 2 and cannot be held up by the
  // check in done.
  if (FCalls->CloseRequested()) QDialog::done(2);
}

// The dialog must not go while the module works on the storage's behalf: a close request then is
// kept, and the dialog closes (as "Vazgeç") when the call has ended.
void TfrmPKCS11CertSel::closeEvent(QCloseEvent* event) {
  // With no call in flight the base closes by way of done(0), which
  // ShowSelectPKCS11CertificateForm returns as 2.
  if (!FCalls->Running()) {
    QDialog::closeEvent(event);
    return;
  }
  event->ignore();
  FCalls->RequestClose();
}

bool TfrmPKCS11CertSel::CallRunning() const { return FCalls->Running(); }

// Has to run before the first OpenStorage, which opens the storage without naming a path itself.
void TfrmPKCS11CertSel::FormShow() { FStorage.SetDLLName(U(edtCardLib->text())); }

// Compares the open state before and after the change. Only a storage that was open and got closed
// resets the dialog; in other cases the slots, the session and the rows stay.
void TfrmPKCS11CertSel::ApplyModulePath(const QString& path) {
  bool wasOpen = FStorage.Opened();
  // A different path closes an open storage: the module logs out and finalizes.
  FCalls->Run([&] { FStorage.SetDLLName(U(path)); });
  if (wasOpen && !FStorage.Opened()) {
    // The session went with the storage, so the pointer must not be used again.
    FSession = nullptr;
    cbSlots->clear();
    lvCerts->clear();
    SetupButtons();
  }
}

void TfrmPKCS11CertSel::edtCardLibExit() { ApplyModulePath(edtCardLib->text()); }

// A cancelled file dialog still refreshes, with the path in use. setText does not emit
// editingFinished, so the new path is applied explicitly.
void TfrmPKCS11CertSel::BitBtn1Click() {
  QString chosen = ChooseModuleFile ? ChooseModuleFile() : QString();
  if (!chosen.isEmpty()) {
    edtCardLib->setText(chosen);
    ApplyModulePath(chosen);
  }
  btnRefreshClick();
}

// Closing first also ends the login: after a refresh the user has to choose the slot and enter the
// PIN again.
void TfrmPKCS11CertSel::btnRefreshClick() {
  CloseStorage();
  OpenStorage();
}

// Closes the storage first and then drops what depended on it; SetupButtons comes last, so it sees
// the closed state and disables btnOpen.
void TfrmPKCS11CertSel::CloseStorage() {
  FCalls->Run([&] { FStorage.Close(); });
  FSession = nullptr;
  cbSlots->clear();
  lvCerts->clear();
  SetupButtons();
}

// Opens the module and lists its slots, with btnRefresh disabled so that a second opening cannot
// start from it meanwhile. A failure is reported here and does not reach Guard.
void TfrmPKCS11CertSel::OpenStorage() {
  btnRefresh->setEnabled(false);
  SetupButtons();
  const TWaitCursor busy(*FCalls);
  lvCerts->clear();
  cbSlots->clear();
  // This entry takes position 0, so entry n stands for slot n - 1: entry 3 is slot 2. SetupButtons
  // and OpenSession both rely on this shift.
  cbSlots->addItem(QStringLiteral("< Lütfen Kart Seçin >"));
  try {
    FCalls->Run([&] { FStorage.Open(); });
    for (int32_t i = 0; i < FStorage.Module()->GetSlotCount(); ++i) {
      TElPKCS11SlotInfo* slot = FStorage.Module()->GetSlot(i);
      cbSlots->addItem(slot->TokenPresent() ? TokenIcon(QColor(40, 160, 60)) : TokenIcon(QColor(150, 150, 150)),
                       Q(slot->SlotDescription()));
    }
    // Leaves the placeholder current, so btnOpen stays disabled until the user picks a slot.
    cbSlots->setCurrentIndex(0);
    // A module that lists no slot at all most often cannot reach the reader: say where to look.
    if (FStorage.Module()->GetSlotCount() == 0)
      FUI.ShowMessage(u"no slot found: is the card reader connected and pcscd running?");
  } catch (const TWindowClosing&) {
    // Passed on to Guard, so a close is not reported as a failed opening.
    throw;
  } catch (const std::exception& e) {
    FUI.ShowError(u"Error opening FStorage: " + U(edtCardLib->text()) + u"\r\n" +
                  FromUTF8(e.what()));
  }
  // Reached after a failed opening too, so the user can correct the path and try again.
  btnRefresh->setEnabled(true);
  SetupButtons();
}

// The tests run from left to right, and each protects the next: no module is asked while the
// storage is closed, and no slot is fetched outside the count. An empty list has index -1 and the
// placeholder 0, so both disable the button.
void TfrmPKCS11CertSel::SetupButtons() {
  int entry = cbSlots->currentIndex();
  bool enabled = FStorage.Opened() && FStorage.Module() && entry >= 1 &&
                 entry - 1 < FStorage.Module()->GetSlotCount() && FStorage.Module()->GetSlot(entry - 1)->TokenPresent();
  btnOpen->setEnabled(enabled);
}

void TfrmPKCS11CertSel::btnOpenClick() { OpenSession(); }

// Replaces the session with one on the chosen slot, asks for the PIN, logs in and lists the
// certificates. The slot is checked again here, because the token may have been taken out since
// btnOpen was enabled.
void TfrmPKCS11CertSel::OpenSession() {
  int entry = cbSlots->currentIndex();
  if (entry < 1 || !FStorage.Opened() || entry - 1 >= FStorage.Module()->GetSlotCount()) return;
  int32_t slotIndex = entry - 1;
  TElPKCS11SlotInfo* slot = FStorage.Module()->GetSlot(slotIndex);
  if (!slot->TokenPresent()) {
    FUI.ShowError(u"Token not found in specified slot");
    return;
  }
  // One session at a time: the old one is logged out and closed before the next is opened. Its
  // rows go first, since their certificates go with it.
  if (FSession) {
    lvCerts->clear();
    FCalls->Run([&] {
      FSession->Logout();
      FStorage.CloseSession(FSession);
      FSession = nullptr;
    });
  }
  bool readOnly = slot->ReadOnly();
  {
    const TWaitCursor busy(*FCalls);
    try {
      FCalls->Run([&] { FSession = FStorage.OpenSession(slotIndex, readOnly); });
    } catch (const EElPKCS11Error& e) {
      // A spare slot the module cannot open has no usable token.
      if (e.ErrorCode() == 0xE1) {
        FUI.ShowError(u"Token not found in specified slot");
        return;
      }
      // After a failed read-write attempt the slot is tried once more as read-only. If the first
      // attempt was read-only already, or the second fails too, the error goes up to Guard.
      if (readOnly) throw;
      FCalls->Run([&] { FSession = FStorage.OpenSession(slotIndex, true); });
    }
  }
  if (FSession) {
    UString pin;
    if (!FPin.RequestPassword(u"PIN", u"Lütfen PIN girin", pin)) return;
    // The PIN is wiped on every way out of the login, a close meanwhile included.
    struct TWipe {
      UString& Pin;
      ~TWipe() { std::fill(Pin.begin(), Pin.end(), u'\0'); }
    } wipe{pin};
    try {
      const TWaitCursor busy(*FCalls);
      FCalls->Run([&] { FSession->Login(utUser, pin); });
    } catch (const TWindowClosing&) {
      // Guard then closes the dialog; the session stays with the storage, whose owner closes it.
      throw;
    } catch (const std::exception&) {
      // A session without a login is not kept. With FSession null again, pressing btnOpen starts
      // over with a new session and a new PIN prompt.
      FCalls->Run([&] {
        FStorage.CloseSession(FSession);
        FSession = nullptr;
      });
      FUI.ShowError(u"Karta giriş başarısız!");
      return;
    }
  }
  RefreshCertificates();
  SetupButtons();
}

// Works in two passes: the call collects plain rows, then the widgets are filled after it, so no
// widget is touched while the module works.
void TfrmPKCS11CertSel::RefreshCertificates() {
  const TWaitCursor busy(*FCalls);
  lvCerts->clear();
  // A certificate is read from the token when it is first asked for, and whether it has a private
  // key is asked of the token each time: the rows, with whether each is fit, are read by the call
  // and only shown here.
  struct TRow {
    int32_t Index;
    bool Eligible;
    QString Subject, Issuer, ValidFrom, ValidTo, Algorithm;
  };
  std::vector<TRow> rows;
  FCalls->Run([&] {
    for (int32_t i = 0; i < FStorage.GetCount(); ++i) {
      // A certificate of a session closed before (another card opened) keeps its index, gone.
      TElX509Certificate* cert = FStorage.PresentCertificate(i);
      if (!cert) continue;
      const TName& subject = cert->GetSubjectName();
      const TName& issuer = cert->GetIssuerName();
      // Algorithm code 0 with a 2048-bit key that is on the token gives "RSA (2048 bits) (priv)".
      UString alg = GetAlgStr(cert->GetPublicKeyAlgorithm()) + u" (" +
                    U(QString::number(cert->GetPublicKeySize())) + u" bits)";
      if (cert->GetPrivateKeyExists()) alg += u" (priv)";
      // Keeps the storage index, not the row's position. If indexes 0 and 1 are gone, the first
      // row carries 2, and CopySelected still finds the right certificate.
      rows.push_back({i, IsEligibleSealCertificate(*cert), Q(subject.CommonName.empty() ? subject.Organization : subject.CommonName),
                      Q(issuer.CommonName.empty() ? issuer.Organization : issuer.CommonName),
                      ShortDate(cert->GetValidFrom()), ShortDate(cert->GetValidTo()), Q(alg)});
    }
  });
  for (size_t i = 0; i < rows.size(); ++i) {
    auto* row = new QTreeWidgetItem(lvCerts);
    // Unfit certificates are listed as well, but without an icon, and RowChanged keeps btnSelect
    // disabled for them.
    if (rows[i].Eligible) row->setIcon(0, CertificateIcon());
    SetCellText(row, 0, rows[i].Subject);
    SetCellText(row, 1, rows[i].Issuer);
    SetCellText(row, 2, rows[i].ValidFrom);
    SetCellText(row, 3, rows[i].ValidTo);
    SetCellText(row, 4, rows[i].Algorithm);
    row->setData(0, Qt::UserRole, static_cast<int>(rows[i].Index));
    row->setData(0, kEligibleRole, rows[i].Eligible);
  }
  FitCertificateColumns();
  // Called directly, so btnSelect matches the new list even if no change of the current row was
  // signalled.
  RowChanged();
}

// Runs once on the empty list in the constructor and again after each listing, when the texts are
// known.
void TfrmPKCS11CertSel::FitCertificateColumns() {
  // The form's widths are the least; a text wider than its column widens it, and the window.
  WidenToColumns(lvCerts, FitColumnsToText(lvCerts, {180, 180, 100, 100, 100}));
}

// Whether the row is fit was read with the listing: a row change asks nothing of the token.
void TfrmPKCS11CertSel::RowChanged() {
  // With no current row, as after clearing the list, the button is disabled.
  QTreeWidgetItem* row = lvCerts->currentItem();
  btnSelect->setEnabled(row && row->data(0, kEligibleRole).toBool());
}

// Only 1 needs a copy; other results close at once. A double click gets here even on an unfit row,
// where btnSelect is disabled, and CopySelected then refuses it with a message.
void TfrmPKCS11CertSel::done(int result) {
  if (result == 1) {
    bool chosen = false;
    Guard([&] { chosen = CopySelected(); });
    if (!chosen) return;  // stays open; or closed already, as "Vazgeç", on a close request
  }
  QDialog::done(result);
}

// The close check and the copy read the token (the private key, the public key's values): one
// call, as the other steps run theirs.
bool TfrmPKCS11CertSel::CopySelected() {
  // Without a current row the call is skipped and the outcome stays kNothing.
  QTreeWidgetItem* row = lvCerts->currentItem();
  const int index = row ? row->data(0, Qt::UserRole).toInt() : -1;
  // The call only records what happened; the messages are shown after it has ended, not from
  // inside it.
  enum { kNothing, kUnfit, kCopied } outcome = kNothing;
  std::unique_ptr<TElX509Certificate> copy;
  if (row)
    FCalls->Run([&] {
      // A certificate whose session has closed gives null even when its index is in range, and the
      // user is then asked to select one.
      const TElX509Certificate* present = index >= 0 && index < FStorage.GetCount() ? FStorage.PresentCertificate(index) : nullptr;
      if (!present) return;
      const TElX509Certificate& cert = *present;
      // Asked of the token again instead of read from the row, so a key gone since the listing is
      // noticed.
      if (!IsEligibleSealCertificate(cert)) {
        outcome = kUnfit;
        return;
      }
      copy = std::make_unique<TElX509Certificate>();
      // The copy keeps its link to the key on the token, so it can sign only while the storage's
      // session lasts.
      copy->Assign(cert);
      outcome = kCopied;
    });
  if (outcome == kNothing) {
    FUI.ShowMessage(u"Lütfen sertifika seçin!");
    return false;
  }
  if (outcome == kUnfit) {
    FUI.ShowMessage(u"Lütfen mali mühür digital imza sertifikasını seçin!");
    return false;
  }
  // Set only after the checks have passed, so a refused attempt leaves nothing new for TakeChosen.
  FChosen = std::move(copy);
  return true;
}

// Moving out empties FChosen, so a second call returns none.
std::unique_ptr<TElX509Certificate> TfrmPKCS11CertSel::TakeChosen() { return std::move(FChosen); }

// FormShow comes before exec so that the storage knows the module path when the user first
// refreshes. Any ending other than 1, such as the 0 from Escape, is returned as 2, and cert is
// then left untouched.
int ShowSelectPKCS11CertificateForm(TElPKCS11CertStorage& storage, TWizardUI& ui, IPinPrompt& pin, QWidget* parent,
                                    std::unique_ptr<TElX509Certificate>& cert) {
  TfrmPKCS11CertSel dialog(storage, ui, pin, parent);
  dialog.FormShow();
  if (dialog.exec() != 1) return 2;
  std::unique_ptr<TElX509Certificate> chosen = dialog.TakeChosen();
  if (!chosen) return 2;
  cert = std::move(chosen);
  return 1;
}

// Accepts only a TPKCS11WizardStorage; another kind of storage raises std::invalid_argument before
// a dialog appears. The storage is not closed here, because the key of the returned copy lives in
// its session.
int ShowSelectPKCS11CertificateForm(TWizardTokenStorage& storage, TWizardUI& ui, IPinPrompt& pin, QWidget* parent,
                                    std::unique_ptr<TWizardCertificate>& cert) {
  auto* token = dynamic_cast<TPKCS11WizardStorage*>(&storage);
  if (!token) throw std::invalid_argument("not a token storage");
  std::unique_ptr<TElX509Certificate> copy;
  int result = ShowSelectPKCS11CertificateForm(token->Storage(), ui, pin, parent, copy);
  // A result of 1 guarantees a copy, which the TWizardCertificate constructor insists on.
  if (result == 1) cert = std::make_unique<TWizardCertificate>(std::move(copy));
  return result;
}

}  // namespace selvaro
