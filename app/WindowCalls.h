// How the wizard's windows run what may take long (a portal request, a module call, the
// counter-signature): on a worker thread, while the window's own thread goes on with its event
// loop, so that the window repaints and answers the window manager. The wait cursor is on, the
// window's buttons are shown disabled, and what the user clicks or types in the window meanwhile is
// dropped (but for the release of a mouse button pressed before, delivered afterwards so that its
// click is completed). A close request meanwhile is kept and answered once the call has ended.
#pragma once

#include <functional>

#include "security/base/SBTypes.h"

class QWidget;

namespace selvaro {

class TWizardUI;

// Raised instead of a call's result once a close of its window has been requested: it unwinds the
// step (not an error, so that no handler on the way reports it) and the window closes.
struct TWindowClosing {};

class TWindowCalls {
 public:
  TWindowCalls(QWidget& window, TWizardUI& ui) : FWindow(window), FUI(ui) {}
  TWindowCalls(const TWindowCalls&) = delete;
  TWindowCalls& operator=(const TWindowCalls&) = delete;

  // Runs call and returns when it has ended, raising what it raised. Once a close has been
  // requested raises TWindowClosing instead: no call starts, and the result of one in flight is
  // dropped after it ended.
  void Run(const std::function<void()>& call);
  // Runs call as Run does although a close has been requested: what a closing window still has to
  // do (give back the card) before it goes.
  void RunClosing(const std::function<void()>& call);
  // A call is in flight: the window must not close under it.
  bool Running() const { return FRunning > 0; }

  // The window is to close as soon as the step allows; kept until the window goes.
  void RequestClose() { FCloseRequested = true; }
  bool CloseRequested() const { return FCloseRequested; }

  // The wait cursor, counted: a call inside a step that already shows it keeps it on.
  void BeginWait();
  void EndWait();
  // A question asked in the middle of a step: the arrow over its buttons while the user is asked,
  // the wait cursor back afterwards if the step still waits.
  bool AskYesNo(const UString& question);

  // Brings the window on the screen up to date in the middle of a step; input the user gave
  // meanwhile is dropped as during a call.
  void ShowProgress();

 private:
  void RunOnWorker(const std::function<void()>& call);

  QWidget& FWindow;
  TWizardUI& FUI;
  int FRunning = 0;
  int FWaitDepth = 0;
  bool FCloseRequested = false;
};

// The wait cursor for the life of the object.
class TWaitCursor {
 public:
  explicit TWaitCursor(TWindowCalls& calls) : FCalls(calls) { FCalls.BeginWait(); }
  ~TWaitCursor() { FCalls.EndWait(); }
  TWaitCursor(const TWaitCursor&) = delete;
  TWaitCursor& operator=(const TWaitCursor&) = delete;

 private:
  TWindowCalls& FCalls;
};

}  // namespace selvaro
