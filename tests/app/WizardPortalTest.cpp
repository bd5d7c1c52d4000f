// The wizard against the portal emulator: real widgets, the real SOAP client over HTTP, and
// doubles only for the certificate dialogs and the counter-signature builder. Against a slow
// emulator too: each request leaves from a worker thread while the GUI thread's event loop runs;
// those tests ask the GUI thread, while a request is in flight, what the window shows and where a
// click or a close request made then lands, and run the application's own event loop to see the
// program end.
#include "app/FormWizard.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <QWindow>

#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <netinet/in.h>
#include <sys/socket.h>

#include "AppDoubles.h"
#include "app/SignHelper.h"
#include "app/WizardPictures.h"
#include "tests/portal/PortalEmulator.h"

namespace selvaro {
namespace {

using namespace selvaro::testing;

constexpr int kTestTimeoutMs = 1500;
// Generous bounds for what must happen: reached only when it never does.
constexpr auto kGuiAnswerBound = std::chrono::seconds(30);

QString Base64(const std::string& s) { return QString::fromLatin1(QByteArray::fromStdString(s).toBase64()); }
QString Q(const UString& s) { return QString::fromStdU16String(s); }
std::string Utf8(const UString& s) { return Q(s).toStdString(); }

// The emulator's "services": a list of [kind, description] pairs. Built row by row, since
// QJsonArray{QJsonArray{...}} with one row is a copy under one compiler and a nesting under another.
QJsonArray Services(std::initializer_list<std::pair<QString, QString>> rows) {
  QJsonArray services;
  for (const auto& [kind, description] : rows) services.append(QJsonArray{kind, description});
  return services;
}

// A local port with nobody listening on it.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return 9;
  }
  close(fd);
  return ntohs(address.sin_port);
}

// The real client, with a hook that runs on the GUI thread just before each request leaves.
class TObservedService : public IUserAccountService {
 public:
  using THook = std::function<void(const std::string& operation)>;
  TObservedService(std::unique_ptr<IUserAccountService> inner, THook before)
      : FInner(std::move(inner)), FBefore(std::move(before)) {}

  std::unique_ptr<GetUserAccountDataExResponse> GetUserAccountDataEx(const ::selvaro::GetUserAccountDataEx& p) override {
    return Call("GetUserAccountDataEx", &IUserAccountService::GetUserAccountDataEx, p);
  }
  std::unique_ptr<UpdateUserAccountDataExResponse> UpdateUserAccountDataEx(
      const ::selvaro::UpdateUserAccountDataEx& p) override {
    return Call("UpdateUserAccountDataEx", &IUserAccountService::UpdateUserAccountDataEx, p);
  }
  std::unique_ptr<GetUserAccountServicesListResponse> GetUserAccountServicesList(
      const ::selvaro::GetUserAccountServicesList& p) override {
    return Call("GetUserAccountServicesList", &IUserAccountService::GetUserAccountServicesList, p);
  }
  std::unique_ptr<GetUserAccountServiceDataResponse> GetUserAccountServiceData(
      const ::selvaro::GetUserAccountServiceData& p) override {
    return Call("GetUserAccountServiceData", &IUserAccountService::GetUserAccountServiceData, p);
  }
  std::unique_ptr<UpdateUserAccountServiceDataResponse> UpdateUserAccountServiceData(
      const ::selvaro::UpdateUserAccountServiceData& p) override {
    return Call("UpdateUserAccountServiceData", &IUserAccountService::UpdateUserAccountServiceData, p);
  }
  std::unique_ptr<UserTitleValidationResponse> UserTitleValidation(const ::selvaro::UserTitleValidation& p) override {
    return Call("UserTitleValidation", &IUserAccountService::UserTitleValidation, p);
  }
  std::unique_ptr<UpdateUserTitleResponse> UpdateUserTitle(const ::selvaro::UpdateUserTitle& p) override {
    return Call("UpdateUserTitle", &IUserAccountService::UpdateUserTitle, p);
  }

 private:
  template <class R, class P>
  std::unique_ptr<R> Call(const char* operation, std::unique_ptr<R> (IUserAccountService::*method)(const P&),
                          const P& parameters) {
    FBefore(operation);
    return (FInner.get()->*method)(parameters);
  }

  std::unique_ptr<IUserAccountService> FInner;
  THook FBefore;
};

// What the window last painted: the final page's label and result rows, "Kapat", and how many
// times anything of the window was painted since a message box last went away.
class TPaintRecorder : public QObject {
 public:
  explicit TPaintRecorder(QWidget& window) : FWindow(window) { QCoreApplication::instance()->installEventFilter(this); }
  ~TPaintRecorder() override { QCoreApplication::instance()->removeEventFilter(this); }

  QString Label10Text;              // as last painted; empty while never painted
  QStringList Rows;                 // the result rows' texts as last painted
  std::optional<bool> CancelEnabled;  // "Kapat" as last painted
  int PaintsSinceBoxHidden = -1;    // -1 while no box has gone away
  std::atomic<int> Paints{0};       // paints of anything in the window, readable from any thread

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Hide && qobject_cast<QMessageBox*>(object)) PaintsSinceBoxHidden = 0;
    if (event->type() != QEvent::Paint) return false;
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget || widget->window() != &FWindow) return false;
    ++Paints;
    if (PaintsSinceBoxHidden >= 0) ++PaintsSinceBoxHidden;
    auto* results = FWindow.findChild<QTreeWidget*>(QStringLiteral("listSigningResult"));
    if (widget->objectName() == QStringLiteral("Label10")) Label10Text = qobject_cast<QLabel*>(widget)->text();
    if (widget->objectName() == QStringLiteral("btnCancel")) CancelEnabled = widget->isEnabled();
    if (widget == results->viewport()) {
      Rows.clear();
      for (int i = 0; i < results->topLevelItemCount(); ++i) Rows << results->topLevelItem(i)->text(0);
    }
    return false;
  }

 private:
  QWidget& FWindow;
};

