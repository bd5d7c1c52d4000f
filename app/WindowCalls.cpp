#include "app/WindowCalls.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QWidget>
#include <QWindow>

#include <exception>
#include <thread>

#include "app/WizardUI.h"

namespace selvaro {

namespace {

// Drops the user's input to one window for its lifetime: what the user clicked or typed while a
// step ran must not take effect after the step. Other windows (the question whether to close,
// raised from the window manager's close request) still take input.
class TInputDropper : public QObject {
 public:
  explicit TInputDropper(QWidget& window) : FWindow(window) { QCoreApplication::instance()->installEventFilter(this); }
  ~TInputDropper() override { QCoreApplication::instance()->removeEventFilter(this); }
  TInputDropper(const TInputDropper&) = delete;
  TInputDropper& operator=(const TInputDropper&) = delete;

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (!IsUserInput(event->type())) return false;
    if (auto* widget = qobject_cast<QWidget*>(object)) return widget->window() == &FWindow;
    if (auto* window = qobject_cast<QWindow*>(object)) return window == FWindow.windowHandle();
    return false;
  }

 private:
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
};

}  // namespace

void TWindowCalls::Run(const std::function<void()>& call) {
  if (FCloseRequested) throw TWindowClosing{};
  const TWaitCursor wait(*this);
  std::exception_ptr error;
  {
    struct TRunning {
      int& Count;
      explicit TRunning(int& count) : Count(count) { ++Count; }
      ~TRunning() { --Count; }
    } running(FRunning);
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
  if (FCloseRequested) throw TWindowClosing{};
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
