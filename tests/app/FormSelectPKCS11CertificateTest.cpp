// The token dialog, offscreen, against SoftHSM2.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "AppDoubles.h"
#include "SlowCard.h"
#include "WizardDriving.h"
#include "app/FormSelectPKCS11Certificate.h"
#include "tests/pkcs11/P11TestSupport.h"

namespace selvaro {
namespace {

using namespace p11test;
using testing::kHoldBound;
using testing::SlowCardModule;
using testing::TReleaseAfter;
using testing::TRecordingUI;

struct TScriptedPin : IPinPrompt {
  std::deque<std::optional<UString>> Answers;  // none: the prompt is cancelled
  int Asked = 0;
  bool RequestPassword(const UString& caption, const UString& prompt, UString& pin) override {
    ++Asked;
    EXPECT_EQ(caption, u"PIN");
    EXPECT_EQ(prompt, u"Lütfen PIN girin");
    if (Answers.empty()) throw std::logic_error("unexpected PIN prompt");
    auto a = Answers.front();
    Answers.pop_front();
    if (!a) return false;
    pin = *a;
    return true;
  }
};

class TokenDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::EnsureApplication();
    FDialog = std::make_unique<TfrmPKCS11CertSel>(FStorage, FUI, FPin);
    Edit()->setText(QString::fromLatin1(kSoftHsm));
    FDialog->FormShow();
  }
  void TearDown() override {
    FDialog.reset();
    FStorage.Close();
  }
  template <class T>
  T* Child(const char* name) {
    return FDialog->findChild<T*>(QString::fromLatin1(name));
  }
  QLineEdit* Edit() { return FDialog->findChild<QLineEdit*>(QStringLiteral("edtCardLib")); }
  QComboBox* Slots() { return Child<QComboBox>("cbSlots"); }
  QTreeWidget* Certs() { return Child<QTreeWidget>("lvCerts"); }
  void SelectTokenSlot() {
    for (int i = 1; i < Slots()->count(); ++i)
      if (FStorage.Module()->GetSlot(i - 1)->TokenLabel() == u"Selvaro Test") Slots()->setCurrentIndex(i);
  }
  // A new dialog over the closed storage, for the next case of a table.
  void Renew() {
    TearDown();
    SetUp();
  }
  int RowOf(const QString& subject) {
    for (int i = 0; i < Certs()->topLevelItemCount(); ++i)
      if (Certs()->topLevelItem(i)->text(0) == subject) return i;
    return -1;
  }

  TokenCopy FToken;
  TElPKCS11CertStorage FStorage;
  TRecordingUI FUI;
  TScriptedPin FPin;
  std::unique_ptr<TfrmPKCS11CertSel> FDialog;
};

TEST_F(TokenDialog, NothingListedUntilRefreshAndBadModuleNamed) {
  EXPECT_EQ(Slots()->count(), 0);
  EXPECT_FALSE(Child<QPushButton>("btnOpen")->isEnabled());
  Edit()->setText(QStringLiteral("/nonexistent/libyok.so"));
  FDialog->edtCardLibExit();
  Child<QPushButton>("btnRefresh")->click();
  ASSERT_EQ(FUI.Boxes.size(), 1u);
  EXPECT_EQ(FUI.Boxes[0].Kind, "error");
  EXPECT_EQ(FUI.Boxes[0].Text, u"Error opening FStorage: /nonexistent/libyok.so\r\n"
                               u"PKCS#11 provider DLL could not be found or loaded (error code is -1): "
                               u"/nonexistent/libyok.so: cannot open shared object file: No such file or directory");
  ASSERT_EQ(Slots()->count(), 1);
  EXPECT_EQ(Slots()->itemText(0), QStringLiteral("< Lütfen Kart Seçin >"));
  EXPECT_FALSE(Child<QPushButton>("btnOpen")->isEnabled());
  EXPECT_FALSE(FUI.Hourglass);
}

