// The window's call runner: a blocking call runs while the window's event loop goes on, with the
// window's buttons shown disabled and given back exactly as they were.
#include "app/WindowCalls.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <atomic>
#include <chrono>
#include <thread>

#include "AppDoubles.h"

namespace selvaro {
namespace {

using namespace selvaro::testing;

// While a call runs every button of the window is disabled and the focus stays off the other
// widgets (a list that took it would make its first row current); afterwards the buttons that
// were enabled are, the one that was not stays so, and the focus is back on its button.
TEST(WindowCalls, ButtonsAreOffDuringACallAndComeBackAsTheyWere) {
  EnsureApplication();
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* focused = new QPushButton(QStringLiteral("Odak"), &window);
  auto* enabled = new QPushButton(QStringLiteral("Açık"), &window);
  auto* disabled = new QPushButton(QStringLiteral("Kapalı"), &window);
  disabled->setEnabled(false);
  auto* list = new QTreeWidget(&window);
  new QTreeWidgetItem(list, QStringList{QStringLiteral("satır 1")});
  new QTreeWidgetItem(list, QStringList{QStringLiteral("satır 2")});
  for (QWidget* w : std::initializer_list<QWidget*>{focused, enabled, disabled, list}) layout->addWidget(w);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  focused->setFocus();
  ASSERT_EQ(window.focusWidget(), focused);

  TRecordingUI ui;
  TWindowCalls calls(window, ui);
  std::atomic<bool> looked{false};
  bool anyEnabled = true, listTookFocus = true;
  QTimer look;
  look.setInterval(5);
  QObject::connect(&look, &QTimer::timeout, [&] {
    if (!calls.Running() || looked) return;
    anyEnabled = focused->isEnabled() || enabled->isEnabled() || disabled->isEnabled();
    listTookFocus = list->hasFocus() || list->currentItem() != nullptr;
    looked = true;
  });
  look.start();
  calls.Run([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!looked && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  look.stop();

  ASSERT_TRUE(looked) << "the window's event loop did not run during the call";
  EXPECT_FALSE(anyEnabled);
  EXPECT_FALSE(listTookFocus);
  EXPECT_TRUE(focused->isEnabled());
  EXPECT_TRUE(enabled->isEnabled());
  EXPECT_FALSE(disabled->isEnabled());
  EXPECT_EQ(window.focusWidget(), focused);
  EXPECT_EQ(list->currentItem(), nullptr);
  EXPECT_FALSE(ui.Hourglass);
}

}  // namespace
}  // namespace selvaro
