// The wizard over a portal emulator that answers slowly. Everything runs on the one GUI thread, so
// the window is on the screen only where the wizard paints it in the middle of a step: these tests
// look at what was painted at the moment each request leaves, and at where a click made then lands.
#include "app/FormWizard.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <QWindow>

#include <fstream>
#include <functional>

#include "AppDoubles.h"
#include "tests/portal/PortalEmulator.h"

namespace selvaro {
namespace {

using namespace selvaro::testing;

QString Base64(const std::string& s) { return QString::fromLatin1(QByteArray::fromStdString(s).toBase64()); }

// The real client, with a hook that runs on the GUI thread just before each request leaves.
class TObservedService : public IUserAccountService {
 public:
  using THook = std::function<void(const std::string& operation)>;
  TObservedService(std::unique_ptr<IUserAccountService> inner, THook before)
      : FInner(std::move(inner)), FBefore(std::move(before)) {}

  std::unique_ptr<GetUserAccountDataExResponse> GetUserAccountDataEx(const ::selvaro::GetUserAccountDataEx& p) override {
    FBefore("GetUserAccountDataEx");
    return FInner->GetUserAccountDataEx(p);
  }
  std::unique_ptr<UpdateUserAccountDataExResponse> UpdateUserAccountDataEx(
      const ::selvaro::UpdateUserAccountDataEx& p) override {
    FBefore("UpdateUserAccountDataEx");
    return FInner->UpdateUserAccountDataEx(p);
  }
  std::unique_ptr<GetUserAccountServicesListResponse> GetUserAccountServicesList(
      const ::selvaro::GetUserAccountServicesList& p) override {
    FBefore("GetUserAccountServicesList");
    return FInner->GetUserAccountServicesList(p);
  }
  std::unique_ptr<GetUserAccountServiceDataResponse> GetUserAccountServiceData(
      const ::selvaro::GetUserAccountServiceData& p) override {
    FBefore("GetUserAccountServiceData");
    return FInner->GetUserAccountServiceData(p);
  }
  std::unique_ptr<UpdateUserAccountServiceDataResponse> UpdateUserAccountServiceData(
      const ::selvaro::UpdateUserAccountServiceData& p) override {
    FBefore("UpdateUserAccountServiceData");
    return FInner->UpdateUserAccountServiceData(p);
  }
  std::unique_ptr<UserTitleValidationResponse> UserTitleValidation(const ::selvaro::UserTitleValidation& p) override {
    FBefore("UserTitleValidation");
    return FInner->UserTitleValidation(p);
  }
  std::unique_ptr<UpdateUserTitleResponse> UpdateUserTitle(const ::selvaro::UpdateUserTitle& p) override {
    FBefore("UpdateUserTitle");
    return FInner->UpdateUserTitle(p);
  }

 private:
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

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Hide && qobject_cast<QMessageBox*>(object)) PaintsSinceBoxHidden = 0;
    if (event->type() != QEvent::Paint) return false;
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget || widget->window() != &FWindow) return false;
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

// The real message boxes, answered as each one shows; ending the program is only counted.
class TAnsweredQtUI : public TQtWizardUI {
 public:
  explicit TAnsweredQtUI(QMessageBox::StandardButton answer) : FAnswerer(answer) {}
  void Quit() override { ++QuitCalls; }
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
};

class WizardProgressTest : public TTempRoot {
 protected:
  static void SetUpTestSuite() {
    EnsureApplication();
    FEmulator = std::make_unique<TPortalEmulator>();
  }
  static void TearDownTestSuite() { FEmulator.reset(); }
  void TearDown() override {
    FRecorder.reset();
    FWizard.reset();
    TTempRoot::TearDown();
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

  void Start(const QJsonObject& script, TWizardUI& ui) {
    FEmulator->SetScript(QJsonDocument(script).toJson().toStdString());
    const std::string config = FRoot + "/selvaro.ini";
    std::ofstream(config) << "[Settings]\nServiceURL=" << FEmulator->BaseURL() << "\nuserName=user\npassword=secret\n";
    TWizardEnvironment environment;
    environment.UI = &ui;
    environment.ServiceFactory = [this](const UString& address) -> std::unique_ptr<IUserAccountService> {
      return std::make_unique<TObservedService>(MakeUserAccountClient(address, 10000),
                                                [this](const std::string& operation) {
                                                  if (FBefore) FBefore(operation);
                                                });
    };
    environment.CertificateChoice = &FChoice;
    environment.CounterSigner = &FSigner;
    environment.ConfigFileName = config;
    FWizard = std::make_unique<TfrmWizard>(std::move(environment));
    FWizard->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(FWizard.get()));
    FRecorder = std::make_unique<TPaintRecorder>(*FWizard);
  }
  template <class T>
  T* Find(const char* name) {
    T* w = FWizard->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  void Click(const char* name) { QTest::mouseClick(Find<QPushButton>(name), Qt::LeftButton); }
  // Login, keep the ticks, choose a certificate: the certificate page, ready for "Sonraki >>".
  void ReachCertificatePage() {
    Click("btnLogin");
    ASSERT_EQ(FWizard->ActivePage(), TfrmWizard::pageServices);
    Click("btnNext");
    ASSERT_EQ(FWizard->ActivePage(), TfrmWizard::pageSigning);
    FChoice.Answers.push_back({1, kSealCert, "A"});
    Click("btnSelCert");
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

  static std::unique_ptr<TPortalEmulator> FEmulator;
  TEventLog FLog;
  TFakeCertificateChoice FChoice{&FLog};
  TFakeCounterSigner FSigner;
  TObservedService::THook FBefore;
  std::unique_ptr<TfrmWizard> FWizard;
  std::unique_ptr<TPaintRecorder> FRecorder;
};

std::unique_ptr<TPortalEmulator> WizardProgressTest::FEmulator;

// As each download leaves, the screen shows the final page with the rows so far (the current one
// pending) and "Kapat" disabled; a click on "Kapat" made then is dropped, and the results stay.
TEST_F(WizardProgressTest, FinalPageIsPaintedDuringTheLoopAndAClickMeanwhileIsDropped) {
  TRecordingUI ui;
  Start(SlowScript(), ui);
  ReachCertificatePage();

  struct TSeen {
    int page;
    QString label;
    QStringList paintedRows, rows;
    std::optional<bool> cancelPainted;
    bool prevVisible, nextVisible, hourglass;
  };
  std::vector<TSeen> seen;
  FBefore = [&](const std::string& operation) {
    if (operation != "GetUserAccountServiceData") return;
    seen.push_back({FWizard->ActivePage(), FRecorder->Label10Text, FRecorder->Rows, RowTexts(),
                    FRecorder->CancelEnabled, Find<QPushButton>("btnPrev")->isVisible(),
                    Find<QPushButton>("btnNext")->isVisible(), ui.Hourglass});
    if (seen.size() == 1) QueueClick(Find<QPushButton>("btnCancel"));
  };
  Click("btnNext");
  FBefore = nullptr;

  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].page, TfrmWizard::pageFinal);
    EXPECT_EQ(seen[i].label, QStringLiteral("İmzalanayor... Lütfen bekleyin."));
    ASSERT_EQ(seen[i].rows.size(), static_cast<int>(i) + 1);
    EXPECT_EQ(seen[i].paintedRows, seen[i].rows);  // what is on the screen is what the list holds
    EXPECT_FALSE(seen[i].rows.back().contains(QStringLiteral("Sonuç")));  // the current one pending
    EXPECT_EQ(seen[i].cancelPainted, std::optional<bool>(false));
    EXPECT_FALSE(seen[i].prevVisible);
    EXPECT_FALSE(seen[i].nextVisible);
    EXPECT_TRUE(seen[i].hourglass);
  }
  EXPECT_EQ(seen[1].rows[0], QStringLiteral("Hizmet PROCESS.  Sonuç: Başarılı"));

