// Small habits the wizard's windows share: secrets shown as '*', and texts that a fixed width cuts
// kept readable whole.
#pragma once

class QComboBox;
class QLineEdit;
class QString;
class QTreeWidgetItem;

namespace selvaro {

// The edit hides what is typed and shows one '*' per character, whatever the platform style draws.
void ShowSecretAsStars(QLineEdit* edit);

// The cell's text, with the same text as its tooltip for when the column cuts it.
void SetCellText(QTreeWidgetItem* row, int column, const QString& text);

// A path edit: its whole text as the tooltip, and its end (the file name) in view whenever the text
// is set or the user leaves the edit.
void ShowPathEnd(QLineEdit* edit);

// Every entry, as it is added, carries its whole text as a tooltip, the box the current one's, and
// the drop-down list is wide enough for the widest.
void ShowWholeEntries(QComboBox* combo);

}  // namespace selvaro