// A left click on the widget as the window system hands it over: queued to the widget's window, to
// be delivered whenever the GUI thread next looks at its events.
void QueueClick(QWidget* widget) {
  QWindow* window = widget->window()->windowHandle();
  ASSERT_NE(window, nullptr);
  const QPointF local = widget->mapTo(widget->window(), widget->rect().center());
  const QPointF global = widget->mapToGlobal(widget->rect().center());
  QCoreApplication::postEvent(window, new QMouseEvent(QEvent::MouseButtonPress, local, global, Qt::LeftButton,
                                                      Qt::LeftButton, Qt::NoModifier));
  QCoreApplication::postEvent(window, new QMouseEvent(QEvent::MouseButtonRelease, local, global, Qt::LeftButton,
                                                      Qt::NoButton, Qt::NoModifier));
}

// The real message boxes, answered as each one shows; ending the program is only counted, or
// (realQuit) done for real.
class TAnsweredQtUI : public TQtWizardUI {
 public:
  explicit TAnsweredQtUI(QMessageBox::StandardButton answer, bool realQuit = false)
      : FAnswerer(answer), FRealQuit(realQuit) {}
  void Quit() override {
    ++QuitCalls;
    if (FRealQuit) TQtWizardUI::Quit();
  }
  int QuitCalls = 0;
  QStringList Shown() const { return FAnswerer.Shown; }

 private:
  class TAnswerer : public QObject {
   public:
    explicit TAnswerer(QMessageBox::StandardButton answer) : FAnswer(answer) {
      QCoreApplication::instance()->installEventFilter(this);
    }
    ~TAnswerer() override { QCoreApplication::instance()->removeEventFilter(this); }
    QStringList Shown;

   protected:
    bool eventFilter(QObject* object, QEvent* event) override {
      auto* box = qobject_cast<QMessageBox*>(object);
      if (!box || event->type() != QEvent::Show) return false;
      Shown << box->text();
      QPointer<QMessageBox> target(box);
      const QMessageBox::StandardButton answer = FAnswer;
      QMetaObject::invokeMethod(
          box,
          [target, answer] {
            if (!target) return;
            QAbstractButton* button = target->button(answer) ? target->button(answer) : target->button(QMessageBox::Ok);
            button->click();
          },
          Qt::QueuedConnection);
      return false;
    }

   private:
    QMessageBox::StandardButton FAnswer;
  };
  TAnswerer FAnswerer;
  bool FRealQuit;
};

class WizardPortalTest : public TTempRoot {
 protected:
  static void SetUpTestSuite() {
    EnsureApplication();
    FEmulator = std::make_unique<TPortalEmulator>();
  }
  static void TearDownTestSuite() { FEmulator.reset(); }

  void SetUp() override {
    TTempRoot::SetUp();
    FConfig = FRoot + "/selvaro.ini";
  }
  void TearDown() override {
    FRecorder.reset();
    FWizard.reset();
    TTempRoot::TearDown();
  }

  // Two services with documents, title check 1; Adjust changes the script before it is sent.
  static QJsonObject DefaultScript() {
    QJsonObject script;
    script["services"] = Services({{"PROCESS", "e-Fatura Aktivasyonu"}, {"EARCHIVEPROCESS", "e-Arşiv Aktivasyonu"}});
    script["documents"] = QJsonObject{{"PROCESS", Base64("<Fatura>bir</Fatura>")},
                                      {"EARCHIVEPROCESS", Base64("<Arsiv>iki</Arsiv>")}};
    script["titleValidation"] = QJsonObject{{"resultCode", 1}};
    return script;
  }

  // Three services whose downloads each take half a second.
  static QJsonObject SlowScript() {
    QJsonObject script;
    QJsonArray services;
    for (const char* kind : {"PROCESS", "EARCHIVEPROCESS", "EBOOKPROCESS"})
      services.append(QJsonArray{kind, QStringLiteral("Hizmet %1").arg(QString::fromLatin1(kind))});
    script["services"] = services;
    script["documents"] = QJsonObject{{"PROCESS", Base64("<A/>")},
                                      {"EARCHIVEPROCESS", Base64("<B/>")},
                                      {"EBOOKPROCESS", Base64("<C/>")}};
    script["titleValidation"] = QJsonObject{{"resultCode", 1}};
    script["operations"] = QJsonObject{{"GetUserAccountServiceData", QJsonObject{{"delay", 0.5}}}};
    return script;
  }

