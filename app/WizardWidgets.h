// Small habits the wizard's windows share: secrets shown as '*', and texts that a fixed width cuts
// kept readable whole.
#pragma once

#include <initializer_list>

class QComboBox;
class QLineEdit;
class QString;
class QTreeWidget;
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
// the box and its drop-down list are wide enough for the widest, as measured in their fonts.
void ShowWholeEntries(QComboBox* combo);

// Rows at least as high as the tallest glyphs of their texts need (accents above capitals
// included), measured in the list's font. Set once, when the list is made.
void ShowWholeRows(QTreeWidget* list);

// Each column as wide as its widest text (header and cells, with their pictures, measured in the
// list's font) and never narrower than its minimum. Call after the rows are filled. Returns the
// columns' width together, which depends on the texts alone.
int FitColumnsToText(QTreeWidget* list, std::initializer_list<int> minimums);

// For a list in a layout: it asks for columnsWidth (FitColumnsToText's) with its frame and a
// scroll bar, as far as the screen allows, so that the window holding it grows instead of cutting
// the last columns at its edge.
void WidenToColumns(QTreeWidget* list, int columnsWidth);

}  // namespace selvaro
