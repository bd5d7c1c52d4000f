#include "app/WindowCalls.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "app/WizardUI.h"

namespace selvaro {

namespace {

// Drops the user's input to one window for its lifetime: what the user clicked or typed while a
// step ran must not take effect after the step. Other windows (the question whether to close,
// raised from the window manager's close request) still take input. One exception: a mouse button
// already down when the dropper came keeps its release. Its press went through (a click that moved
// the focus out of an edit, whose leaving started the call, is delivered after the call), so its
// release is held back and delivered once the dropper has gone: the click is completed, not lost
// with the button left pressed.
class TInputDropper : public QObject {
 public:
  explicit TInputDropper(QWidget& window)
      : FWindow(window), FButtonsDown(QGuiApplication::mouseButtons()), FOuter(Innermost()) {
    Innermost() = this;
    QCoreApplication::instance()->installEventFilter(this);
  }
  ~TInputDropper() override {
    QCoreApplication::instance()->removeEventFilter(this);
    Innermost() = FOuter;
    for (THeldRelease& held : FReleases) {
      // Delivered after the press, which the event loop may not have finished delivering yet.
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [held = std::move(held)]() mutable { Deliver(std::move(held)); },
          Qt::QueuedConnection);
    }
  }
  TInputDropper(const TInputDropper&) = delete;
  TInputDropper& operator=(const TInputDropper&) = delete;

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (!IsUserInput(event->type()) || !IsOurWindow(object)) return false;
    if (event->type() == QEvent::MouseButtonRelease) {
      auto* release = static_cast<QMouseEvent*>(event);
      if (FButtonsDown.testFlag(release->button())) {
        FButtonsDown.setFlag(release->button(), false);
        FReleases.push_back({object, std::shared_ptr<QMouseEvent>(release->clone())});
      }
    }
    return true;
  }

 private:
  struct THeldRelease {
    QPointer<QObject> Target;
    std::shared_ptr<QMouseEvent> Release;
  };

  // The dropper in force on the GUI thread, the last made; droppers nest.
  static TInputDropper*& Innermost() {
    static TInputDropper* innermost = nullptr;
    return innermost;
  }

  // A dropper that came meanwhile keeps the release until it goes in its turn.
  static void Deliver(THeldRelease held) {
    if (!held.Target) return;
    if (TInputDropper* dropper = Innermost(); dropper && dropper->IsOurWindow(held.Target)) {
      dropper->FReleases.push_back(std::move(held));
      return;
    }
    QCoreApplication::sendEvent(held.Target, held.Release.get());
  }

  bool IsOurWindow(QObject* object) const {
    if (auto* widget = qobject_cast<QWidget*>(object)) return widget->window() == &FWindow;
    if (auto* window = qobject_cast<QWindow*>(object)) return window == FWindow.windowHandle();
    return false;
  }

  static bool IsUserInput(QEvent::Type type) {
    switch (type) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseMove:
      case QEvent::NonClientAreaMouseButtonPress:
      case QEvent::NonClientAreaMouseButtonRelease:
      case QEvent::NonClientAreaMouseButtonDblClick:
      case QEvent::Wheel:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::ShortcutOverride:
      case QEvent::Shortcut:
      case QEvent::ContextMenu:
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd:
      case QEvent::TouchCancel:
      case QEvent::TabletPress:
      case QEvent::TabletRelease:
      case QEvent::TabletMove:
        return true;
      default:
        return false;
    }
  }

  QWidget& FWindow;
  Qt::MouseButtons FButtonsDown;
  TInputDropper* FOuter;
  std::vector<THeldRelease> FReleases;
};

// The window's buttons disabled for the object's lifetime, so that they look as they act while
// their clicks are dropped; afterwards exactly those it disabled come back, and the focus with them.
class TButtonsOff {
 public:
  explicit TButtonsOff(QWidget& window) : FWindow(window), FFocus(window.focusWidget()) {
    // The window's own buttons, not those of a box or dialog made over it.
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>())
      if (button->window() == &window && !button->testAttribute(Qt::WA_Disabled)) FButtons.emplace_back(button);
    // A disabled focus widget hands the focus on to the next one (a list would take its first row
    // as current): the focus is kept nowhere instead, and given back.
    const auto isFocus = [this](const QPointer<QAbstractButton>& button) { return button.data() == FFocus.data(); };
    if (FFocus && std::any_of(FButtons.begin(), FButtons.end(), isFocus)) FFocus->clearFocus();
    for (const QPointer<QAbstractButton>& button : FButtons) button->setEnabled(false);
  }
  ~TButtonsOff() {
    for (const QPointer<QAbstractButton>& button : FButtons)
      if (button) button->setEnabled(true);
    if (FFocus && !FWindow.focusWidget() && FFocus->isEnabled()) FFocus->setFocus(Qt::OtherFocusReason);
  }
  TButtonsOff(const TButtonsOff&) = delete;
  TButtonsOff& operator=(const TButtonsOff&) = delete;

 private:
  QWidget& FWindow;
  QPointer<QWidget> FFocus;
  std::vector<QPointer<QAbstractButton>> FButtons;
};

}  // namespace

void TWindowCalls::Run(const std::function<void()>& call) {
  if (FCloseRequested) throw TWindowClosing{};
  RunOnWorker(call);
  if (FCloseRequested) throw TWindowClosing{};
}

void TWindowCalls::RunClosing(const std::function<void()>& call) { RunOnWorker(call); }

void TWindowCalls::RunOnWorker(const std::function<void()>& call) {
  const TWaitCursor wait(*this);
  std::exception_ptr error;
  {
    struct TRunning {
      int& Count;
      explicit TRunning(int& count) : Count(count) { ++Count; }
      ~TRunning() { --Count; }
    } running(FRunning);
    const TButtonsOff buttonsOff(FWindow);
    QEventLoop loop;
    const TInputDropper dropper(FWindow);
    std::thread worker([&] {
      try {
        call();
      } catch (...) {
        error = std::current_exception();
      }
      QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();  // at once after the quit; only an ending application leaves the loop earlier
  }
  if (error) std::rethrow_exception(error);
}

void TWindowCalls::BeginWait() {
  if (FWaitDepth++ == 0) FUI.SetHourglass(true);
}

void TWindowCalls::EndWait() {
  if (FWaitDepth > 0 && --FWaitDepth == 0) FUI.SetHourglass(false);
}

bool TWindowCalls::AskYesNo(const UString& question) {
  if (FWaitDepth > 0) FUI.SetHourglass(false);
  struct TRestore {
    TWindowCalls& Calls;
    ~TRestore() {
      if (Calls.FWaitDepth > 0) Calls.FUI.SetHourglass(true);
    }
  } restore{*this};
  return FUI.AskYesNo(question);
}

void TWindowCalls::ShowProgress() {
  const TInputDropper dropper(FWindow);
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  // Painted now, not when some later pass of the event loop gets to it.
  if (FWindow.isVisible()) FWindow.repaint();
}

}  // namespace selvaro