  // Writes the configuration, scripts the emulator and shows the wizard.
  void Start(const QJsonObject& script, const std::string& url = std::string(), const char* password = "secret") {
    FEmulator->SetScript(QJsonDocument(script).toJson().toStdString());
    std::ofstream(FConfig) << "[Settings]\nServiceURL=" << (url.empty() ? FEmulator->BaseURL() : url)
                           << "\nuserName=user\npassword=" << password << "\n";
    TWizardEnvironment environment;
    environment.UI = FUseUI ? FUseUI : &FUI;
    environment.ServiceFactory = [this](const UString& address) -> std::unique_ptr<IUserAccountService> {
      return std::make_unique<TObservedService>(MakeUserAccountClient(address, kTestTimeoutMs),
                                                [this](const std::string& operation) {
                                                  if (FBefore) FBefore(operation);
                                                });
    };
    environment.CertificateChoice = &FChoice;
    environment.CounterSigner = FCounterSigner ? FCounterSigner : &FSigner;
    environment.ConfigFileName = FConfig;
    FWizard = std::make_unique<TfrmWizard>(std::move(environment));
    FWizard->show();
    FRecorder = std::make_unique<TPaintRecorder>(*FWizard);
  }
  template <class T>
  T* Find(const char* name) {
    T* w = FWizard->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  void Click(const char* name) { QTest::mouseClick(Find<QPushButton>(name), Qt::LeftButton); }
  int Page() { return FWizard->ActivePage(); }
  std::vector<std::string> Messages() const {
    std::vector<std::string> texts;
    for (const auto& box : FUI.Boxes) texts.push_back(Utf8(box.Text));
    return texts;
  }
  // Login, keep the ticks, choose a certificate: the certificate page, ready for "Sonraki >>".
  void ReachCertificatePage() {
    Click("btnLogin");
    ASSERT_EQ(Page(), TfrmWizard::pageServices) << ::testing::PrintToString(Messages());
    Click("btnNext");
    ASSERT_EQ(Page(), TfrmWizard::pageSigning);
    FChoice.Answers.push_back({1, kSealCert, "A"});
    Click("btnSelCert");
  }
  // The same from the start, and "Sonraki >>" on the certificate page.
  void RunToTitleCheck(const QJsonObject& script) {
    Start(script);
    ReachCertificatePage();
    Click("btnNext");
  }
  QStringList RowTexts() {
    QStringList rows;
    auto* results = Find<QTreeWidget>("listSigningResult");
    for (int i = 0; i < results->topLevelItemCount(); ++i) rows << results->topLevelItem(i)->text(0);
    return rows;
  }
  static void DeliverQueuedEvents() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
  }

  // Every request the emulator saw was well-formed for its operation.
  void ExpectAllRequestsAccepted(int atLeast) {
    const QJsonArray requests = QJsonDocument::fromJson(QByteArray::fromStdString(FEmulator->RequestsJson())).array();
    EXPECT_GE(requests.size(), atLeast);
    for (const auto& request : requests)
      EXPECT_TRUE(request.toObject()["error"].isNull())
          << request.toObject()["operation"].toString().toStdString() << ": "
          << request.toObject()["error"].toString().toStdString();
  }

  static std::unique_ptr<TPortalEmulator> FEmulator;
  TRecordingUI FUI;
  TEventLog FLog;
  TFakeCertificateChoice FChoice{&FLog};
  TFakeCounterSigner FSigner;
  ICounterSigner* FCounterSigner = nullptr;  // the real builder instead of the double
  TWizardUI* FUseUI = nullptr;               // another UI instead of the recording one
  TObservedService::THook FBefore;            // runs as each request leaves
  std::unique_ptr<TPaintRecorder> FRecorder;
  std::string FConfig;
  std::unique_ptr<TfrmWizard> FWizard;
};

std::unique_ptr<TPortalEmulator> WizardPortalTest::FEmulator;

TEST_F(WizardPortalTest, WholeRoadUploadsTheTickedServiceOnly) {
  Start(DefaultScript());
  Click("btnLogin");
  ASSERT_EQ(Page(), TfrmWizard::pageServices) << ::testing::PrintToString(Messages());
  auto* services = Find<QListWidget>("chkListServices");
  ASSERT_EQ(services->count(), 2);
  EXPECT_EQ(services->item(0)->checkState(), Qt::Checked);
  EXPECT_EQ(services->item(1)->checkState(), Qt::Checked);
  EXPECT_EQ(services->item(1)->text(), "e-Arşiv Aktivasyonu");
  services->item(0)->setCheckState(Qt::Unchecked);
  Click("btnNext");
  ASSERT_EQ(Page(), TfrmWizard::pageSigning);
  FChoice.Answers.push_back({1, kSealCert, "A"});
  Click("btnSelCert");
  Click("btnNext");

  ASSERT_EQ(Page(), TfrmWizard::pageFinal) << ::testing::PrintToString(Messages());
  auto* results = Find<QTreeWidget>("listSigningResult");
  ASSERT_EQ(results->topLevelItemCount(), 1);
  EXPECT_EQ(results->topLevelItem(0)->text(0), "e-Arşiv Aktivasyonu.  Sonuç: Başarılı");
  EXPECT_TRUE(SamePicture(results->topLevelItem(0)->icon(0), 1));
  EXPECT_TRUE(FUI.Boxes.empty());

  const QJsonArray uploads = QJsonDocument::fromJson(QByteArray::fromStdString(FEmulator->UploadsJson())).array();
  ASSERT_EQ(uploads.size(), 1);
  EXPECT_EQ(uploads[0].toObject()["procType"].toString(), "EARCHIVEPROCESS");
  EXPECT_TRUE(uploads[0].toObject()["contentType"].isNull());
  EXPECT_TRUE(uploads[0].toObject()["hash"].isNull());
  EXPECT_EQ(FEmulator->Upload(0), TFakeCounterSigner::Signed("<Arsiv>iki</Arsiv>"));
  ExpectAllRequestsAccepted(4);  // list, title check, download, upload
}

