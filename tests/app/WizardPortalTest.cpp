// The wizard against the portal emulator: real widgets, the real SOAP client over HTTP, and
// doubles only for the certificate dialogs and the counter-signature builder.
#include "app/FormWizard.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <cstdlib>
#include <fstream>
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

  // Writes the configuration, scripts the emulator and shows the wizard.
  void Start(const QJsonObject& script, const std::string& url = std::string(), const char* password = "secret") {
    FEmulator->SetScript(QJsonDocument(script).toJson().toStdString());
    std::ofstream(FConfig) << "[Settings]\nServiceURL=" << (url.empty() ? FEmulator->BaseURL() : url)
                           << "\nuserName=user\npassword=" << password << "\n";
    TWizardEnvironment environment;
    environment.UI = &FUI;
    environment.ServiceFactory = [](const UString& address) { return MakeUserAccountClient(address, kTestTimeoutMs); };
    environment.CertificateChoice = &FChoice;
    environment.CounterSigner = FCounterSigner ? FCounterSigner : &FSigner;
    environment.ConfigFileName = FConfig;
    FWizard = std::make_unique<TfrmWizard>(std::move(environment));
    FWizard->show();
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
  // Login, keep the ticks, choose a certificate and press "Sonraki >>" on the certificate page.
  void RunToTitleCheck(const QJsonObject& script) {
    Start(script);
    Click("btnLogin");
    ASSERT_EQ(Page(), TfrmWizard::pageServices) << ::testing::PrintToString(Messages());
    Click("btnNext");
    ASSERT_EQ(Page(), TfrmWizard::pageSigning);
    FChoice.Answers.push_back({1, kSealCert, "A"});
    Click("btnSelCert");
    Click("btnNext");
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

}  // namespace
}  // namespace selvaro
