#include "app/FormWizard.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontMetrics>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QTest>
#include <QTreeWidget>

#include <fstream>
#include <functional>

#include "AppDoubles.h"
#include "app/WizardPictures.h"
#include "app/WizardUI.h"

namespace selvaro {
namespace {

using namespace selvaro::testing;

QString Q(const UString& s) { return QString::fromStdU16String(s); }

class WizardTest : public TTempRoot {
 protected:
  void SetUp() override {
    EnsureApplication();
    TTempRoot::SetUp();
    FPortal = std::make_shared<TScriptedPortal>();
    FPortal->Services = {{UserAccountSignProcType::PROCESS, u"e-Fatura Aktivasyonu"},
                         {UserAccountSignProcType::EARCHIVEPROCESS, u"e-Arşiv Aktivasyonu"}};
    FPortal->Documents[UserAccountSignProcType::PROCESS] = BytesOf("<Fatura/>");
    FPortal->Documents[UserAccountSignProcType::EARCHIVEPROCESS] = BytesOf("<Arsiv/>");
    FConfig = FRoot + "/selvaro.ini";
  }
  void TearDown() override {
    FWizard.reset();
    TTempRoot::TearDown();
  }

  TfrmWizard& Show() {
    TWizardEnvironment environment;
    environment.UI = FUseQtUI ? static_cast<TWizardUI*>(FUseQtUI) : &FUI;
    environment.ServiceFactory = FakeFactory(FPortal);
    environment.CertificateChoice = &FChoice;
    environment.CounterSigner = &FSigner;
    environment.ConfigFileName = FConfig;
    FWizard = std::make_unique<TfrmWizard>(std::move(environment));
    FWizard->show();
    return *FWizard;
  }
  template <class T>
  T* Find(const char* name) {
    T* w = FWizard->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  void Click(const char* name) { QTest::mouseClick(Find<QPushButton>(name), Qt::LeftButton); }
  QListWidget* Services() { return Find<QListWidget>("chkListServices"); }
  QTreeWidget* Results() { return Find<QTreeWidget>("listSigningResult"); }
  int Page() { return FWizard->ActivePage(); }

  // Login with the scripted services and stop on the services page.
  void LogIn() {
    Show();
    Find<QLineEdit>("edtUserName")->setText("kullanici");
    Find<QLineEdit>("edtPassword")->setText("sifre");
    Click("btnLogin");
    ASSERT_EQ(Page(), TfrmWizard::pageServices);
  }
  // Chooses a token certificate through the dialog double.
  void ChooseCertificate(std::string fixture = kSealCert, std::string name = "A") {
    FChoice.Answers.push_back({1, fixture, name});
    Click("btnSelCert");
  }
  // Everything up to the certificate page with a certificate chosen.
  void ReachSigningPageWithCertificate() {
    LogIn();
    Click("btnNext");
    ASSERT_EQ(Page(), TfrmWizard::pageSigning);
    ChooseCertificate();
  }
  struct TButtons {
    bool prevVisible, prevEnabled, nextVisible, nextEnabled, cancelVisible, cancelEnabled;
    bool operator==(const TButtons&) const = default;
  };
  TButtons Buttons() {
    auto* prev = Find<QPushButton>("btnPrev");
    auto* next = Find<QPushButton>("btnNext");
    auto* cancel = Find<QPushButton>("btnCancel");
    return {prev->isVisible(), prev->isEnabled(), next->isVisible(), next->isEnabled(), cancel->isVisible(),
            cancel->isEnabled()};
  }
  std::vector<UString> Messages() const {
    std::vector<UString> texts;
    for (const auto& box : FUI.Boxes) texts.push_back(box.Text);
    return texts;
  }

  TRecordingUI FUI;
  TWizardUI* FUseQtUI = nullptr;  // the real message boxes instead of the recording double
  std::shared_ptr<TScriptedPortal> FPortal;
  TEventLog FLog;
  TFakeCertificateChoice FChoice{&FLog};
  TFakeCounterSigner FSigner;
  std::string FConfig;
  std::unique_ptr<TfrmWizard> FWizard;
};

TEST_F(WizardTest, WindowAndLoginPageAsTheUserFirstSeesThem) {
  TfrmWizard& wizard = Show();
  EXPECT_EQ(wizard.windowTitle(), "Quenta Hizmet Selvaro ");
  EXPECT_EQ(wizard.size(), QSize(513, 369));
  EXPECT_FALSE(wizard.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(wizard.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(Page(), TfrmWizard::pageLogin);
  EXPECT_EQ(Find<QStackedWidget>("pageControl")->count(), 5);
  EXPECT_EQ(Buttons(), (TButtons{false, true, false, true, false, true}));

  auto* url = Find<QLineEdit>("edtServiceURL");
  EXPECT_FALSE(url->isEnabled());
  EXPECT_EQ(url->text(), Q(kPortalBaseURL));
  EXPECT_EQ(Find<QLineEdit>("edtUserName")->text(), "");
  EXPECT_EQ(Find<QLineEdit>("edtUserName")->maxLength(), 36);
  auto* password = Find<QLineEdit>("edtPassword");
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  EXPECT_EQ(password->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, password), '*');
  EXPECT_EQ(Find<QPushButton>("btnLogin")->text(), "Giriş");
  EXPECT_EQ(Find<QPushButton>("btnCancelLogin")->text(), "Vazgeç");
  EXPECT_EQ(Find<QComboBox>("comboCardLib")->currentText(), "PKCS #11");
  EXPECT_EQ(Find<QComboBox>("comboCardLib")->itemText(0), "Crytpo Api");
  EXPECT_TRUE(Find<QLineEdit>("edtCertSerial")->isReadOnly());
  EXPECT_TRUE(FUI.Boxes.empty());
}

// The edit's limit of 36 is for typing: a longer user name from the file is shown and sent whole,
// while typing still stops at 36 characters (or at the configured name's length, when longer).
TEST_F(WizardTest, ALongUserNameFromTheFileIsNeverCut) {
  const QString longName = QStringLiteral("muhasebe.departmani@ornek-ticaret-anonim-sirketi.com.tr");
  ASSERT_GT(longName.size(), 36);
  std::ofstream(FConfig, std::ios::binary) << "[Settings]\nuserName=" << longName.toStdString() << "\npassword=p\n";
  Show();
  auto* user = Find<QLineEdit>("edtUserName");
  EXPECT_EQ(user->text(), longName);
  Click("btnLogin");
  ASSERT_EQ(Page(), TfrmWizard::pageServices);
  ASSERT_FALSE(FPortal->Calls.empty());
  EXPECT_EQ(FPortal->Calls.back().second.UserName, longName.toStdU16String());
  user->selectAll();
  QTest::keyClicks(user, QString(longName.size() + 10, QLatin1Char('a')));
  EXPECT_EQ(user->text().size(), longName.size());

  // Without the file the typing limit is the form's.
  std::filesystem::remove(FConfig);
  Show();
  user = Find<QLineEdit>("edtUserName");
  QTest::keyClicks(user, QString(50, QLatin1Char('a')));
  EXPECT_EQ(user->text().size(), 36);
}

TEST_F(WizardTest, ConfigurationFillsTheLoginEditsOnlyFromItsSettingsSection) {
  const struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    QString url, user, password;
  } cases[] = {
      {"no file", nullptr, Q(kPortalBaseURL), "", ""},
      {"no Settings section", "[Other]\nServiceURL=https://other.example/\nuserName=x\n", Q(kPortalBaseURL), "", ""},
      {"all keys", "[settings]\r\nSERVICEURL = https://test.portal.example/ws/ \r\nuserName=ayşe\r\npassword= p=ş; \r\n",
       "https://test.portal.example/ws/", "ayşe", "p=ş;"},
      {"only a user", "[Settings]\nuserName=ali\n", Q(kPortalBaseURL), "ali", ""},
      {"quoted values", "[Settings]\nServiceURL=\"https://quoted.example/\"\nuserName='ali'\npassword=\"\"\n",
       "https://quoted.example/", "ali", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(FConfig);
    if (c.content) std::ofstream(FConfig, std::ios::binary) << c.content;
    Show();
    EXPECT_EQ(Find<QLineEdit>("edtServiceURL")->text(), c.url);
    EXPECT_EQ(Find<QLineEdit>("edtUserName")->text(), c.user);
    EXPECT_EQ(Find<QLineEdit>("edtPassword")->text(), c.password);
  }
  // The configured URL (its quotes gone) is the one the login uses, though the user cannot edit it.
  Find<QLineEdit>("edtPassword")->setFocus();
  QTest::keyClick(Find<QLineEdit>("edtPassword"), Qt::Key_Return);  // Enter logs in
  EXPECT_EQ(Page(), TfrmWizard::pageServices);
  ASSERT_FALSE(FPortal->URLs.empty());
  EXPECT_EQ(FPortal->URLs.back(), u"https://quoted.example/useraccountservice.svc");
}

TEST_F(WizardTest, WholeRoadSignsTheTickedServices) {
  LogIn();
  auto* list = Services();
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(list->item(0)->text(), "e-Fatura Aktivasyonu");
  EXPECT_EQ(list->item(1)->text(), "e-Arşiv Aktivasyonu");
  EXPECT_EQ(list->item(0)->checkState(), Qt::Checked);
  EXPECT_EQ(list->item(1)->checkState(), Qt::Checked);
  EXPECT_EQ(Buttons(), (TButtons{true, false, true, true, true, true}));
  EXPECT_EQ(Find<QPushButton>("btnCancel")->text(), "Kapat");

  list->item(0)->setCheckState(Qt::Unchecked);
  Click("btnNext");
  ASSERT_EQ(Page(), TfrmWizard::pageSigning);
  EXPECT_EQ(Buttons(), (TButtons{true, true, true, true, true, true}));

  // Back to the services with the ticks kept, and forward again.
  Click("btnPrev");
  ASSERT_EQ(Page(), TfrmWizard::pageServices);
  EXPECT_EQ(list->item(0)->checkState(), Qt::Unchecked);
  EXPECT_EQ(list->item(1)->checkState(), Qt::Checked);
  Click("btnNext");
  ASSERT_EQ(Page(), TfrmWizard::pageSigning);

  ChooseCertificate();
  EXPECT_EQ(FChoice.TokenDialogs, 1);
  EXPECT_EQ(Find<QLineEdit>("edtCertSerial")->text(), "ÖRNEK TİCARET A.Ş. (1234567890)");
  Click("btnNext");

  ASSERT_EQ(Page(), TfrmWizard::pageFinal);
  EXPECT_EQ(FPortal->TitleRequests.front(), (std::pair<UString, UString>{u"ÖRNEK TİCARET A.Ş.", u"1234567890"}));
  ASSERT_EQ(Results()->topLevelItemCount(), 1);
  QTreeWidgetItem* row = Results()->topLevelItem(0);
  EXPECT_EQ(row->text(0), "e-Arşiv Aktivasyonu.  Sonuç: Başarılı");
  EXPECT_TRUE(SamePicture(row->icon(0), 1));
  EXPECT_EQ(Find<QLabel>("Label10")->text(), "İmzalama işlemi sonucu aşağıdaki gibidir");
  EXPECT_EQ(Buttons(), (TButtons{false, true, false, false, true, true}));
  EXPECT_FALSE(FUI.Hourglass);
  EXPECT_GE(FUI.HourglassShown, 1);
  EXPECT_TRUE(FUI.Boxes.empty());

  EXPECT_EQ(FPortal->Uploads.size(), 1u);
  EXPECT_EQ(FPortal->Uploads[UserAccountSignProcType::EARCHIVEPROCESS], TFakeCounterSigner::Signed("<Arsiv/>"));
  EXPECT_EQ(FSigner.SignedWith, std::vector<UString>{u"ÖRNEK TİCARET A.Ş."});

  Click("btnCancel");
  EXPECT_FALSE(FWizard->isVisible());
}

TEST_F(WizardTest, LoginFailuresStayOnTheLoginPage) {
  for (const TFault& fault : {TFault{TFault::Remote, "Kullanıcı adı veya şifre hatalı"},
                             TFault{TFault::Transport, "Failed to connect to 127.0.0.1 port 9"}}) {
    FPortal->LoginFault = fault;
    FUI.Boxes.clear();
    Show();
    Click("btnLogin");
    EXPECT_EQ(Page(), TfrmWizard::pageLogin);
    ASSERT_EQ(FUI.Boxes.size(), 1u);
    EXPECT_EQ(Q(FUI.Boxes[0].Text).toStdString(), fault.Text);
    EXPECT_EQ(Services()->count(), 0);
    EXPECT_TRUE(FWizard->isVisible());
  }
  // The user may try again.
  FPortal->LoginFault = {};
  Click("btnLogin");
  EXPECT_EQ(Page(), TfrmWizard::pageServices);
}

TEST_F(WizardTest, EmptyServiceListEndsTheProgram) {
  FPortal->Services.clear();
  Show();
  Click("btnLogin");
  EXPECT_EQ(Messages(), std::vector<UString>{u"Hesaba ait imza bekleyen hizmet bulunmamaktadır"});
  EXPECT_FALSE(FWizard->isVisible());
}

TEST_F(WizardTest, NothingTickedOrNoCertificateStays) {
  LogIn();
  for (int i = 0; i < Services()->count(); ++i) Services()->item(i)->setCheckState(Qt::Unchecked);
  Click("btnNext");
  EXPECT_EQ(Page(), TfrmWizard::pageServices);
  EXPECT_EQ(Messages(), std::vector<UString>{u"Lütfen imzalanacak hizmetleri seçin"});

  Services()->item(1)->setCheckState(Qt::Checked);
  Click("btnNext");
  ASSERT_EQ(Page(), TfrmWizard::pageSigning);
  FUI.Boxes.clear();
  Click("btnNext");
  EXPECT_EQ(Page(), TfrmWizard::pageSigning);
  EXPECT_EQ(Messages(), std::vector<UString>{u"Lütfen geçerli bir sertifika seçin"});
  EXPECT_TRUE(FPortal->TitleRequests.empty());
}

TEST_F(WizardTest, TitleCheckAnswers) {
  const struct Case {
    const char* name;
    TTitleAnswer answer;
    std::deque<bool> userAnswers;
    int page;
    std::vector<UString> boxes;
    bool quits;
    int updates;
  } cases[] = {
      {"1 signs", {true, 1, u"ignored", {}}, {}, TfrmWizard::pageFinal, {}, false, 0},
      {"-1 answered no", {true, -1, u"Ünvan uyuşmuyor, güncellensin mi?", {}}, {false}, TfrmWizard::pageSigning,
       {u"Ünvan uyuşmuyor, güncellensin mi?"}, false, 0},
      {"-1 answered yes", {true, -1, u"Ünvan uyuşmuyor, güncellensin mi?", {}}, {true}, TfrmWizard::pageSigning,
       {u"Ünvan uyuşmuyor, güncellensin mi?", u"Ünvan güncellendi"}, true, 1},
      {"-2 with a message", {true, -2, u"Vergi numarası hesapla uyuşmuyor", {}}, {}, TfrmWizard::pageSigning,
       {u"Vergi numarası hesapla uyuşmuyor"}, false, 0},
      {"-2 without a message", {true, -2, u"", {}}, {}, TfrmWizard::pageSigning,
       {u"Sunucudan bir mesaj gelmedi ! (ValidateUserTitle = -2)"}, false, 0},
      {"0: a result without a code", {true, std::nullopt, u"", {}}, {}, TfrmWizard::pageSigning,
       {u"Sunucudan bir mesaj gelmedi ! (ValidateUserTitle = 0)"}, false, 0},
      {"2: the check raised a fault", {true, 1, u"", {TFault::Remote, "Oturum süresi doldu"}}, {},
       TfrmWizard::pageSigning, {u"Sertifika bilgileri doğrulanamadı (Oturum süresi doldu)"}, false, 0},
      {"3: the check failed here", {true, 1, u"", {TFault::Transport, "Timeout was reached"}}, {},
       TfrmWizard::pageSigning, {u"Sertifika bilgileri doğrulanamadı"}, false, 0},
      {"3: no result", {false, 1, u"", {}}, {}, TfrmWizard::pageSigning, {u"Sertifika bilgileri doğrulanamadı"},
       false, 0},
      {"99 with a message", {true, 99, u"Bilinmeyen durum", {}}, {}, TfrmWizard::pageSigning,
       {u"Bilinmeyen durum"}, false, 0},
      {"99 without a message", {true, 99, u"", {}}, {}, TfrmWizard::pageSigning,
       {u"Sunucudan bir mesaj gelmedi ! (ValidateUserTitle = 99)"}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *FPortal = TScriptedPortal{};
    FPortal->Services = {{UserAccountSignProcType::PROCESS, u"e-Fatura"}};
    FPortal->Validation = c.answer;
    FPortal->Update = {true, 1, u"Ünvan güncellendi", {}};
    FUI = TRecordingUI{};
    FUI.Answers = c.userAnswers;
    ReachSigningPageWithCertificate();
    Click("btnNext");
    EXPECT_EQ(Page(), c.page);
    EXPECT_EQ(Messages(), c.boxes);
    EXPECT_EQ(FUI.QuitCalls, c.quits ? 1 : 0);
    EXPECT_EQ(FPortal->UpdateTitleCalls, c.updates);
    EXPECT_EQ(FPortal->Uploads.size(), c.page == TfrmWizard::pageFinal ? 1u : 0u);
    EXPECT_FALSE(FUI.Hourglass);
    EXPECT_TRUE(FUI.Answers.empty());
  }
}

TEST_F(WizardTest, TitleUpdateWithoutAMessageShowsTheCode) {
  FPortal->Validation = {true, -1, u"Güncellensin mi?", {}};
  FPortal->Update = {true, -5, u"", {}};
  FUI.Answers = {true};
  ReachSigningPageWithCertificate();
  Click("btnNext");
  EXPECT_EQ(Messages(), (std::vector<UString>{u"Güncellensin mi?", u"Sunucudan bir mesaj gelmedi ! (UpdateUserTitle) res:-5"}));
  EXPECT_EQ(FUI.QuitCalls, 1);
  // During the login, the check, the update and the token's close as the program ends.
  EXPECT_EQ(FUI.HourglassShown, 4);
  EXPECT_FALSE(FUI.Hourglass);
}

TEST_F(WizardTest, ResultRowsShowEachOutcomeAndWidenForLongMessages) {
  FPortal->Services = {{UserAccountSignProcType::PROCESS, u"e-Fatura"},
                       {UserAccountSignProcType::EARCHIVEPROCESS, u"e-Arşiv"},
                       {UserAccountSignProcType::EBOOKPROCESS, u"e-Defter"}};
  FPortal->Documents[UserAccountSignProcType::EBOOKPROCESS] = BytesOf("<Defter/>");
  FPortal->DownloadFaults[UserAccountSignProcType::EARCHIVEPROCESS] = {TFault::Remote, "Belge bulunamadı"};
  FPortal->DownloadFaults[UserAccountSignProcType::EBOOKPROCESS] = {TFault::Transport, "Operation timed out"};
  ReachSigningPageWithCertificate();
  const int widthBefore = Results()->columnWidth(0);
  Click("btnNext");
  ASSERT_EQ(Page(), TfrmWizard::pageFinal);
  ASSERT_EQ(Results()->topLevelItemCount(), 3);
  const struct {
    QString text;
    int picture;
  } expected[] = {
      {"e-Fatura.  Sonuç: Başarılı", 1},
      {"e-Arşiv.  Sonuç: İmza verisi indirilemedi (Belge bulunamadı)", 2},
      {"e-Defter.  Sonuç: İmza verisi indirilemedi", 3},
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Results()->topLevelItem(i)->text(0), expected[i].text);
    EXPECT_TRUE(SamePicture(Results()->topLevelItem(i)->icon(0), expected[i].picture)) << i;
  }
  EXPECT_EQ(FPortal->Uploads.size(), 1u);
  // A message longer than 10 characters widens the column to 8 per character + 500; a shorter one
  // after it never narrows it again ("İmza verisi indirilemedi (Belge bulunamadı)" is 43).
  EXPECT_NE(widthBefore, 8 * 43 + 500);
  EXPECT_EQ(Results()->columnWidth(0), 8 * 43 + 500);
}

// Every row's whole text is readable once the window is on the screen: the column is at least as
// wide as each row's picture and text. A picture of the final page is kept beside the test for
// a person to look at.
TEST_F(WizardTest, FinalPageShowsEveryRowWhole) {
  const struct {
    const char* name;
    std::vector<std::pair<UserAccountSignProcType, UString>> services;
    bool failThird;
  } cases[] = {
      {"two successes", {{UserAccountSignProcType::PROCESS, u"e-Fatura Aktivasyonu"},
                         {UserAccountSignProcType::EARCHIVEPROCESS, u"e-Arşiv Aktivasyonu"}}, false},
      {"two successes and one failure", {{UserAccountSignProcType::PROCESS, u"e-Fatura Aktivasyonu"},
                                         {UserAccountSignProcType::EARCHIVEPROCESS, u"e-Arşiv Aktivasyonu"},
                                         {UserAccountSignProcType::EBOOKPROCESS, u"e-Defter Aktivasyonu"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FPortal->Services = c.services;
    FPortal->Documents[UserAccountSignProcType::EBOOKPROCESS] = BytesOf("<Defter/>");
    if (c.failThird)
      FPortal->DownloadFaults[UserAccountSignProcType::EBOOKPROCESS] = {TFault::Remote, "Hizmet bulunamadı"};
    ReachSigningPageWithCertificate();
    Click("btnNext");
    ASSERT_EQ(Page(), TfrmWizard::pageFinal);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(FWizard.get()));
    QTreeWidget* results = Results();
    ASSERT_EQ(results->topLevelItemCount(), static_cast<int>(c.services.size()));
    const QFontMetrics metrics(results->font());
    for (int i = 0; i < results->topLevelItemCount(); ++i) {
      const QTreeWidgetItem* row = results->topLevelItem(i);
      const int needed = results->iconSize().width() + metrics.horizontalAdvance(row->text(0));
      EXPECT_LE(needed, results->columnWidth(0)) << row->text(0).toStdString();
      EXPECT_LE(results->visualItemRect(row).left(), 0);
    }
    EXPECT_GE(results->columnWidth(0), results->viewport()->width());
    const QString picture = QStringLiteral("final-page-%1.png").arg(c.failThird ? "with-failure" : "successes");
    EXPECT_NE(SaveScreenshot(*FWizard, picture), "") << picture.toStdString();
    FWizard.reset();
    *FPortal = TScriptedPortal{};
  }
}

// A long reason from the portal stays readable: the row carries its whole text as a tooltip, and
// the column reaches the text's end, to which the list scrolls. The picture shows the cut row.
TEST_F(WizardTest, LongServerReasonIsReadableWhole) {
  const std::string reason =
      "Hizmet belgesi imzalanmaya uygun değil: belgenin uygulama alanındaki imza, hesabın kayıtlı "
      "mali mühür sertifikası ile uyuşmuyor; lütfen portaldaki firma bilgilerinizi kontrol edip "
      "işlemi yeniden başlatınız veya müşteri hizmetleri ile iletişime geçiniz (hata kodu 4711)";
  FPortal->DownloadFaults[UserAccountSignProcType::EARCHIVEPROCESS] = {TFault::Remote, reason};
  ReachSigningPageWithCertificate();
  Click("btnNext");
  ASSERT_EQ(Page(), TfrmWizard::pageFinal);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(FWizard.get()));
  QTreeWidget* results = Results();
  ASSERT_EQ(results->topLevelItemCount(), 2);
  const QString longRow =
      QStringLiteral("e-Arşiv Aktivasyonu.  Sonuç: İmza verisi indirilemedi (") + QString::fromStdString(reason) + ")";
  EXPECT_EQ(results->topLevelItem(1)->text(0), longRow);
  const QFontMetrics metrics(results->font());
  for (int i = 0; i < 2; ++i) {
    const QTreeWidgetItem* row = results->topLevelItem(i);
    EXPECT_EQ(row->toolTip(0), row->text(0));
    EXPECT_LE(results->iconSize().width() + metrics.horizontalAdvance(row->text(0)), results->columnWidth(0));
  }
  EXPECT_GT(metrics.horizontalAdvance(longRow), results->viewport()->width());  // it is cut on the screen
  EXPECT_GE(results->horizontalScrollBar()->maximum(), results->columnWidth(0) - results->viewport()->width());
  EXPECT_NE(SaveScreenshot(*FWizard, "final-page-long-reason.png"), "");
}

// Answers the next message boxes of the real UI as they open, recording what each showed and
// how its label renders it.
class TBoxAnswerer {
 public:
  struct TSeen {
    QString Text;
    Qt::TextFormat LabelFormat = Qt::AutoText;
    QString LabelText;
  };
  explicit TBoxAnswerer(QMessageBox::StandardButton answer) : FAnswer(answer) {
    QObject::connect(&FTimer, &QTimer::timeout, [this] { Poll(); });
    FTimer.start(10);
  }
  std::vector<TSeen> Seen;

 private:
  void Poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    TSeen seen;
    seen.Text = box->text();
    // The label that draws the box's text is the one holding it.
    for (QLabel* label : box->findChildren<QLabel*>())
      if (label->text() == box->text()) seen.LabelFormat = label->textFormat(), seen.LabelText = label->text();
    Seen.push_back(seen);
    QAbstractButton* button = box->button(FAnswer);
    if (!button) button = box->button(QMessageBox::Ok);
    button->click();
  }
  QMessageBox::StandardButton FAnswer;
  QTimer FTimer;
};

// Text from the portal (fault strings, resultMsg) is shown as it was sent, never as markup that
// could style the box or load a local picture.
TEST_F(WizardTest, ServerTextWithMarkupIsShownAsLiteralText) {
  const std::string markup = "<b>Kalın</b> <font color=red>kırmızı</font> <img src=\"/usr/share/pixmaps/x.png\">";
  const QString literal = QString::fromStdString(markup);
  TQtWizardUI qtUI;
  const struct {
    const char* name;
    std::function<void()> run;
    QString expected;  // what the box or the row must show
    bool inRow;
  } cases[] = {
      {"login error",
       [&] {
         FPortal->LoginFault = {TFault::Remote, markup};
         Click("btnLogin");
       },
       literal, false},
      {"title question",
       [&] {
         FPortal->Validation = {true, -1, literal.toStdU16String(), {}};
         Click("btnLogin");
         Click("btnNext");
         ChooseCertificate();
         Click("btnNext");  // the question is answered No: the wizard stays
       },
       literal, false},
      {"result row",
       [&] {
         FPortal->DownloadFaults[UserAccountSignProcType::PROCESS] = {TFault::Remote, markup};
         Click("btnLogin");
         Click("btnNext");
         ChooseCertificate();
         Click("btnNext");
       },
       QStringLiteral("e-Fatura Aktivasyonu.  Sonuç: İmza verisi indirilemedi (") + literal + ")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *FPortal = TScriptedPortal{};
    FPortal->Services = {{UserAccountSignProcType::PROCESS, u"e-Fatura Aktivasyonu"}};
    FPortal->Documents[UserAccountSignProcType::PROCESS] = BytesOf("<Fatura/>");
    FUseQtUI = &qtUI;
    Show();
    qtUI.SetParent(FWizard.get());
    Find<QLineEdit>("edtUserName")->setText("kullanici");
    TBoxAnswerer answerer(QMessageBox::No);
    c.run();
    if (c.inRow) {
      ASSERT_EQ(Page(), TfrmWizard::pageFinal);
      EXPECT_EQ(Results()->topLevelItem(0)->text(0), c.expected);
      EXPECT_TRUE(answerer.Seen.empty());
    } else {
      ASSERT_EQ(answerer.Seen.size(), 1u);
      EXPECT_EQ(answerer.Seen[0].Text, c.expected);
      EXPECT_EQ(answerer.Seen[0].LabelFormat, Qt::PlainText);
      EXPECT_EQ(answerer.Seen[0].LabelText, c.expected);
    }
    FWizard.reset();
    FUseQtUI = nullptr;
  }
  // The error box of a failing handler too.
  TBoxAnswerer answerer(QMessageBox::Ok);
  qtUI.SetParent(nullptr);
  qtUI.ShowError(literal.toStdU16String());
  ASSERT_EQ(answerer.Seen.size(), 1u);
  EXPECT_EQ(answerer.Seen[0].LabelFormat, Qt::PlainText);
  EXPECT_EQ(answerer.Seen[0].LabelText, literal);
}

// Enter presses the focused button, as on a dialog: "Vazgeç" closes the window, "Giriş" logs in.
TEST_F(WizardTest, EnterPressesTheFocusedButton) {
  Show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(FWizard.get()));
  auto* cancel = Find<QPushButton>("btnCancelLogin");
  cancel->setFocus();
  ASSERT_EQ(FWizard->focusWidget(), cancel);
  QTest::keyClick(cancel, Qt::Key_Return);
  EXPECT_FALSE(FWizard->isVisible());
  EXPECT_TRUE(FPortal->URLs.empty());

  Show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(FWizard.get()));
  auto* login = Find<QPushButton>("btnLogin");
  login->setFocus();
  QTest::keyClick(login, Qt::Key_Enter);
  EXPECT_EQ(Page(), TfrmWizard::pageServices);
  EXPECT_EQ(FPortal->URLs.size(), 1u);
}

TEST_F(WizardTest, UploadRefusedAndSigningFailureAreRowsNotErrors) {
  FSigner.Result = -1;
  FPortal->Services = {{UserAccountSignProcType::PROCESS, u"e-Fatura"}};
  ReachSigningPageWithCertificate();
  Click("btnNext");
  ASSERT_EQ(Results()->topLevelItemCount(), 1);
  EXPECT_EQ(Results()->topLevelItem(0)->text(0), "e-Fatura.  Sonuç: İmzalama başarısız");
  EXPECT_TRUE(SamePicture(Results()->topLevelItem(0)->icon(0), 3));
  EXPECT_TRUE(FUI.Boxes.empty());

  FWizard.reset();
  FSigner.Result = 1;
  FPortal->UploadFault = {TFault::Remote, "İmza geçersiz"};
  FPortal->TitleRequests.clear();
  ReachSigningPageWithCertificate();
  Click("btnNext");
  ASSERT_EQ(Results()->topLevelItemCount(), 1);
  EXPECT_EQ(Results()->topLevelItem(0)->text(0), "e-Fatura.  Sonuç: İmza verisi gönderilemedi. (İmza geçersiz)");
  EXPECT_TRUE(SamePicture(Results()->topLevelItem(0)->icon(0), 2));
}

TEST_F(WizardTest, LongTurkishDescriptionIsCutAt255Characters) {
  UString description;
  while (description.size() < 300) description += u"Çığ düşü ";
  FPortal->Services = {{UserAccountSignProcType::PROCESS, description}};
  LogIn();
  EXPECT_EQ(Services()->item(0)->text(), Q(description.substr(0, 255)));
  EXPECT_EQ(Services()->item(0)->toolTip(), Services()->item(0)->text());  // wider than the list
}

TEST_F(WizardTest, CertificateCaptionAndTheStoreDialog) {
  LogIn();
  Click("btnNext");
  Find<QComboBox>("comboCardLib")->setCurrentIndex(0);
  FChoice.Answers.push_back({1, kPortalCert, "S"});
  Click("btnSelCert");
  EXPECT_EQ(FChoice.StoreDialogs, 1);
  EXPECT_EQ(FChoice.StoragesMade, 0);
  EXPECT_EQ(Find<QLineEdit>("edtCertSerial")->text(), "Portal Test İmzacısı ()");
}

TEST_F(WizardTest, CancelledChoiceKeepsTheCertificateAndDropsItsStorage) {
  ReachSigningPageWithCertificate();  // certificate A from storage 1
  FLog.clear();
  FChoice.Answers.push_back({2, "", ""});
  Click("btnSelCert");
  EXPECT_EQ(FLog, (TEventLog{"storage 2 closed", "storage 2 released"}));
  EXPECT_EQ(Find<QLineEdit>("edtCertSerial")->text(), "ÖRNEK TİCARET A.Ş. (1234567890)");
  ASSERT_NE(FWizard->Certificate(), nullptr);
  EXPECT_EQ(FWizard->Certificate()->SubjectCommonName(), u"ÖRNEK TİCARET A.Ş.");
}

TEST_F(WizardTest, FailingDialogClosesItsStorageAndKeepsTheCertificate) {
  ReachSigningPageWithCertificate();  // certificate A from storage 1
  FLog.clear();
  FChoice.ThrowInDialog = true;
  Click("btnSelCert");
  EXPECT_EQ(FLog, (TEventLog{"storage 2 closed", "storage 2 released"}));
  ASSERT_EQ(FUI.Boxes.size(), 1u);
  EXPECT_EQ(FUI.Boxes[0].Kind, "error");
  EXPECT_EQ(FUI.Boxes[0].Text, u"token dialog failed");
  EXPECT_EQ(Find<QLineEdit>("edtCertSerial")->text(), "ÖRNEK TİCARET A.Ş. (1234567890)");
  ASSERT_NE(FWizard->Certificate(), nullptr);
}

// Closing a token storage logs out and finalizes its module, which a slow card answers slowly: the
// wizard closes a storage as it runs a portal call, off its own thread with the wait cursor and its
// buttons shown disabled, for a cancelled choice, a failed dialog and the storage a new choice
// replaces; at exit, before the window goes.
TEST_F(WizardTest, TokenStoragesCloseOffTheWindowsThread) {
  std::vector<TCloseSeen> seen;
  FChoice.CloseSeen = &seen;
  FChoice.UI = &FUI;
  std::vector<bool> buttonsBefore;
  FChoice.LookAtClose = [&](TCloseSeen& s) {
    if (!FWizard) return;  // the window is being destroyed
    s.WindowShown = FWizard->isVisible();
    s.ButtonsOff = true;
    for (QAbstractButton* button : FWizard->findChildren<QAbstractButton*>()) s.ButtonsOff &= !button->isEnabled();
  };
  auto buttonStates = [&] {
    std::vector<bool> states;
    for (QAbstractButton* button : FWizard->findChildren<QAbstractButton*>()) states.push_back(button->isEnabled());
    return states;
  };
  ReachSigningPageWithCertificate();      // storage 1
  buttonsBefore = buttonStates();
  ChooseCertificate(kPersonCert, "B");    // storage 2 replaces storage 1
  FChoice.Answers.push_back({2, "", ""});  // storage 3, cancelled
  Click("btnSelCert");
  FChoice.ThrowInDialog = true;           // storage 4, its dialog fails
  Click("btnSelCert");
  FUI.Boxes.clear();
  EXPECT_EQ(buttonStates(), buttonsBefore) << "the buttons did not come back as they were";
  EXPECT_EQ(seen, (std::vector<TCloseSeen>(3, TCloseSeen{false, true, true, true})));
  FLog.clear();
  Click("btnCancel");  // "Kapat": storage 2 is given back, then the window goes
  EXPECT_EQ(seen, (std::vector<TCloseSeen>(4, TCloseSeen{false, true, true, true})));
  EXPECT_EQ(FLog, (TEventLog{"cert B released", "storage 2 closed", "storage 2 released"}));
  EXPECT_FALSE(FWizard->isVisible());
  EXPECT_FALSE(FUI.Hourglass);
  EXPECT_TRUE(FUI.Boxes.empty());
  FWizard.reset();
  EXPECT_EQ(seen.size(), 4u);  // nothing left to close as the window is destroyed
}

// A close request while the card works (its storage closes, or a token certificate signs) says so;
// while the portal works, or a store certificate signs, the question is the portal's.
TEST_F(WizardTest, TheCloseQuestionSaysWhatWorks) {
  const UString card = u"Kartla bir işlem sürüyor. Program, bu işlem bittiğinde kapanacak. Kapatılsın mı?";
  const UString server = u"Sunucuyla bir işlem sürüyor. Program, bu işlem bittiğinde kapanacak. Kapatılsın mı?";
  enum TWhen { kStorageCloses, kTokenSigns, kStoreSigns };
  const struct Case {
    const char* name;
    TWhen when;
    UString question;
  } cases[] = {
      {"a token storage closes", kStorageCloses, card},
      {"a token certificate signs", kTokenSigns, card},
      {"a store certificate signs", kStoreSigns, server},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FUI = TRecordingUI{};
    FUI.Answers = {false};  // "Hayır": the program goes on
    std::vector<TCloseSeen> seen;
    bool requested = false;
    auto requestClose = [&] {
      requested = OnGuiThread([&] {
        QCloseEvent request;  // as the window system delivers it to the window
        QCoreApplication::sendEvent(FWizard->windowHandle(), &request);
      });
    };
    FChoice.CloseSeen = c.when == kStorageCloses ? &seen : nullptr;
    FChoice.LookAtClose = [&](TCloseSeen&) {
      if (!FWizard) return;  // the window is being destroyed
      QCloseEvent request;
      QCoreApplication::sendEvent(FWizard->windowHandle(), &request);
      requested = true;
    };
    FSigner.During = c.when == kStorageCloses ? std::function<void()>() : std::function<void()>(requestClose);
    ReachSigningPageWithCertificate();  // a token certificate from storage 1
    if (c.when == kStorageCloses) ChooseCertificate(kPersonCert, "B");  // storage 1 closes
    if (c.when == kStoreSigns) {
      Find<QComboBox>("comboCardLib")->setCurrentIndex(0);
      ChooseCertificate(kPortalCert, "C");
    }
    if (c.when != kStorageCloses) Click("btnNext");
    FSigner.During = nullptr;
    EXPECT_TRUE(requested);
    ASSERT_FALSE(FUI.Boxes.empty());
    EXPECT_EQ(FUI.Boxes[0].Kind, "question");
    EXPECT_EQ(FUI.Boxes[0].Text, c.question);
    EXPECT_TRUE(FWizard->isVisible());
    FChoice.CloseSeen = nullptr;
    FChoice.LookAtClose = nullptr;
    FWizard.reset();
  }
}

// "Evet" to the close question while a choice gives back a token storage: the choice made is the
// wizard's already, so the program ends as it always does: each copy released before its storage,
// each storage closed off the window's thread, whatever was chosen.
TEST_F(WizardTest, CloseConfirmedWhileAChoiceGivesBackAStorage) {
  const UString card = u"Kartla bir işlem sürüyor. Program, bu işlem bittiğinde kapanacak. Kapatılsın mı?";
  const struct Case {
    const char* name;
    TFakeCertificateChoice::TAnswer second;  // storage 2's dialog
    TEventLog log;
  } cases[] = {
      {"a second token certificate replaces the first",
       {1, kPersonCert, "B"},
       {"cert A released", "storage 1 closed", "storage 1 released", "cert B released", "storage 2 closed",
        "storage 2 released"}},
      {"a cancelled choice gives back its own storage",
       {2, "", ""},
       {"storage 2 closed", "storage 2 released", "cert A released", "storage 1 closed", "storage 1 released"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FUI = TRecordingUI{};
    FChoice.StoragesMade = 0;
    std::vector<TCloseSeen> seen;
    bool requested = false;
    // The first storage close from now on asks for the close, as the window system delivers it.
    bool armed = false;
    FChoice.CloseSeen = &seen;
    FChoice.LookAtClose = [&](TCloseSeen&) {
      if (!armed || requested || !FWizard) return;
      requested = true;
      QCloseEvent request;
      QCoreApplication::sendEvent(FWizard->windowHandle(), &request);
    };
    // Storages outlive this scope only when an assertion leaves it early.
    const std::shared_ptr<void> unhook(nullptr, [this](void*) {
      FWizard.reset();
      FChoice.CloseSeen = nullptr;
      FChoice.LookAtClose = nullptr;
    });
    ReachSigningPageWithCertificate();  // certificate A from storage 1
    FLog.clear();
    FUI.Answers = {true};  // "Evet"
    armed = true;
    FChoice.Answers.push_back(c.second);
    Click("btnSelCert");
    EXPECT_TRUE(requested);
    ASSERT_EQ(FUI.Boxes.size(), 1u);
    EXPECT_EQ(FUI.Boxes[0].Kind, "question");
    EXPECT_EQ(FUI.Boxes[0].Text, card);
    EXPECT_EQ(FLog, c.log);
    EXPECT_EQ(seen.size(), 2u) << "a storage was not closed through the window's calls";
    for (const TCloseSeen& s : seen) EXPECT_FALSE(s.OnGuiThread) << "a storage closed on the window's thread";
    EXPECT_FALSE(FWizard->isVisible());
    EXPECT_EQ(FUI.QuitCalls, 1);
    EXPECT_FALSE(FUI.Hourglass);
    FLog.clear();
    FWizard.reset();
    EXPECT_EQ(FLog, TEventLog{}) << "left to the window's destruction";
  }
}

// The certificate copy's key lives in the token session: the copy must go before the storage
// closes, both for a new choice and when the window goes away.
TEST_F(WizardTest, CertificateCopyIsReleasedBeforeItsStorageCloses) {
  ReachSigningPageWithCertificate();  // certificate A from storage 1
  FLog.clear();
  ChooseCertificate(kPersonCert, "B");  // from storage 2
  EXPECT_EQ(FLog, (TEventLog{"cert A released", "storage 1 closed", "storage 1 released"}));
  EXPECT_EQ(Find<QLineEdit>("edtCertSerial")->text(), "Çağrı Öztürk (TCKN12345678901)");

  // A store certificate replaces a token one: the token storage goes too.
  FLog.clear();
  Find<QComboBox>("comboCardLib")->setCurrentIndex(0);
  FChoice.Answers.push_back({1, kPortalCert, "C"});
  Click("btnSelCert");
  EXPECT_EQ(FLog, (TEventLog{"cert B released", "storage 2 closed", "storage 2 released"}));

  // Back to a token certificate, then the window goes away.
  Find<QComboBox>("comboCardLib")->setCurrentIndex(1);
  ChooseCertificate(kSealCert, "D");
  FLog.clear();
  FWizard.reset();
  EXPECT_EQ(FLog, (TEventLog{"cert D released", "storage 3 closed", "storage 3 released"}));
}

TEST_F(WizardTest, WithoutCertificateDialogsNothingCanBeChosen) {
  TWizardEnvironment environment;
  environment.UI = &FUI;
  environment.ServiceFactory = FakeFactory(FPortal);
  environment.ConfigFileName = FConfig;
  FWizard = std::make_unique<TfrmWizard>(std::move(environment));
  FWizard->show();
  Click("btnLogin");
  Click("btnNext");
  ASSERT_EQ(Page(), TfrmWizard::pageSigning);
  Click("btnSelCert");
  EXPECT_EQ(FWizard->Certificate(), nullptr);
  EXPECT_EQ(Find<QLineEdit>("edtCertSerial")->text(), "");
  Click("btnNext");
  EXPECT_EQ(Messages(), std::vector<UString>{u"Lütfen geçerli bir sertifika seçin"});
}

TEST_F(WizardTest, CancelOnTheLoginPageClosesTheWindow) {
  Show();
  Click("btnCancelLogin");
  EXPECT_FALSE(FWizard->isVisible());
  EXPECT_TRUE(FPortal->Calls.empty());
}

}  // namespace
}  // namespace selvaro