// The whole road with the real builder and a certificate whose key the built-in provider holds:
// the uploads the emulator received carry counter-signatures that xmlsec1 verifies.
TEST_F(WizardPortalTest, RealBuilderCounterSignsAndTheUploadsVerify) {
  const std::string fixtures = SELVARO_FIXTURES_DIR "/countersign/";
  const ByteArray first = TServiceHelper::FileToByteArray(fixtures + "service.xml");
  const ByteArray second = TServiceHelper::FileToByteArray(fixtures + "service_local_ns.xml");
  QJsonObject script = DefaultScript();
  script["documents"] =
      QJsonObject{{"PROCESS", Base64(std::string(first.begin(), first.end()))},
                  {"EARCHIVEPROCESS", Base64(std::string(second.begin(), second.end()))}};
  TCounterSignatureBuilder builder;
  FCounterSigner = &builder;
  Start(script);
  Click("btnLogin");
  ASSERT_EQ(Page(), TfrmWizard::pageServices) << ::testing::PrintToString(Messages());
  Click("btnNext");
  FChoice.Answers.push_back({1, kSealCert, "A", kSealKey});
  Click("btnSelCert");
  Click("btnNext");
  ASSERT_EQ(Page(), TfrmWizard::pageFinal) << ::testing::PrintToString(Messages());
  auto* results = Find<QTreeWidget>("listSigningResult");
  ASSERT_EQ(results->topLevelItemCount(), 2);
  EXPECT_EQ(results->topLevelItem(0)->text(0), "e-Fatura Aktivasyonu.  Sonuç: Başarılı");
  EXPECT_EQ(results->topLevelItem(1)->text(0), "e-Arşiv Aktivasyonu.  Sonuç: Başarılı");

  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string upload = FRoot + "/upload" + std::to_string(i) + ".xml";
    TServiceHelper::ByteArrayToFile(FEmulator->Upload(i), upload);
    for (const auto& [node, cert] : {std::pair{"Counter_Signature_1", "seal.pem"}, std::pair{"Signature_1", "portal.pem"}}) {
      const std::string command = XmlsecVerifyCommand(upload, node, fixtures + cert) + " >/dev/null 2>&1";
      EXPECT_EQ(std::system(command.c_str()), 0) << node;
    }
  }
}