// A module that lists no slot (no reader, or no pcscd to reach it) says where to look; one that
// lists slots says nothing.
TEST_F(TokenDialog, AModuleWithoutSlotsSaysWhereToLook) {
  FakeModule fake;
  fake.Set("slot_count", 0);
  Edit()->setText(QString::fromStdString(FakeModule::Path()));
  FDialog->edtCardLibExit();
  Child<QPushButton>("btnRefresh")->click();
  ASSERT_EQ(FUI.Boxes.size(), 1u);
  EXPECT_EQ(FUI.Boxes[0].Text, u"no slot found: is the card reader connected and pcscd running?");
  EXPECT_EQ(Slots()->count(), 1);
  EXPECT_FALSE(Child<QPushButton>("btnOpen")->isEnabled());

  FUI.Boxes.clear();
  fake.Set("slot_count", 2);
  Child<QPushButton>("btnRefresh")->click();
  EXPECT_TRUE(FUI.Boxes.empty());
  EXPECT_EQ(Slots()->count(), 3);
}

TEST_F(TokenDialog, WrongPinClosesTheSessionAndListsNothing) {
  Child<QPushButton>("btnRefresh")->click();
  SelectTokenSlot();
  EXPECT_TRUE(Child<QPushButton>("btnOpen")->isEnabled());
  Slots()->setCurrentIndex(0);
  EXPECT_FALSE(Child<QPushButton>("btnOpen")->isEnabled());
  SelectTokenSlot();
  FPin.Answers = {u"9999"};
  Child<QPushButton>("btnOpen")->click();
  ASSERT_EQ(FUI.Boxes.size(), 1u);
  EXPECT_EQ(FUI.Boxes[0].Text, u"Karta giriş başarısız!");
  EXPECT_EQ(FStorage.SessionCount(), 0);
  EXPECT_EQ(Certs()->topLevelItemCount(), 0);
}

TEST_F(TokenDialog, CancelledPinThenOpenAgainAndChoose) {
  Child<QPushButton>("btnRefresh")->click();
  SelectTokenSlot();
  FPin.Answers = {std::nullopt, u"1234"};
  Child<QPushButton>("btnOpen")->click();
  EXPECT_TRUE(FUI.Boxes.empty());
  EXPECT_EQ(FStorage.SessionCount(), 1);
  EXPECT_FALSE(FDialog->Session()->LoggedIn());
  EXPECT_EQ(Certs()->topLevelItemCount(), 0);  // left as it was
  EXPECT_TRUE(Child<QPushButton>("btnOpen")->isEnabled());
  Child<QPushButton>("btnOpen")->click();
  EXPECT_EQ(FStorage.SessionCount(), 1);  // the first session was closed first
  ASSERT_TRUE(FDialog->Session()->LoggedIn());
  ASSERT_EQ(Certs()->topLevelItemCount(), 3);

  int signer = RowOf(QStringLiteral("Ayşe Çelik Öztürk"));
  int crypt = RowOf(QStringLiteral("Şifre Anahtarı"));
  int lone = RowOf(QStringLiteral("Yalnız Sertifika"));
  ASSERT_GE(signer, 0);
  ASSERT_GE(crypt, 0);
  ASSERT_GE(lone, 0);
  EXPECT_EQ(Certs()->topLevelItem(signer)->text(4), QStringLiteral("RSA (2048 bits) (priv)"));
  EXPECT_EQ(Certs()->topLevelItem(lone)->text(4), QStringLiteral("RSA (2048 bits)"));
  EXPECT_EQ(Certs()->topLevelItem(signer)->text(1), QStringLiteral("Ayşe Çelik Öztürk"));  // self-issued
  EXPECT_FALSE(Certs()->topLevelItem(signer)->icon(0).isNull());
  EXPECT_TRUE(Certs()->topLevelItem(crypt)->icon(0).isNull());

  // Nothing selected, then a key-encipherment-only certificate: the dialog stays open.
  FDialog->show();
  FDialog->done(1);
  ASSERT_EQ(FUI.Boxes.size(), 1u);
  EXPECT_EQ(FUI.Boxes.back().Text, u"Lütfen sertifika seçin!");
  Certs()->setCurrentItem(Certs()->topLevelItem(crypt));
  EXPECT_FALSE(Child<QPushButton>("btnSelect")->isEnabled());
  FDialog->done(1);
  EXPECT_EQ(FUI.Boxes.back().Text, u"Lütfen mali mühür digital imza sertifikasını seçin!");
  EXPECT_TRUE(FDialog->isVisible());
  Certs()->setCurrentItem(Certs()->topLevelItem(signer));
  EXPECT_TRUE(Child<QPushButton>("btnSelect")->isEnabled());
  Child<QPushButton>("btnSelect")->click();
  EXPECT_FALSE(FDialog->isVisible());
  EXPECT_EQ(FDialog->result(), 1);
}

