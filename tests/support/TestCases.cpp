/*
 * Turns a tab-separated text into checked rows that tests look up by column or by case name. Read
 * loads the file and hands it to Parse, which goes line by line: the first line that is neither
 * blank nor a comment must equal the expected header, and each later one becomes a TestCase. Rows
 * share one column list with the table and hold their fields in the same order, so a column's
 * position indexes any row. The Require methods then check a column's values across the rows and
 * return the table so that calls can be chained. Errors go through Fail, which puts the place in
 * front of the reason.
 */
#include "tests/support/TestCases.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "tests/support/TestFiles.h"

namespace selvaro::testsupport {

namespace {

// Being noreturn, it lets the lookups below end in a call to it without a return value.
[[noreturn]] void Fail(std::string_view where, std::string_view what) {
  throw std::runtime_error(std::string(where) + ": " + std::string(what));
}

// Each escape consumes both its characters, so the second backslash of a pair cannot start another
// escape: the five characters a\\tb give a, one backslash, t, b and no tab.
std::string Unescape(std::string_view field, std::string_view where) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out += field[i];
      continue;
    }
    // Checked first because the switch steps on to the next character, which must exist.
    if (i + 1 == field.size()) Fail(where, "a backslash ends a field");
    switch (field[++i]) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: Fail(where, std::string("unknown escape \\") + field[i]);
    }
  }
  return out;
}

// Adjacent tabs yield an empty part instead of merging, so the caller can see an empty field: "a",
// tab, tab, "b" gives three parts. The parts are views into line and own nothing.
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    parts.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return parts;
    start = tab + 1;
  }
}

bool IsName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

// A TestCase that was not made by Parse has null columns and ends in Fail for any name.
const std::string& TestCase::operator[](std::string_view column) const {
  if (columns)
    for (size_t i = 0; i < columns->size(); ++i)
      if ((*columns)[i] == column) return fields[i];
  Fail(where, "no column \"" + std::string(column) + "\"");
}

TestCaseTable TestCaseTable::Read(const std::filesystem::path& path, std::initializer_list<std::string_view> columns) {
  return Parse(ReadFileText(path), path.string(), columns);
}

TestCaseTable TestCaseTable::Parse(std::string_view text, std::string_view source,
                                   std::initializer_list<std::string_view> columns) {
  TestCaseTable table;
  table.FSource = source;
  // Filled before any row exists, since the rows take a share of this same vector.
  for (std::string_view c : columns) table.FColumns->emplace_back(c);
  if (table.FColumns->empty()) Fail(source, "a table needs at least its name column");
  bool header = false;
  std::set<std::string, std::less<>> names;
  size_t lineNo = 0;
  // Counts blank and comment lines too, so the reported number is the one an editor shows. A
  // newline at the very end leaves the text empty and adds no extra line.
  while (!text.empty()) {
    ++lineNo;
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    const std::string where = std::string(source) + ":" + std::to_string(lineNo);
    // Tested before comments and blank lines are skipped, so a file with CRLF line ends fails at
    // its first line, even if that is a comment.
    if (!line.empty() && line.back() == '\r') Fail(where, "a carriage return ends the line (write \\r)");
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string_view> parts = SplitTabs(line);
    if (!header) {
      // Sizes are compared first because std::equal takes its length from parts alone and could
      // otherwise run past the end of the expected columns.
      if (parts.size() != table.FColumns->size() ||
          !std::equal(parts.begin(), parts.end(), table.FColumns->begin()))
        Fail(where, "the header is not the expected one");
      header = true;
      continue;
    }
    if (parts.size() != table.FColumns->size())
      Fail(where, std::to_string(parts.size()) + " fields where the header has " +
                      std::to_string(table.FColumns->size()));
    TestCase row;
    row.where = where;
    row.columns = table.FColumns;
    for (std::string_view part : parts) {
      if (part.empty()) Fail(where, "an empty field (write - for the empty value)");
      // The dash is recognized in the raw field and only when it stands alone: "-" becomes empty,
      // "-1" stays "-1".
      row.fields.push_back(part == "-" ? std::string() : Unescape(part, where));
    }
    row.name = row.fields.front();
    if (!IsName(row.name)) Fail(where, "a case name is made of letters, digits and _");
    if (!names.insert(row.name).second) Fail(where, "the case \"" + row.name + "\" is named twice");
    table.FRows.push_back(std::move(row));
  }
  if (!header) Fail(source, "no header");
  // A table with a header but no rows is refused, as a suite built on it would have nothing to
  // run.
  if (table.FRows.empty()) Fail(source, "no case");
  return table;
}

size_t TestCaseTable::Column(std::string_view column) const {
  for (size_t i = 0; i < FColumns->size(); ++i)
    if ((*FColumns)[i] == column) return i;
  Fail(FSource, "no column \"" + std::string(column) + "\"");
}

// Values are compared after unescaping, so an empty string in allowed is what admits "-".
const TestCaseTable& TestCaseTable::RequireOneOf(std::string_view column,
                                                 std::initializer_list<std::string_view> allowed) const {
  const size_t c = Column(column);
  for (const TestCase& row : FRows)
    if (std::find(allowed.begin(), allowed.end(), row.fields[c]) == allowed.end())
      Fail(row.where, "\"" + row.fields[c] + "\" is not an allowed " + std::string(column));
  return *this;
}

const TestCaseTable& TestCaseTable::RequireFilesIn(std::string_view column, const std::filesystem::path& folder) const {
  const size_t c = Column(column);
  for (const TestCase& row : FRows) {
    const std::string& name = row.fields[c];
    if (name.empty()) continue;
    // Checked before the path is built, because joining a folder with an absolute path discards
    // the folder. The test is on the text: "sub/a.xml" passes, while "a..b" is refused along with
    // "../a".
    if (name.find("..") != std::string::npos || name.front() == '/')
      Fail(row.where, "\"" + name + "\" leaves the fixture folder");
    if (!std::filesystem::is_regular_file(folder / name)) Fail(row.where, "no fixture \"" + name + "\"");
  }
  return *this;
}

// The reference points into the table's rows, so the table must outlive its use.
const TestCase& TestCaseTable::Row(std::string_view name) const {
  for (const TestCase& row : FRows)
    if (row.name == name) return row;
  Fail(FSource, "no case \"" + std::string(name) + "\"");
}

}  // namespace selvaro::testsupport