TEST_F(WizardPortalTest, LoginFailuresAreShownAndTheWizardStays) {
  QJsonObject delayed = DefaultScript();
  delayed["operations"] = QJsonObject{{"GetUserAccountServicesList", QJsonObject{{"delay", 4}}}};
  QJsonObject httpError = DefaultScript();
  httpError["operations"] =
      QJsonObject{{"GetUserAccountServicesList", QJsonObject{{"http", QJsonArray{503, "Service Unavailable"}}}}};
  QJsonObject wrongPassword = DefaultScript();
  wrongPassword["loginFault"] = "Web servis kullanıcı adı veya şifresi hatalı";
  const struct Case {
    const char* name;
    QJsonObject script;
    std::string url;
    const char* password;
    std::string expected;  // a part of the shown text
  } cases[] = {
      {"wrong password", wrongPassword, "", "wrong", "Web servis kullanıcı adı veya şifresi hatalı"},
      {"connection refused", DefaultScript(), "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/", "secret",
       "127.0.0.1"},
      {"time-out", delayed, "", "secret", "1500 ms"},
      {"HTTP error", httpError, "", "secret", "503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FUI = TRecordingUI{};
    Start(c.script, c.url, c.password);
    Click("btnLogin");
    EXPECT_EQ(Page(), TfrmWizard::pageLogin);
    ASSERT_EQ(FUI.Boxes.size(), 1u);
    EXPECT_EQ(FUI.Boxes[0].Kind, "message");
    const std::string shown = Utf8(FUI.Boxes[0].Text);
    EXPECT_NE(shown.find(c.expected), std::string::npos) << shown;
    EXPECT_EQ(Find<QListWidget>("chkListServices")->count(), 0);
  }
}

TEST_F(WizardPortalTest, EmptyServiceListEndsTheProgram) {
  for (const QJsonValue& services : {QJsonValue(QJsonArray{}), QJsonValue(QJsonValue::Null), QJsonValue("nil")}) {
    QJsonObject script = DefaultScript();
    script["services"] = services;
    FUI = TRecordingUI{};
    Start(script);
    Click("btnLogin");
    EXPECT_EQ(Messages(), std::vector<std::string>{"Hesaba ait imza bekleyen hizmet bulunmamaktadır"});
    EXPECT_FALSE(FWizard->isVisible());
  }
}

TEST_F(WizardPortalTest, TitleCheckScenarios) {
  const QJsonObject none;
  const struct Case {
    const char* name;
    QJsonValue validation;      // the script's titleValidation
    QJsonObject validationOps;  // behaviour of the UserTitleValidation call
    std::deque<bool> answers;
    int page;
    std::vector<std::string> boxes;
    bool quits;
  } cases[] = {
      {"1", QJsonObject{{"resultCode", 1}, {"resultMsg", "Tamam"}}, none, {}, TfrmWizard::pageFinal, {}, false},
      {"-1 yes", QJsonObject{{"resultCode", -1}, {"resultMsg", "Ünvan farklı. Güncellensin mi?"}}, none, {true},
       TfrmWizard::pageSigning, {"Ünvan farklı. Güncellensin mi?", "Ünvan güncellendi"}, true},
      {"-1 no", QJsonObject{{"resultCode", -1}, {"resultMsg", "Ünvan farklı. Güncellensin mi?"}}, none, {false},
       TfrmWizard::pageSigning, {"Ünvan farklı. Güncellensin mi?"}, false},
      {"-2 with a message", QJsonObject{{"resultCode", -2}, {"resultMsg", "VKN hesapla uyuşmuyor"}}, none, {},
       TfrmWizard::pageSigning, {"VKN hesapla uyuşmuyor"}, false},
      {"-2 without a message", QJsonObject{{"resultCode", -2}}, none, {}, TfrmWizard::pageSigning,
       {"Sunucudan bir mesaj gelmedi ! (ValidateUserTitle = -2)"}, false},
      {"0", QJsonObject{{"resultMsg", ""}}, none, {}, TfrmWizard::pageSigning,
       {"Sunucudan bir mesaj gelmedi ! (ValidateUserTitle = 0)"}, false},
      {"2: SOAP fault", QJsonObject{{"resultCode", 1}}, QJsonObject{{"fault", "Oturum geçersiz"}}, {},
       TfrmWizard::pageSigning, {"Sertifika bilgileri doğrulanamadı (Oturum geçersiz)"}, false},
      {"3: no result", QJsonValue(QJsonValue::Null), none, {}, TfrmWizard::pageSigning,
       {"Sertifika bilgileri doğrulanamadı"}, false},
      {"3: HTTP error", QJsonObject{{"resultCode", 1}},
       QJsonObject{{"http", QJsonArray{502, "Bad Gateway"}}}, {}, TfrmWizard::pageSigning,
       {"Sertifika bilgileri doğrulanamadı"}, false},
      {"99", QJsonObject{{"resultCode", 99}}, none, {}, TfrmWizard::pageSigning,
       {"Sunucudan bir mesaj gelmedi ! (ValidateUserTitle = 99)"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QJsonObject script = DefaultScript();
    script["services"] = Services({{"PROCESS", "e-Fatura"}});
    script["titleValidation"] = c.validation;
    script["titleUpdate"] = QJsonObject{{"resultCode", 1}, {"resultMsg", "Ünvan güncellendi"}};
    if (!c.validationOps.isEmpty()) script["operations"] = QJsonObject{{"UserTitleValidation", c.validationOps}};
    FUI = TRecordingUI{};
    FUI.Answers = c.answers;
    RunToTitleCheck(script);
    EXPECT_EQ(Page(), c.page);
    EXPECT_EQ(Messages(), c.boxes);
    EXPECT_EQ(FUI.QuitCalls, c.quits ? 1 : 0);
    const QJsonArray uploads = QJsonDocument::fromJson(QByteArray::fromStdString(FEmulator->UploadsJson())).array();
    EXPECT_EQ(uploads.size(), c.page == TfrmWizard::pageFinal ? 1 : 0);
    const std::string requests = FEmulator->RequestsJson();
    EXPECT_EQ(requests.find("\"UpdateUserTitle\"") != std::string::npos, c.quits);
  }
}

TEST_F(WizardPortalTest, PerServiceFailuresBecomeResultRows) {
  QJsonObject script = DefaultScript();
  script["services"] = Services({{"PROCESS", "e-Fatura"}, {"EARCHIVEPROCESS", "e-Arşiv"}, {"EBOOKPROCESS", "e-Defter"}});
  script["documents"] = QJsonObject{{"PROCESS", Base64("<Fatura/>")},
                                    {"EARCHIVEPROCESS", QJsonObject{{"fault", "Belge bulunamadı"}}},
                                    {"EBOOKPROCESS", Base64("<Defter/>")}};
  script["uploadFaults"] = QJsonObject{{"EBOOKPROCESS", "İmza doğrulanamadı"}};
  RunToTitleCheck(script);
  ASSERT_EQ(Page(), TfrmWizard::pageFinal);
  auto* results = Find<QTreeWidget>("listSigningResult");
  ASSERT_EQ(results->topLevelItemCount(), 3);
  const struct {
    const char* text;
    int picture;
  } expected[] = {
      {"e-Fatura.  Sonuç: Başarılı", 1},
      {"e-Arşiv.  Sonuç: İmza verisi indirilemedi (Belge bulunamadı)", 2},
      {"e-Defter.  Sonuç: İmza verisi gönderilemedi. (İmza doğrulanamadı)", 2},
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(results->topLevelItem(i)->text(0), QString::fromUtf8(expected[i].text));
    EXPECT_TRUE(SamePicture(results->topLevelItem(i)->icon(0), expected[i].picture)) << i;
  }
  EXPECT_EQ(FEmulator->Upload(0), TFakeCounterSigner::Signed("<Fatura/>"));
  EXPECT_TRUE(FUI.Boxes.empty());
  ExpectAllRequestsAccepted(7);  // list, title check, three downloads, two uploads
}

TEST_F(WizardPortalTest, LongTurkishDescriptionIsCutAt255Characters) {
  UString description;
  while (description.size() < 400) description += u"Şırnak İğdır Çorum Ödemiş Ünye ";
  QJsonObject script = DefaultScript();
  script["services"] = Services({{"EBOOKPROCESS", Q(description)}});
  Start(script);
  Click("btnLogin");
  ASSERT_EQ(Page(), TfrmWizard::pageServices);
  EXPECT_EQ(Find<QListWidget>("chkListServices")->item(0)->text(), Q(description.substr(0, 255)));
}

// Waits on a worker thread, at most the bound, until done says so.
bool WaitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kGuiAnswerBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Every request of the whole road leaves while the GUI thread's event loop runs: asked from the
// request's own thread, the GUI thread answers, the window shows the wait cursor, and a repaint
// asked for then is painted before the response arrives.
TEST_F(WizardPortalTest, TheWindowAnswersDuringEveryPortalCall) {
  QJsonObject script = DefaultScript();
  script["titleValidation"] = QJsonObject{{"resultCode", -1}, {"resultMsg", QStringLiteral("Güncellensin mi?")}};
  script["titleUpdate"] = QJsonObject{{"resultCode", 1}, {"resultMsg", QStringLiteral("Ünvan güncellendi")}};
  struct TSeen {
    std::string operation;
    bool answered = false, hourglass = false, repainted = false;
  };
  std::vector<TSeen> seen;
  FBefore = [&](const std::string& operation) {
    TSeen s{operation};
    int paintsBefore = 0;
    s.answered = OnGuiThread([&] {
      s.hourglass = FUI.Hourglass;
      paintsBefore = FRecorder->Paints;
      FWizard->update();
    });
    s.repainted = s.answered && WaitFor([&] { return FRecorder->Paints > paintsBefore; });
    seen.push_back(s);
  };
  FUI.Answers = {false};  // the title question: stay, then sign with a check that passes
  Start(script);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(FWizard.get()));
  ReachCertificatePage();
  Click("btnNext");
  ASSERT_EQ(Page(), TfrmWizard::pageSigning);
  FEmulator->SetScript(QJsonDocument(DefaultScript()).toJson().toStdString());
  Click("btnNext");
  FBefore = nullptr;
  ASSERT_EQ(Page(), TfrmWizard::pageFinal) << ::testing::PrintToString(Messages());

  const std::vector<std::string> expected{"GetUserAccountServicesList", "UserTitleValidation", "UserTitleValidation",
                                          "GetUserAccountServiceData", "UpdateUserAccountServiceData",
                                          "GetUserAccountServiceData", "UpdateUserAccountServiceData"};
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(seen[i].operation);
    EXPECT_EQ(seen[i].operation, expected[i]);
    EXPECT_TRUE(seen[i].answered) << "the GUI thread did not run while the request was in flight";
    EXPECT_TRUE(seen[i].hourglass);
    EXPECT_TRUE(seen[i].repainted);
  }
  EXPECT_FALSE(FUI.Hourglass);
  EXPECT_EQ(RowTexts(), (QStringList{"e-Fatura Aktivasyonu.  Sonuç: Başarılı", "e-Arşiv Aktivasyonu.  Sonuç: Başarılı"}));
}

// Keys typed and clicks made while the login is in flight reach the window's event loop at once,
// and are dropped: they change nothing, during the step or after it.
TEST_F(WizardPortalTest, InputDuringTheLoginIsDropped) {
  QJsonObject script = DefaultScript();
  script["loginFault"] = "Web servis kullanıcı adı veya şifresi hatalı";
  Start(script, std::string(), "wrong");
  ASSERT_TRUE(QTest::qWaitForWindowExposed(FWizard.get()));
  auto* user = Find<QLineEdit>("edtUserName");
  FWizard->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(FWizard.get()));
  user->setFocus();
  bool answered = false;
  std::optional<bool> loginEnabled;
  FBefore = [&](const std::string&) {
    answered = OnGuiThread([&] {
      loginEnabled = Find<QPushButton>("btnLogin")->isEnabled();
      for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease})
        QCoreApplication::postEvent(FWizard->windowHandle(), new QKeyEvent(type, Qt::Key_X, Qt::NoModifier, "x"));
      QueueClick(Find<QPushButton>("btnCancelLogin"));
    });
    // The events were handed to the event loop before the request leaves.
    if (answered) answered = OnGuiThread([] {});
  };
  Click("btnLogin");
  FBefore = nullptr;
  EXPECT_TRUE(answered);
  EXPECT_EQ(loginEnabled, std::optional<bool>(false));
  DeliverQueuedEvents();
  EXPECT_EQ(user->text(), "user");
  EXPECT_TRUE(FWizard->isVisible());
  EXPECT_EQ(Page(), TfrmWizard::pageLogin);
  EXPECT_EQ(Messages(), std::vector<std::string>{"Web servis kullanıcı adı veya şifresi hatalı"});
  EXPECT_TRUE(Find<QPushButton>("btnLogin")->isEnabled());
  // The same key once the step is over does reach the edit.
  for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease})
    QCoreApplication::postEvent(FWizard->windowHandle(), new QKeyEvent(type, Qt::Key_X, Qt::NoModifier, "x"));
  DeliverQueuedEvents();
  EXPECT_TRUE(user->text().endsWith(QLatin1Char('x'))) << user->text().toStdString();
}