// Texts the fixed widths cut stay readable: each cell and each slot entry carries its whole text as
// a tooltip, the module path shows its file name, the columns are as wide as their texts,
// and "..." is no wider than its caption needs. The picture is kept for a person to look at.
TEST_F(TokenDialog, EveryTextIsWholeOrInItsTooltip) {
  FDialog->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(FDialog.get()));
  Child<QPushButton>("btnRefresh")->click();
  SelectTokenSlot();
  FPin.Answers = {u"1234"};
  Child<QPushButton>("btnOpen")->click();
  ASSERT_EQ(Certs()->topLevelItemCount(), 3);
  Certs()->setCurrentItem(Certs()->topLevelItem(RowOf(QStringLiteral("Ayşe Çelik Öztürk"))));

  QLineEdit* edit = Edit();
  const QString path = edit->text();
  EXPECT_EQ(edit->toolTip(), path);
  EXPECT_EQ(edit->cursorPosition(), path.size());  // the end in view
  EXPECT_LT(edit->fontMetrics().horizontalAdvance(QFileInfo(path).fileName()) + 12, edit->width());
  auto* dots = Child<QPushButton>("BitBtn1");
  EXPECT_LE(dots->width(), dots->fontMetrics().horizontalAdvance(QStringLiteral("...")) + 20);

  QComboBox* slotBox = Slots();
  ASSERT_GE(slotBox->count(), 2);
  int widest = 0;
  for (int i = 0; i < slotBox->count(); ++i) {
    EXPECT_EQ(slotBox->itemData(i, Qt::ToolTipRole).toString(), slotBox->itemText(i));
    widest = std::max(widest, slotBox->view()->fontMetrics().horizontalAdvance(slotBox->itemText(i)));
  }
  EXPECT_EQ(slotBox->toolTip(), slotBox->currentText());
  EXPECT_GT(slotBox->view()->minimumWidth(), widest);

  testing::ExpectWholeTexts(Certs(), {180, 180, 100, 100, 100});
  for (int column = 0; column < 5; ++column)
    EXPECT_EQ(Certs()->header()->sectionResizeMode(column), QHeaderView::Interactive);
  // The slot list's entries, on its first opening, are as wide as the list draws them.
  slotBox->showPopup();
  QAbstractItemView* popup = slotBox->view();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(popup->window()));
  for (int i = 0; i < slotBox->count(); ++i) {
    const QModelIndex entry = popup->model()->index(i, 0);
    EXPECT_GE(popup->visualRect(entry).width(), popup->sizeHintForIndex(entry).width()) << slotBox->itemText(i).toStdString();
  }
  slotBox->hidePopup();
  EXPECT_NE(testing::SaveScreenshot(*FDialog, "token-dialog.png"), "");
}

// The dialog's buttons, each as enabled or not.
std::vector<std::pair<std::string, bool>> ButtonStates(QWidget& window) {
  std::vector<std::pair<std::string, bool>> states;
  for (QAbstractButton* button : window.findChildren<QAbstractButton*>())
    states.emplace_back(button->objectName().toStdString(), button->isEnabled());
  return states;
}