  // Whatever was still queued is delivered now: the click made during the loop closes nothing.
  DeliverQueuedEvents();
  EXPECT_TRUE(FWizard->isVisible());
  EXPECT_EQ(FWizard->ActivePage(), TfrmWizard::pageFinal);
  EXPECT_EQ(RowTexts(), (QStringList{"Hizmet PROCESS.  Sonuç: Başarılı", "Hizmet EARCHIVEPROCESS.  Sonuç: Başarılı",
                                     "Hizmet EBOOKPROCESS.  Sonuç: Başarılı"}));
  EXPECT_EQ(Find<QLabel>("Label10")->text(), QStringLiteral("İmzalama işlemi sonucu aşağıdaki gibidir"));
  EXPECT_FALSE(ui.Hourglass);
  EXPECT_TRUE(ui.Boxes.empty());

  // The same click once the results are shown does close the window.
  ASSERT_TRUE(Find<QPushButton>("btnCancel")->isEnabled());
  QueueClick(Find<QPushButton>("btnCancel"));
  DeliverQueuedEvents();
  EXPECT_FALSE(FWizard->isVisible());
}

// The window cannot be closed from the title bar while the loop runs.
TEST_F(WizardProgressTest, CloseRequestDuringTheLoopIsRefused) {
  TRecordingUI ui;
  Start(SlowScript(), ui);
  ReachCertificatePage();
  std::optional<bool> closedDuringLoop;
  FBefore = [&](const std::string& operation) {
    if (operation == "GetUserAccountServiceData" && !closedDuringLoop) closedDuringLoop = FWizard->close();
  };
  Click("btnNext");
  FBefore = nullptr;
  EXPECT_EQ(closedDuringLoop, std::optional<bool>(false));
  EXPECT_TRUE(FWizard->isVisible());
  EXPECT_EQ(RowTexts().size(), 3);
  EXPECT_TRUE(FWizard->close());
}

// "Yes" to the title question: the box is gone from the screen, and the window under it painted
// again, before the update request leaves.
TEST_F(WizardProgressTest, TitleQuestionLeavesTheScreenBeforeTheUpdateRuns) {
  QJsonObject script = SlowScript();
  script["titleValidation"] = QJsonObject{{"resultCode", -1}, {"resultMsg", QStringLiteral("Ünvan farklı. Güncellensin mi?")}};
  script["titleUpdate"] = QJsonObject{{"resultCode", 1}, {"resultMsg", QStringLiteral("Ünvan güncellendi")}};
  script["operations"] = QJsonObject{{"UpdateUserTitle", QJsonObject{{"delay", 0.5}}}};
  TAnsweredQtUI ui(QMessageBox::Yes);
  Start(script, ui);
  ui.SetParent(FWizard.get());
  ReachCertificatePage();

  bool asked = false, boxVisible = true;
  int paintsSinceBox = -1;
  FBefore = [&](const std::string& operation) {
    if (operation != "UpdateUserTitle") return;
    asked = true;
    boxVisible = false;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<QMessageBox*>(w) && w->isVisible()) boxVisible = true;
    paintsSinceBox = FRecorder->PaintsSinceBoxHidden;
  };
  Click("btnNext");
  FBefore = nullptr;

  ASSERT_TRUE(asked);
  EXPECT_FALSE(boxVisible);
  EXPECT_GT(paintsSinceBox, 0);
  EXPECT_EQ(ui.Shown(), (QStringList{"Ünvan farklı. Güncellensin mi?", "Ünvan güncellendi"}));
  EXPECT_EQ(ui.QuitCalls, 1);
}

}  // namespace
}  // namespace selvaro