// As each download leaves, the screen shows the final page with the rows so far (the current one
// pending) and "Kapat" disabled; a click on "Kapat" made then is dropped, and the results stay.
TEST_F(WizardPortalTest, FinalPageIsPaintedDuringTheLoopAndAClickMeanwhileIsDropped) {
  Start(SlowScript());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(FWizard.get()));
  ReachCertificatePage();

  struct TSeen {
    bool answered;
    int page;
    QString label;
    QStringList paintedRows, rows;
    std::optional<bool> cancelPainted;
    bool prevVisible, nextVisible, hourglass, rowsWhole;
  };
  std::vector<TSeen> seen;
  FBefore = [&](const std::string& operation) {
    if (operation != "GetUserAccountServiceData") return;
    TSeen s{};
    s.answered = OnGuiThread([&] {
      auto* results = Find<QTreeWidget>("listSigningResult");
      // The pending row's description is whole: the column is as wide as the list draws its rows.
      const bool whole = results->columnWidth(0) >= static_cast<QAbstractItemView*>(results)->sizeHintForColumn(0);
      s = {true, Page(), FRecorder->Label10Text, FRecorder->Rows, RowTexts(), FRecorder->CancelEnabled,
           Find<QPushButton>("btnPrev")->isVisible(), Find<QPushButton>("btnNext")->isVisible(), FUI.Hourglass,
           whole};
      if (seen.empty()) QueueClick(Find<QPushButton>("btnCancel"));
    });
    seen.push_back(s);
  };
  Click("btnNext");
  FBefore = nullptr;

  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(seen[i].answered);
    EXPECT_EQ(seen[i].page, TfrmWizard::pageFinal);
    EXPECT_EQ(seen[i].label, QStringLiteral("İmzalanayor... Lütfen bekleyin."));
    ASSERT_EQ(seen[i].rows.size(), static_cast<int>(i) + 1);
    EXPECT_EQ(seen[i].paintedRows, seen[i].rows);  // what is on the screen is what the list holds
    EXPECT_FALSE(seen[i].rows.back().contains(QStringLiteral("Sonuç")));  // the current one pending
    EXPECT_EQ(seen[i].cancelPainted, std::optional<bool>(false));
    EXPECT_FALSE(seen[i].prevVisible);
    EXPECT_FALSE(seen[i].nextVisible);
    EXPECT_TRUE(seen[i].hourglass);
    EXPECT_TRUE(seen[i].rowsWhole);
  }
  EXPECT_EQ(seen[1].rows[0], QStringLiteral("Hizmet PROCESS.  Sonuç: Başarılı"));

  // Whatever was still queued is delivered now: the click made during the loop closes nothing.
  DeliverQueuedEvents();
  EXPECT_TRUE(FWizard->isVisible());
  EXPECT_EQ(Page(), TfrmWizard::pageFinal);
  EXPECT_EQ(RowTexts(), (QStringList{"Hizmet PROCESS.  Sonuç: Başarılı", "Hizmet EARCHIVEPROCESS.  Sonuç: Başarılı",
                                     "Hizmet EBOOKPROCESS.  Sonuç: Başarılı"}));
  EXPECT_EQ(Find<QLabel>("Label10")->text(), QStringLiteral("İmzalama işlemi sonucu aşağıdaki gibidir"));
  EXPECT_FALSE(FUI.Hourglass);
  EXPECT_TRUE(FUI.Boxes.empty());

  // The same click once the results are shown does close the window.
  ASSERT_TRUE(Find<QPushButton>("btnCancel")->isEnabled());
  QueueClick(Find<QPushButton>("btnCancel"));
  DeliverQueuedEvents();
  EXPECT_FALSE(FWizard->isVisible());
}