// A module call that takes its time, as a slow card or middleware does: opening the module, the PIN
// login and closing the module (left by editing its path, with a click on the refresh button)
// run while the dialog's own event loop goes on (a timer fires while the module is inside the
// call), with the wait cursor and every button shown disabled; a click on "Vazgeç" and Escape given
// meanwhile are dropped (either would close the dialog); the step's result is what it is with a
// quick module. The click that left the edit is not lost: its release, given during the close,
// completes it once the call has ended, and the new module is opened.
TEST_F(TokenDialog, ASlowCardKeepsTheDialogAnswering) {
  enum TStep { kOpenModule, kLogin, kEditPathThenRefresh };
  const struct Case {
    const char* name;
    TStep step;
    const char* pin;
    int sessions;
    int rows;
    int slotEntries;
    std::vector<UString> boxes;
  } cases[] = {
      {"opening the module", kOpenModule, nullptr, 0, 0, 3, {}},
      {"right PIN", kLogin, "1234", 1, 3, -1, {}},
      {"wrong PIN", kLogin, "9999", 0, 0, -1, {u"Karta giriş başarısız!"}},
      {"module path edited, refresh clicked, slow close", kEditPathThenRefresh, nullptr, 0, 0, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FUI = TRecordingUI{};
    FakeModule fake;
    SlowCardModule slow;
    std::function<bool()> inCall;
    std::function<void()> release;
    if (c.step == kOpenModule) {
      fake.Set("init_blocks", 1);
      inCall = [&] { return fake.Get("init_calls") == 1 && fake.Get("init_returned") == 0; };
      release = [&] { fake.Set("init_release", 1); };
      Edit()->setText(QString::fromStdString(FakeModule::Path()));
    } else {
      inCall = [&] { return slow.InHeldCall(); };
      release = [&] { slow.Release(); };
      Edit()->setText(SlowCardModule::Path());
    }
    FDialog->edtCardLibExit();
    QWindow* window = nullptr;
    QPoint refreshAt;  // the refresh button's middle, in the window

    int ticksInCall = 0;
    bool runningSeen = false, hourglassSeen = false, buttonsOffSeen = false, visibleAfter = false;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
      if (!inCall()) return;
      if (ticksInCall++ == 0) {
        runningSeen = FDialog->CallRunning();
        hourglassSeen = FUI.Hourglass;
        const auto states = ButtonStates(*FDialog);
        buttonsOffSeen = !states.empty() && std::none_of(states.begin(), states.end(), [](const auto& b) { return b.second; });
        // The user lets go of the button whose press left the edit.
        if (c.step == kEditPathThenRefresh) QTest::mouseRelease(window, Qt::LeftButton, {}, refreshAt);
        QTest::mouseClick(Child<QPushButton>("btnCancel"), Qt::LeftButton);
        QTest::keyClick(FDialog.get(), Qt::Key_Escape);
        return;
      }
      release();  // a later tick: the loop went on after the input
    });
    QTimer::singleShot(0, [&] {
      const TReleaseAfter bound(kHoldBound, release);
      switch (c.step) {
        case kOpenModule:
          tick.start();
          Child<QPushButton>("btnRefresh")->click();
          break;
        case kLogin:
          Child<QPushButton>("btnRefresh")->click();
          SelectTokenSlot();
          FPin.Answers = {QString::fromLatin1(c.pin).toStdU16String()};
          slow.Hold("C_Login", std::chrono::milliseconds(kHoldBound).count());
          tick.start();
          Child<QPushButton>("btnOpen")->click();
          break;
        case kEditPathThenRefresh: {
          Child<QPushButton>("btnRefresh")->click();  // the slow card's module is open
          ASSERT_TRUE(QTest::qWaitForWindowActive(FDialog.get()));
          window = FDialog->windowHandle();
          auto* refresh = Child<QPushButton>("btnRefresh");
          refreshAt = window->mapFromGlobal(refresh->mapToGlobal(refresh->rect().center()));
          Edit()->setFocus();
          Edit()->selectAll();
          QTest::keyClicks(Edit(), QString::fromStdString(FakeModule::Path()));
          slow.Hold("C_Finalize", std::chrono::milliseconds(kHoldBound).count());
          tick.start();
          // The press moves the focus out of the edit, which closes the slow module first.
          QTest::mousePress(window, Qt::LeftButton, {}, refreshAt);
          tick.stop();
          // The refresh the click asked for runs once the close has ended.
          (void)QTest::qWaitFor([&] { return Slots()->count() == 3; }, 10000);  // checked below
          break;
        }
      }
      tick.stop();
      visibleAfter = FDialog->isVisible();
      FDialog->done(2);
    });
    FDialog->exec();

    EXPECT_GE(ticksInCall, 2) << "the dialog's event loop did not run while the module worked";
    EXPECT_TRUE(runningSeen);
    EXPECT_TRUE(hourglassSeen);
    EXPECT_TRUE(buttonsOffSeen) << "a button looked enabled while its clicks were dropped";
    EXPECT_TRUE(visibleAfter) << "input given during the call closed the dialog";
    EXPECT_FALSE(FUI.Hourglass);
    std::vector<UString> boxes;
    for (const auto& box : FUI.Boxes) boxes.push_back(box.Text);
    EXPECT_EQ(boxes, c.boxes);
    if (c.step == kLogin) {
      EXPECT_EQ(FStorage.SessionCount(), c.sessions);
      EXPECT_EQ(FDialog->Session() && FDialog->Session()->LoggedIn(), c.sessions == 1);
      EXPECT_EQ(Certs()->topLevelItemCount(), c.rows);
    } else {
      EXPECT_EQ(Slots()->count(), c.slotEntries);  // the prompt and the fake module's two slots
      EXPECT_EQ(fake.Get(c.step == kOpenModule ? "init_returned" : "init_calls"), 1);
      EXPECT_EQ(FStorage.DLLName(), FakeModule::Path());
    }
    if (c.step == kEditPathThenRefresh) {
      EXPECT_EQ(slow.HeldReturned(), 1);  // the old module was closed
      EXPECT_FALSE(Child<QPushButton>("btnRefresh")->isDown()) << "the refresh button was left pressed";
    }
    Renew();
  }
}

