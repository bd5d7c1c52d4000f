// What the wizard asks of the user and of the process outside its own widgets: message boxes,
// yes/no questions, the hourglass cursor and ending the program. Tests answer through a double.
#pragma once

#include "security/base/SBTypes.h"

class QWidget;

namespace selvaro {

class TWizardUI {
 public:
  virtual ~TWizardUI() = default;
  // An informational message box with an OK button.
  virtual void ShowMessage(const UString& text) = 0;
  // The error box shown when an error escapes a handler.
  virtual void ShowError(const UString& text) = 0;
  // A confirmation question with the buttons Yes and No; true for Yes.
  virtual bool AskYesNo(const UString& question) = 0;
  // The hourglass cursor on (true) or the default cursor back (false).
  virtual void SetHourglass(bool busy) = 0;
  // Ends the program once the running handler returns, whatever windows are open.
  virtual void Quit() = 0;
};

// The real thing: Qt message boxes over the given window, the application's override cursor.
class TQtWizardUI : public TWizardUI {
 public:
  explicit TQtWizardUI(QWidget* parent = nullptr) : FParent(parent) {}
  void SetParent(QWidget* parent) { FParent = parent; }

  void ShowMessage(const UString& text) override;
  void ShowError(const UString& text) override;
  bool AskYesNo(const UString& question) override;
  void SetHourglass(bool busy) override;
  void Quit() override;

 private:
  QWidget* FParent;
  bool FBusy = false;
};

}  // namespace selvaro