// The window manager's close request while a download is in flight: the real question box asks;
// "Hayır" goes on with every service, "Evet" ends the program once that download has ended, with
// nothing signed or sent after it. The application's own event loop runs throughout.
TEST_F(WizardPortalTest, CloseRequestDuringACallAsksAndEndsAfterTheCall) {
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes ? "Evet" : "Hayır");
    TAnsweredQtUI ui(yes ? QMessageBox::Yes : QMessageBox::No, /*realQuit=*/true);
    FUseUI = &ui;
    Start(SlowScript());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(FWizard.get()));
    ui.SetParent(FWizard.get());
    ReachCertificatePage();
    std::optional<bool> acceptedMeanwhile;
    bool answered = false;
    FBefore = [&](const std::string& operation) {
      if (operation != "GetUserAccountServiceData" || acceptedMeanwhile) return;
      answered = OnGuiThread([&] {
        QCloseEvent request;  // as the window system delivers it to the window
        QCoreApplication::sendEvent(FWizard->windowHandle(), &request);
        acceptedMeanwhile = request.isAccepted();
      });
    };
    bool stepReturned = false;
    const int code = RunApplication([&] {
      Click("btnNext");
      stepReturned = true;
      if (!yes) QCoreApplication::exit(0);  // the results are shown; the program would go on
    });
    FBefore = nullptr;
    FUseUI = nullptr;
    EXPECT_TRUE(stepReturned);
    EXPECT_TRUE(answered);
    EXPECT_EQ(acceptedMeanwhile, std::optional<bool>(false));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(FWizard->isVisible(), !yes);
    ASSERT_EQ(ui.Shown().size(), 1);
    EXPECT_TRUE(ui.Shown()[0].contains(QStringLiteral("Kapatılsın mı?"))) << ui.Shown()[0].toStdString();
    const QJsonArray uploads = QJsonDocument::fromJson(QByteArray::fromStdString(FEmulator->UploadsJson())).array();
    const std::string requests = FEmulator->RequestsJson();
    size_t downloads = 0;
    for (size_t at = requests.find("\"GetUserAccountServiceData\""); at != std::string::npos;
         at = requests.find("\"GetUserAccountServiceData\"", at + 1))
      ++downloads;
    EXPECT_EQ(downloads, yes ? 1u : 3u);
    EXPECT_EQ(uploads.size(), yes ? 0 : 3);
    if (!yes) {
      EXPECT_EQ(RowTexts().size(), 3);
    }
    FWizard.reset();
  }
}