// With every module call waiting until the window's thread answers (at most a second, the longest
// a window may go unanswered), the whole road of the dialog as the wizard runs it: refresh, "Kartı
// Aç", the PIN, the listing, row changes and "Seç", up to the copy of the chosen certificate. No
// module call is made on the window's thread, and the window answers during every one.
TEST(TokenDialogRoad, NoModuleCallLeavesTheWindowUnanswered) {
  testing::EnsureApplication();
  TokenCopy token;
  TRecordingUI ui;
  TScriptedPin pin;
  TElPKCS11CertStorage storage;
  SlowCardModule slow;
  QTimer ping;
  ping.setInterval(5);
  QObject::connect(&ping, &QTimer::timeout, [&] { slow.Ping(); });
  ping.start();
  std::string failures;
  bool driven = false;
  QTimer::singleShot(0, [&] {
    auto* dialog = dynamic_cast<TfrmPKCS11CertSel*>(QApplication::activeModalWidget());
    if (!dialog) {
      failures = "the token dialog is not the modal window";
      return;
    }
    try {
      dialog->findChild<QLineEdit*>(QStringLiteral("edtCardLib"))->setText(SlowCardModule::Path());
      dialog->edtCardLibExit();  // nothing is open yet: no module call
      slow.WatchThisThread(std::chrono::milliseconds(1000));
      dialog->findChild<QPushButton*>(QStringLiteral("btnRefresh"))->click();
      auto* slotBox = dialog->findChild<QComboBox*>(QStringLiteral("cbSlots"));
      for (int i = 1; i < slotBox->count(); ++i)
        if (storage.Module()->GetSlot(i - 1)->TokenLabel() == u"Selvaro Test") slotBox->setCurrentIndex(i);
      pin.Answers = {u"1234"};
      dialog->findChild<QPushButton*>(QStringLiteral("btnOpen"))->click();
      auto* certs = dialog->findChild<QTreeWidget*>(QStringLiteral("lvCerts"));
      testing::SelectRow(certs, 0, QStringLiteral("Şifre Anahtarı"));
      testing::SelectRow(certs, 0, QStringLiteral("Ayşe Çelik Öztürk"));
      dialog->findChild<QPushButton*>(QStringLiteral("btnSelect"))->click();
      driven = true;
    } catch (const std::exception& e) {
      failures = e.what();
      dialog->reject();
    }
  });
  std::unique_ptr<TElX509Certificate> chosen;
  const int result = ShowSelectPKCS11CertificateForm(storage, ui, pin, nullptr, chosen);
  const long long watched = slow.WatchedCalls();
  slow.Unwatch();
  ping.stop();

  EXPECT_EQ(failures, "");
  EXPECT_TRUE(driven);
  EXPECT_EQ(result, 1);
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->GetSubjectName().CommonName, u"Ayşe Çelik Öztürk");
  EXPECT_TRUE(chosen->GetPrivateKeyExists());
  EXPECT_GT(watched, 20) << "the module was not watched over the road";
  EXPECT_EQ(slow.WindowThreadCalls(), "") << "module calls made on the window's thread";
  EXPECT_EQ(slow.UnansweredCalls(), "") << "module calls during which the window did not answer";
  EXPECT_TRUE(ui.Boxes.empty());
  chosen.reset();
  storage.Close();
}

