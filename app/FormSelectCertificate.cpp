// The store certificate dialog over the "MY" storage.
#include "app/FormSelectCertificate.h"

#include <QDateTime>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstring>

#include "app/WizardUI.h"
#include "app/WizardWidgets.h"
#include "security/base/SBStrUtils.h"
#include "security/base/SBTimeUtils.h"
#include "security/base/SBUtils.h"
#include "security/pki/SBX509Ext.h"
#include "security/winstore/SBWinCertStorage.h"

namespace selvaro {

namespace {

QString Q(const UString& s) { return QString::fromStdU16String(s); }

// Takes the value as UTC and shows it in the user's time zone, so the day can differ from the
// stored one: at UTC+3, 21:30 reads as 00:30 of the next day.
QString DateTimeText(TElDateTime value) {
  TElDateTimeParts p = DecodeDateTime(value);
  QDateTime t(QDate(p.Year, p.Month, p.Day), QTime(p.Hour, p.Minute, p.Second), Qt::UTC);
  return QLocale::system().toString(t.toLocalTime(), QLocale::ShortFormat);
}

// Falls back to the organization when there is no common name. With withSN, a common name "A" and
// the serial-number attribute "123" give "A (123)".
UString NameText(const TName& name, bool withSN) {
  UString text = name.CommonName.empty() ? name.Organization : name.CommonName;
  if (withSN && !name.SN.empty()) text += u" (" + name.SN + u")";
  return text;
}

// Column 0 keeps the certificate's pointer under this role. The storage owns the object, so a row
// must not outlive WinCertStorage.
constexpr int kCertificateRole = Qt::UserRole + 1;

}  // namespace

// The extension is looked for before its value is read, so a certificate without key usage is
// refused here, not taken as unrestricted.
bool IsEligibleStoreCertificate(TElX509Certificate& certificate) {
  const TElCertificateExtensions& ext = certificate.GetExtensions();
  return certificate.GetPrivateKeyExists() && ext.IsIncluded(ceKeyUsage) &&
         (ext.GetKeyUsage().GetUsage() & KeyUsageBit(kuDigitalSignature)) != 0;
}

// The index of a text is the number of its bit: usage 6 has bits 1 and 2 set and gives
// "Non-repudiation, Transport". The order of kTexts must therefore stay that of the bits.
UString StoreCertificateUsageText(const TElX509Certificate& certificate) {
  static const char16_t* const kTexts[] = {u"Digital Signitare", u"Non-repudiation",   u"Transport",
                                           u"Data Encipherment", u"Key Agreement",     u"Certificate Signing",
                                           u"CRL Signing",       u"Encipher only",     u"Decipher only"};
  const TElCertificateExtensions& ext = certificate.GetExtensions();
  if (!ext.IsIncluded(ceKeyUsage)) return {};
  const TSBKeyUsage usage = ext.GetKeyUsage().GetUsage();
  UString text;
  for (int i = 0; i < 9; ++i) {
    if ((usage & (1u << i)) == 0) continue;
    if (!text.empty()) text += u", ";
    text += kTexts[i];
  }
  return text;
}

// Builds the widgets, connects them, and only then opens and lists the store. No row is chosen
// yet, so the closing UpdateCertInfo sets both labels to "None".
TfrmSelWinCert::TfrmSelWinCert(TWizardUI& ui, QWidget* parent) : QDialog(parent), FUI(ui) {
  setObjectName("frmSelWinCert");
  setWindowTitle("Select Certificate");
  resize(578, 424);
  auto* layout = new QVBoxLayout(this);
  auto* caption = new QLabel(QStringLiteral("Certificates from \"MY\" Windows Storage:"), this);
  layout->addWidget(caption);
  lvCerificates = new QTreeWidget(this);
  lvCerificates->setObjectName("lvCerificates");
  lvCerificates->setRootIsDecorated(false);
  lvCerificates->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvCerificates->setSelectionMode(QAbstractItemView::SingleSelection);
  lvCerificates->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvCerificates->setHeaderLabels({"Certificate id", "Issued To", "Issued By", "Valid From", "Valid To", "Private Key"});
  ShowWholeRows(lvCerificates);
  layout->addWidget(lvCerificates);
  auto* frame = new QGroupBox(this);
  auto* info = new QVBoxLayout(frame);
  auto* keyRow = new QHBoxLayout;
  keyRow->addWidget(new QLabel("Private Key Exists:", frame));
  dlbPrivateKey = new QLabel("None", frame);
  dlbPrivateKey->setObjectName("dlbPrivateKey");
  keyRow->addWidget(dlbPrivateKey, 1);
  auto* usageRow = new QHBoxLayout;
  usageRow->addWidget(new QLabel("Certificate Usage:", frame));
  dlbUsage = new QLabel("None", frame);
  dlbUsage->setObjectName("dlbUsage");
  dlbUsage->setWordWrap(true);  // all nine usages are wider than the window
  usageRow->addWidget(dlbUsage, 1);
  info->addLayout(keyRow);
  info->addLayout(usageRow);
  layout->addWidget(frame);
  auto* buttons = new QHBoxLayout;
  btnShowCert = new QPushButton(QStringLiteral("Sertifikayı Göster"), this);
  btnShowCert->setObjectName("btnShowCert");
  btnShowCert->setVisible(false);
  btnOK = new QPushButton("Tamam", this);
  btnOK->setObjectName("btnOK");
  btnCancel = new QPushButton(QStringLiteral("Vazgeç"), this);
  btnCancel->setObjectName("btnCancel");
  buttons->addWidget(btnShowCert);
  buttons->addStretch(1);
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  layout->addLayout(buttons);
  // Both buttons go through the overridden done, where only 1 is checked; Escape arrives there as
  // 0 and closes unchecked.
  connect(btnOK, &QPushButton::clicked, this, [this] { done(1); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { done(2); });
  connect(lvCerificates, &QTreeWidget::itemSelectionChanged, this, [this] {
    // An exception must not travel out of a slot into Qt's event loop, so it ends here in the
    // error box.
    try {
      lvCerificatesChange();
    } catch (const std::exception& e) {
      FUI.ShowError(UTF8ToStr(ByteSpan(reinterpret_cast<const uint8_t*>(e.what()), std::strlen(e.what()))));
    }
  });

  // FormCreate
  WinCertStorage = std::make_unique<TElWinCertStorage>();
  WinCertStorage->SystemStores().SetText(u"MY");
  UpdateCertificates();
  UpdateCertInfo();
}

TfrmSelWinCert::~TfrmSelWinCert() {
  // The rows point into the storage: they go first.
  lvCerificates->clear();
  FCertificate = nullptr;
  WinCertStorage.reset();
}

// Adds a row for each certificate the storage returns and skips indexes that give null. It does
// not clear the list first, which suits its single call from the constructor.
void TfrmSelWinCert::UpdateCertificates() {
  for (int32_t i = 0; i < WinCertStorage->GetCount(); ++i) {
    TElX509Certificate* cert = WinCertStorage->GetCertificates(i);
    if (cert == nullptr) continue;
    const ByteArray& serial = cert->GetSerialNumber();
    auto* row = new QTreeWidgetItem(lvCerificates);
    SetCellText(row, 0, Q(BeautifyBinaryString(BinaryToString(serial), u' ')));
    SetCellText(row, 1, Q(NameText(cert->GetSubjectName(), true)));
    SetCellText(row, 2, Q(NameText(cert->GetIssuerName(), false)));
    // Without a serial number the two date cells stay blank.
    if (!serial.empty()) {
      SetCellText(row, 3, DateTimeText(cert->GetValidFrom()));
      SetCellText(row, 4, DateTimeText(cert->GetValidTo()));
    }
    SetCellText(row, 5, cert->GetPrivateKeyExists() ? "Evet" : QStringLiteral("Hayır"));
    row->setData(0, kCertificateRole, QVariant::fromValue(static_cast<void*>(cert)));
  }
  // The sort compares the id as text, so a long serial starting with 1 comes before a short one
  // starting with 9. Rows carry pointers, not indexes, so moving them breaks no link to the
  // storage.
  lvCerificates->sortItems(0, Qt::AscendingOrder);
  // The form's widths are the least; a text wider than its column widens it, and the window.
  WidenToColumns(lvCerificates, FitColumnsToText(lvCerificates, {125, 180, 99, 68, 64, 26}));
}

// Single selection of whole rows gives one item at most. Losing the selection sets FCertificate
// back to null, so a later OK is refused.
void TfrmSelWinCert::lvCerificatesChange() {
  const auto selected = lvCerificates->selectedItems();
  FCertificate = selected.isEmpty() ? nullptr
                                    : static_cast<TElX509Certificate*>(selected.first()->data(0, kCertificateRole).value<void*>());
  UpdateCertInfo();
}

// "None" as the usage means that no row is selected; a selected certificate without a key-usage
// extension shows an empty text instead.
void TfrmSelWinCert::UpdateCertInfo() {
  if (FCertificate == nullptr) {
    dlbPrivateKey->setText("None");
    dlbUsage->setText("None");
    return;
  }
  dlbPrivateKey->setText(FCertificate->GetPrivateKeyExists() ? "Var" : "None");
  dlbUsage->setText(Q(StoreCertificateUsageText(*FCertificate)));
}

// Asked by done for result 1 only. The null test has to come first, because the eligibility test
// dereferences the pointer.
bool TfrmSelWinCert::FormCloseQuery() {
  if (FCertificate == nullptr) {
    FUI.ShowMessage(u"Lütfen sertifika seçin!");
    return false;
  }
  if (!IsEligibleStoreCertificate(*FCertificate)) {
    FUI.ShowMessage(u"Lütfen mali mühür digital imza sertifikasını seçin!");
    return false;
  }
  return true;
}

// Returning without QDialog::done leaves the loop of exec running, so the user can pick another
// row.
void TfrmSelWinCert::done(int result) {
  if (result == 1 && !FormCloseQuery()) return;
  QDialog::done(result);
}

// On any result but 1, cert keeps what it held before.
int ShowSelectCertificateForm(TWizardUI& ui, QWidget* parent, std::unique_ptr<TWizardCertificate>& cert) {
  TfrmSelWinCert dialog(ui, parent);
  int result = dialog.exec();
  if (result == 1) {
    if (TElX509Certificate* chosen = dialog.SelectedCertificate()) {
      auto copy = std::make_unique<TElX509Certificate>();
      // The chosen certificate belongs to the dialog's storage, which goes when this function
      // returns, so the copy is made while the dialog still exists.
      chosen->Clone(copy.get(), true);
      cert = std::make_unique<TWizardCertificate>(std::move(copy));
    } else {
      // FormCloseQuery already refuses 1 without a certificate; this branch makes sure that a
      // returned 1 comes with cert filled.
      result = 2;
    }
  }
  return result;
}

}  // namespace selvaro