// A close confirmed while a step runs shows at once, on the page's status line, that the program is
// ending, and keeps showing it until the window goes; a second request asks nothing more. The
// question is asked with the arrow, and the wait cursor comes back for the call that goes on.
TEST_F(WizardPortalTest, ConfirmedCloseShowsTheEndingAndTheQuestionHasTheArrow) {
  const QString ending = QStringLiteral("Program kapanıyor... Lütfen bekleyin.");
  const struct Case {
    const char* operation;   // the call in flight when the close is requested
    const char* statusLine;  // the active page's status line
    bool yes;
    QString statusMeanwhile;  // the status line after the answer, during the call
    QString statusAtEnd;
  } cases[] = {
      {"GetUserAccountServicesList", "lblStatus", true, ending, ending},
      {"UserTitleValidation", "lblStatus", true, ending, ending},
      {"GetUserAccountServiceData", "Label10", true, ending, ending},
      {"UpdateUserAccountServiceData", "Label10", true, ending, ending},
      {"GetUserAccountServiceData", "Label10", false, QStringLiteral("İmzalanayor... Lütfen bekleyin."),
       QStringLiteral("İmzalama işlemi sonucu aşağıdaki gibidir")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + (c.yes ? " Evet" : " Hayır"));
    FUI = TRecordingUI{};
    FUI.Answers = {c.yes, c.yes};
    bool requested = false, answered = false, hourglassAfter = false, statusShown = false;
    QString statusMeanwhile, statusAfterSecond;
    size_t boxesAfterSecond = 0;
    FBefore = [&](const std::string& operation) {
      if (operation != c.operation || requested) return;
      requested = true;
      answered = OnGuiThread([&] {
        QCloseEvent request;  // as the window system delivers it to the window
        QCoreApplication::sendEvent(FWizard->windowHandle(), &request);
        hourglassAfter = FUI.Hourglass;
        auto* status = Find<QLabel>(c.statusLine);
        statusMeanwhile = status->text();
        statusShown = status->isVisible();
        QCloseEvent again;
        QCoreApplication::sendEvent(FWizard->windowHandle(), &again);
        boxesAfterSecond = FUI.Boxes.size();
        statusAfterSecond = status->text();
      });
    };
    Start(DefaultScript());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(FWizard.get()));
    Click("btnLogin");
    if (FWizard->isVisible()) {
      Click("btnNext");
      FChoice.Answers.push_back({1, kSealCert, "A"});
      Click("btnSelCert");
      Click("btnNext");
    }
    FBefore = nullptr;

    ASSERT_TRUE(answered);
    ASSERT_FALSE(FUI.Boxes.empty());
    EXPECT_EQ(FUI.Boxes[0].Kind, "question");
    EXPECT_FALSE(FUI.Boxes[0].Hourglass) << "the wait cursor over the question's buttons";
    EXPECT_TRUE(hourglassAfter) << "no wait cursor for the call that goes on";
    EXPECT_EQ(statusMeanwhile, c.statusMeanwhile);
    EXPECT_TRUE(statusShown);
    EXPECT_EQ(statusAfterSecond, c.statusMeanwhile);
    EXPECT_EQ(boxesAfterSecond, c.yes ? 1u : 2u);  // asked once more only after "Hayır"
    EXPECT_EQ(Find<QLabel>(c.statusLine)->text(), c.statusAtEnd);
    EXPECT_EQ(FUI.QuitCalls, c.yes ? 1 : 0);
    EXPECT_EQ(FWizard->isVisible(), !c.yes);
    EXPECT_FALSE(FUI.Hourglass);
    if (c.yes && std::string(c.statusLine) == "Label10") {
      EXPECT_EQ(FRecorder->Label10Text, ending);  // painted, not only set
    }
    FRecorder.reset();
    FWizard.reset();
  }
}

// "Evet" to the title question and "Tamam" on the update's message end the program for real: the
// application's event loop returns, the window is gone, and nothing is downloaded, signed or sent,
// not even when "Sonraki >>" is pressed again.
TEST_F(WizardPortalTest, TitleUpdateEndsTheProgramForReal) {
  QJsonObject script = DefaultScript();
  script["titleValidation"] = QJsonObject{{"resultCode", -1}, {"resultMsg", QStringLiteral("Ünvan farklı. Güncellensin mi?")}};
  script["titleUpdate"] = QJsonObject{{"resultCode", 1}, {"resultMsg", QStringLiteral("Ünvan güncellendi")}};
  TAnsweredQtUI ui(QMessageBox::Yes, /*realQuit=*/true);
  FUseUI = &ui;
  Start(script);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(FWizard.get()));
  ui.SetParent(FWizard.get());
  ReachCertificatePage();
  const int code = RunApplication([&] { Click("btnNext"); });
  FUseUI = nullptr;
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(FWizard->isVisible());
  EXPECT_EQ(ui.Shown(), (QStringList{"Ünvan farklı. Güncellensin mi?", "Ünvan güncellendi"}));
  Find<QPushButton>("btnNext")->click();
  DeliverQueuedEvents();
  const std::string requests = FEmulator->RequestsJson();
  EXPECT_NE(requests.find("\"UpdateUserTitle\""), std::string::npos);
  EXPECT_EQ(requests.find("\"GetUserAccountServiceData\""), std::string::npos);
  EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(FEmulator->UploadsJson())).array().size(), 0);
}

// "Yes" to the title question: the box is gone from the screen, and the window under it painted
// again, before the update request leaves.
TEST_F(WizardPortalTest, TitleQuestionLeavesTheScreenBeforeTheUpdateRuns) {
  QJsonObject script = SlowScript();
  script["titleValidation"] = QJsonObject{{"resultCode", -1}, {"resultMsg", QStringLiteral("Ünvan farklı. Güncellensin mi?")}};
  script["titleUpdate"] = QJsonObject{{"resultCode", 1}, {"resultMsg", QStringLiteral("Ünvan güncellendi")}};
  script["operations"] = QJsonObject{{"UpdateUserTitle", QJsonObject{{"delay", 0.5}}}};
  TAnsweredQtUI ui(QMessageBox::Yes);
  FUseUI = &ui;
  Start(script);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(FWizard.get()));
  ui.SetParent(FWizard.get());
  ReachCertificatePage();

  bool asked = false, boxVisible = true;
  int paintsSinceBox = -1;
  FBefore = [&](const std::string& operation) {
    if (operation != "UpdateUserTitle") return;
    asked = OnGuiThread([&] {
      boxVisible = false;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(w) && w->isVisible()) boxVisible = true;
      paintsSinceBox = FRecorder->PaintsSinceBoxHidden;
    });
  };
  Click("btnNext");
  FBefore = nullptr;
  FUseUI = nullptr;

  ASSERT_TRUE(asked);
  EXPECT_FALSE(boxVisible);
  EXPECT_GT(paintsSinceBox, 0);
  EXPECT_EQ(ui.Shown(), (QStringList{"Ünvan farklı. Güncellensin mi?", "Ünvan güncellendi"}));
  EXPECT_EQ(ui.QuitCalls, 1);
}

}  // namespace
}  // namespace selvaro