// The dialog is as wide for the same certificates however often they are listed: the list asks for
// its columns' text widths, never for what the window's width gave its last column.
TEST_F(TokenDialog, ListingAgainKeepsTheWidth) {
  FDialog->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(FDialog.get()));
  Child<QPushButton>("btnRefresh")->click();
  SelectTokenSlot();
  std::vector<int> widths, listWidths;
  for (int listing = 0; listing < 3; ++listing) {
    FPin.Answers = {u"1234"};
    Child<QPushButton>("btnOpen")->click();
    ASSERT_EQ(Certs()->topLevelItemCount(), 3);
    QCoreApplication::processEvents();  // the layout takes the list's new minimum
    widths.push_back(FDialog->width());
    listWidths.push_back(Certs()->minimumWidth());
  }
  EXPECT_EQ(widths, std::vector<int>(3, widths[0]));
  EXPECT_EQ(listWidths, std::vector<int>(3, listWidths[0]));
  testing::ExpectWholeTexts(Certs(), {180, 180, 100, 100, 100});
}

// The window manager's close request during the PIN login is kept: the dialog stays while the
// module works and closes as "Vazgeç" once the login has ended, listing nothing.
TEST_F(TokenDialog, ACloseRequestDuringTheLoginIsAnsweredAfterIt) {
  SlowCardModule slow;
  Edit()->setText(SlowCardModule::Path());
  FDialog->edtCardLibExit();
  std::optional<bool> acceptedMeanwhile;
  bool visibleMeanwhile = false;
  QTimer tick;
  tick.setInterval(10);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    if (!slow.InHeldCall() || acceptedMeanwhile) return;
    QCloseEvent request;  // as the window system delivers it to the window
    QCoreApplication::sendEvent(FDialog->windowHandle(), &request);
    acceptedMeanwhile = request.isAccepted();
    visibleMeanwhile = FDialog->isVisible();
    slow.Release();
  });
  QTimer::singleShot(0, [&] {
    const TReleaseAfter bound(kHoldBound, [&] { slow.Release(); });
    Child<QPushButton>("btnRefresh")->click();
    SelectTokenSlot();
    FPin.Answers = {u"1234"};
    slow.Hold("C_Login", std::chrono::milliseconds(kHoldBound).count());
    tick.start();
    Child<QPushButton>("btnOpen")->click();
    tick.stop();
    if (FDialog->isVisible()) FDialog->QDialog::done(1);  // not closed: ends the loop, and fails below
  });
  const int result = FDialog->exec();
  EXPECT_EQ(acceptedMeanwhile, std::optional<bool>(false));
  EXPECT_TRUE(visibleMeanwhile);
  EXPECT_EQ(result, 2);
  EXPECT_EQ(slow.HeldReturned(), 1);
  EXPECT_EQ(Certs()->topLevelItemCount(), 0);
  EXPECT_TRUE(FUI.Boxes.empty());
  EXPECT_FALSE(FUI.Hourglass);
}

