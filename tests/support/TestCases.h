// Test vectors kept as files beside the fixtures they name, instead of tables inside the C++.
//
// A case table is UTF-8 text, one case per line, its fields separated by tabs. Blank lines and lines
// starting with '#' are comments (say there why a case exists). The first other line is the header:
// the column names, which must be exactly those the suite asks for, in that order; the first column
// is the case's name, unique in the table and made of [A-Za-z0-9_] so that it can name a
// parameterised test. A field is never empty: "-" stands for the empty value. Inside a field "\t",
// "\n", "\r" and "\\" stand for a tab, a line feed, a carriage return and a backslash; any other
// backslash is an error.
//
// The reader is strict: a header other than expected, a row with another number of fields, an empty
// field, a repeated name, a bad escape, a value outside a column's allowed set or a fixture that does
// not exist throws std::runtime_error naming the file and line, so a damaged table fails loudly
// instead of quietly testing less.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace selvaro::testsupport {

struct TestCase {
  std::string name;                 // the first column
  std::vector<std::string> fields;  // every column, the name included, escapes resolved
  std::string where;                // "file:line", for messages
  std::shared_ptr<const std::vector<std::string>> columns;  // the header, shared by the table's rows

  // The field under a column of the header; an unknown column throws.
  const std::string& operator[](std::string_view column) const;
  // "file:line (reason)", for SCOPED_TRACE in a table with a reason column.
  std::string Trace() const { return where + " (" + (*this)["reason"] + ")"; }
};

class TestCaseTable {
 public:
  // Reads the table; columns are the header the suite expects.
  static TestCaseTable Read(const std::filesystem::path& path, std::initializer_list<std::string_view> columns);
  // Parses a table from text (source names it in messages).
  static TestCaseTable Parse(std::string_view text, std::string_view source,
                             std::initializer_list<std::string_view> columns);

  // Every row's value in that column is one of allowed.
  const TestCaseTable& RequireOneOf(std::string_view column, std::initializer_list<std::string_view> allowed) const;
  // Every row's value in that column (unless "-") names a file that exists under folder.
  const TestCaseTable& RequireFilesIn(std::string_view column, const std::filesystem::path& folder) const;

  const std::vector<TestCase>& Rows() const { return FRows; }
  // The row of that name; an unknown name throws.
  const TestCase& Row(std::string_view name) const;

 private:
  std::string FSource;
  std::shared_ptr<std::vector<std::string>> FColumns = std::make_shared<std::vector<std::string>>();
  std::vector<TestCase> FRows;
  size_t Column(std::string_view column) const;
};

// A failing parameterised test names its case and where it is written, not a byte dump.
inline void PrintTo(const TestCase& c, std::ostream* os) { *os << c.name << " (" << c.where << ")"; }

// For INSTANTIATE_TEST_SUITE_P: names each parameter by its case.
struct TestCaseName {
  std::string operator()(const auto& info) const { return info.param.name; }
};

}  // namespace selvaro::testsupport