// The PIN window shows '*' for each character typed, as the wizard's password field does.
TEST(PinWindow, ShowsStarsAndGivesTheTypedPin) {
  testing::EnsureApplication();
  TQtPinPrompt prompt;
  QLineEdit::EchoMode mode = QLineEdit::Normal;
  int echoed = 0;
  QString shown;
  QTimer::singleShot(0, [&] {
    QWidget* dialog = QApplication::activeModalWidget();
    ASSERT_NE(dialog, nullptr);
    auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("editPIN"));
    ASSERT_NE(edit, nullptr);
    QTest::keyClicks(edit, QStringLiteral("4321"));
    mode = edit->echoMode();
    echoed = edit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, edit);
    shown = edit->displayText();
    EXPECT_NE(testing::SaveScreenshot(*dialog, "pin-window.png"), "");
    dialog->findChild<QPushButton*>(QStringLiteral("btnOK"))->click();
  });
  UString pin;
  ASSERT_TRUE(prompt.RequestPassword(u"PIN", u"Lütfen PIN girin", pin));
  EXPECT_EQ(pin, u"4321");
  EXPECT_EQ(mode, QLineEdit::Password);
  EXPECT_EQ(echoed, '*');
  EXPECT_EQ(shown, QStringLiteral("****"));
}

// The whole round as the wizard runs it: a chosen copy signs; a later choice whose PIN prompt and
// dialog are cancelled closes its storage without logging out the first one's session.
TEST(TokenDialogRound, ChosenCopySignsAndACancelledChoiceKeepsItsLogin) {
  testing::EnsureApplication();
  TokenCopy token;
  TRecordingUI ui;
  TScriptedPin pin;
  auto drive = [&](bool choose) {
    QTimer::singleShot(0, [&, choose] {
      auto* dialog = dynamic_cast<TfrmPKCS11CertSel*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      dialog->findChild<QLineEdit*>(QStringLiteral("edtCardLib"))->setText(QString::fromLatin1(kSoftHsm));
      dialog->edtCardLibExit();
      dialog->btnRefreshClick();
      auto* slotBox = dialog->findChild<QComboBox*>(QStringLiteral("cbSlots"));
      // The token's slot is the one whose module slot carries its label.
      TElPKCS11Module* module = PKCS11ModuleList().Modules(0);
      for (int i = 1; i < slotBox->count(); ++i)
        if (module->GetSlot(i - 1)->TokenLabel() == u"Selvaro Test") slotBox->setCurrentIndex(i);
      dialog->btnOpenClick();
      auto* certs = dialog->findChild<QTreeWidget*>(QStringLiteral("lvCerts"));
      if (choose) {
        for (int i = 0; i < certs->topLevelItemCount(); ++i)
          if (certs->topLevelItem(i)->text(0) == QStringLiteral("Ayşe Çelik Öztürk"))
            certs->setCurrentItem(certs->topLevelItem(i));
        dialog->findChild<QPushButton*>(QStringLiteral("btnSelect"))->click();
      } else {
        dialog->findChild<QPushButton*>(QStringLiteral("btnCancel"))->click();
      }
    });
  };

  TPKCS11CertificateChoice choice(ui, pin);
  std::unique_ptr<TWizardTokenStorage> first = choice.CreatePKCS11Storage();
  std::unique_ptr<TWizardCertificate> chosen;
  pin.Answers = {u"1234"};
  drive(true);
  ASSERT_EQ(choice.ShowSelectPKCS11CertificateForm(*first, chosen), 1);
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->SubjectCommonName(), u"Ayşe Çelik Öztürk");
  EXPECT_EQ(chosen->SubjectSN(), u"TC12345678901");
  ByteArray before = SignDigest(chosen->Certificate(), Sha256("x"));
  EXPECT_EQ(before.size(), 256u);

  std::unique_ptr<TWizardTokenStorage> second = choice.CreatePKCS11Storage();
  std::unique_ptr<TWizardCertificate> none;
  pin.Answers = {std::nullopt};
  drive(false);
  EXPECT_EQ(choice.ShowSelectPKCS11CertificateForm(*second, none), 2);
  EXPECT_EQ(none, nullptr);
  second->Close();
  second.reset();

  EXPECT_EQ(SignDigest(chosen->Certificate(), Sha256("x")), before);
  EXPECT_TRUE(ui.Boxes.empty());
  chosen.reset();  // the copy goes before the storage that owns its key
  first->Close();
  EXPECT_EQ(PKCS11ModuleList().ModuleCount(), 0);
}

}  // namespace
}  // namespace selvaro
