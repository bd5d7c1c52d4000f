// The shared test helpers: a wrong helper would make every suite that uses it lie.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/support/TestCases.h"
#include "tests/support/TestErrors.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHex.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestXmlsec.h"

namespace selvaro::testsupport {
namespace {

// Holds each byte once at the index equal to its value, all[0x41] == 0x41, so a comparison covers
// zero and the bytes from 0x80 up, where text handling and signed chars go wrong.
ByteArray AllByteValues() {
  ByteArray all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  return all;
}

// Python's bytes.hex() is the independent reference. Its 512 lower-case digits are compared with
// ToLowerHex, then raised to upper case for ToHex, and both spellings must read back to the same
// bytes.
TEST(TestHex, EveryByteValueAgreesWithPython) {
  const ByteArray all = AllByteValues();
  // end='' keeps print from adding a newline, which would make the output differ from ToLowerHex.
  const ToolResult py = RunTool({"/usr/bin/python3", "-c", "print(bytes(range(256)).hex(), end='')"});
  ASSERT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(ToLowerHex(all), py.out);
  std::string upper = py.out;
  // std::toupper is defined only for unsigned char values and EOF, hence the cast before the call.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ToHex(all), upper);
  EXPECT_EQ(FromHex(py.out), all);
  EXPECT_EQ(FromHex(upper), all);
}

TEST(TestHex, FromHexSkipsSpacesAndRefusesBadText) {
  EXPECT_EQ(FromHex("30 03\n 02\t01 05"), (ByteArray{0x30, 0x03, 0x02, 0x01, 0x05}));
  EXPECT_TRUE(FromHex("").empty());
  // "3" and "30 0" leave a digit without its partner, "3g" fails only at its second digit, and
  // "0x30" shows that a prefix is not skipped.
  for (const char* bad : {"3", "30 0", "zz", "0x30", "3g"}) EXPECT_THROW(FromHex(bad), std::invalid_argument) << bad;
}

TEST(TestHex, BytesAndTextKeepEveryByte) {
  // The length 3 is needed: built from the pointer alone, the string would end at the NUL and hold
  // just "a".
  const std::string text("a\0\xff", 3);
  EXPECT_EQ(BytesOf(text), (ByteArray{'a', 0, 0xff}));
  EXPECT_EQ(TextOf(BytesOf(text)), text);
}

TEST(TestCases, ReadsColumnsEscapesAndTheEmptyValue) {
  // The text puts a comment and a blank line before the header and another comment between the
  // rows, so that skipping them and counting them are both tested.
  const TestCaseTable table = TestCaseTable::Parse(
      "# why these cases\n\nname\tfile\ttext\n"
      "first\ta.xml\tline\\none\\ttab\\\\slash\\rcr\n"
      "# a comment between rows\n"
      "second_2\t-\tplain\n",
      "t.cases", {"name", "file", "text"});
  ASSERT_EQ(table.Rows().size(), 2u);
  const TestCase first = table.Rows()[0];  // a copy outlives nothing it needs
  EXPECT_EQ(first.name, "first");
  EXPECT_EQ(first["file"], "a.xml");
  EXPECT_EQ(first["text"], "line\none\ttab\\slash\rcr");
  EXPECT_EQ(first.where, "t.cases:4");
  // A lone - in the file stands for the empty value; a field with nothing in it is refused, as the
  // next test shows.
  EXPECT_EQ(table.Row("second_2")["file"], "");
  EXPECT_THROW((void)first["missing"], std::runtime_error);
  EXPECT_THROW((void)table.Row("third"), std::runtime_error);
  EXPECT_EQ(::testing::PrintToString(first), "first (t.cases:4)");
}

TEST(TestCases, DamagedTablesAreRefusedWithTheirLine) {
  struct Damaged {
    const char* text;
    const char* message;
  };
  const Damaged rows[] = {
      {"", "t.cases: no header"},
      {"name\tfile\n", "t.cases: no case"},
      {"name\tverdict\na\tb\n", "t.cases:1: the header is not the expected one"},
      {"file\tname\na\tb\n", "t.cases:1: the header is not the expected one"},
      {"name\tfile\na\tb\tc\n", "t.cases:2: 3 fields where the header has 2"},
      {"name\tfile\na\n", "t.cases:2: 1 fields where the header has 2"},
      {"name\tfile\na\t\n", "t.cases:2: an empty field (write - for the empty value)"},
      {"name\tfile\na\tb\na\tc\n", "t.cases:3: the case \"a\" is named twice"},
      {"name\tfile\na-b\tc\n", "t.cases:2: a case name is made of letters, digits and _"},
      {"name\tfile\na\tb\\x\n", "t.cases:2: unknown escape \\x"},
      {"name\tfile\na\tb\\\n", "t.cases:2: a backslash ends a field"},
      {"name\tfile\r\na\tb\n", "t.cases:1: a carriage return ends the line (write \\r)"},
  };
  for (const Damaged& row : rows) {
    try {
      (void)TestCaseTable::Parse(row.text, "t.cases", {"name", "file"});
      // Without this, a table that parses would skip the catch block and its row would pass
      // unnoticed.
      ADD_FAILURE() << "accepted: " << row.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), row.message) << row.text;
    }
  }
}

TEST(TestCases, AllowedValuesAndFixturesThatExist) {
  TempDir dir;
  dir.Write("here.xml", "<a/>");
  const TestCaseTable table =
      TestCaseTable::Parse("name\tfile\tverdict\nok\there.xml\tvalid\nnone\t-\tinvalid\n", "t.cases",
                           {"name", "file", "verdict"});
  // The case "none" has the empty value as its file, so this also shows that RequireFilesIn
  // accepts a case that names no file.
  EXPECT_NO_THROW(table.RequireOneOf("verdict", {"valid", "invalid"}).RequireFilesIn("file", dir.Path()));
  // The second row's "invalid" is now outside the set; the next line asks for a column that the
  // table does not have.
  EXPECT_THROW(table.RequireOneOf("verdict", {"valid"}), std::runtime_error);
  EXPECT_THROW(table.RequireOneOf("nothing", {"valid"}), std::runtime_error);
  // An absolute path joined to a folder with operator/ replaces the folder, so a plain existence
  // check would accept /etc/passwd wherever that file exists. The fixture must lie in the folder
  // itself.
  for (const char* bad : {"gone.xml", "../here.xml", "/etc/passwd"}) {
    const TestCaseTable other = TestCaseTable::Parse(std::string("name\tfile\na\t") + bad + "\n", "t.cases",
                                                     {"name", "file"});
    EXPECT_THROW(other.RequireFilesIn("file", dir.Path()), std::runtime_error) << bad;
  }
}

TEST(TestFiles, TempDirIsPrivateAndGoesWithEverythingInIt) {
  // The path is copied out of the inner scope because the check that the folder is gone can run
  // only after the TempDir's destructor.
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.Path();
    struct stat st {};
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries; what is left must be access for
    // the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string path = dir.Write("a.bin", AllByteValues());
    std::filesystem::create_directory(dir.Path() / "sub");
    dir.Write("sub/b.txt", std::string_view("x"));
    EXPECT_EQ(ReadFileBytes(path), AllByteValues());
    EXPECT_EQ(ReadFileText(dir.File("sub/b.txt")), "x");
    // Made while dir is still alive, so the two folders exist at the same time and must have
    // different names.
    TempDir other;
    EXPECT_NE(other.Path(), dir.Path());
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TestFiles, MissingFilesAreErrorsNotEmpty) {
  TempDir dir;
  EXPECT_THROW(ReadFileBytes(dir.File("none")), std::runtime_error);
  EXPECT_THROW(ReadFileText(dir.File("none")), std::runtime_error);
  // WriteFile does not create the missing folder "no"; it throws.
  EXPECT_THROW(WriteFile(dir.Path() / "no" / "such", std::string_view("x")), std::runtime_error);
  // Writing again replaces, never appends.
  dir.Write("f", std::string_view("longer text"));
  // The second text is shorter on purpose: a write that did not truncate would leave "shortr
  // text".
  dir.Write("f", std::string_view("short"));
  EXPECT_EQ(ReadFileText(dir.File("f")), "short");
}

TEST(TestProcess, StatusOutputAndErrorsAreSeparate) {
  const ToolResult r = RunShell("printf out; printf err >&2; exit 7");
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(RunTool({"true"}).status, 0);
  // $$ is the shell's own process id, so the shell dies by a signal and has no exit status to
  // report.
  EXPECT_EQ(RunShell("kill -9 $$").status, -1);
  EXPECT_THROW(RunTool({"/nonexistent/selvaro-no-tool"}), std::runtime_error);
}

TEST(TestProcess, InputEnvironmentAndLargeOutput) {
  // 1 MiB through the tool and back: more than a pipe holds, so both sides must be served at once.
  std::string big(1 << 20, '\0');
  // 7 and 256 share no factor, so i * 7 cut to a byte takes all 256 values before it repeats; i =
  // 37 gives 259, which is stored as 3.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ToolOptions options;
  options.input = big;
  const ToolResult echoed = RunTool({"cat"}, options);
  EXPECT_EQ(echoed.status, 0);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both megabyte strings on a failure.
  EXPECT_TRUE(echoed.out == big);

  ToolOptions env;
  // One variable is new and the other replaces a value that is normally set already, the two cases
  // that ToolOptions::env promises.
  env.env = {{"SELVARO_TEST_VAR", "v1"}, {"HOME", "/nowhere"}};
  const ToolResult shown = RunShell("printf '%s|%s' \"$SELVARO_TEST_VAR\" \"$HOME\"", env);
  EXPECT_EQ(shown.out, "v1|/nowhere");
  // Run without options, the shell must not see the variable: what was added for one tool may not
  // stay in this program's own environment.
  EXPECT_EQ(RunShell("printf '%s' \"$SELVARO_TEST_VAR\"").out, "");

  // A tool that reads nothing of a large input neither hangs nor kills the test.
  ToolOptions unread;
  // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the writer, here
  // the test program. The tool's own status must still come back.
  unread.input = big;
  EXPECT_EQ(RunShell("exit 3", unread).status, 3);
}

TEST(TestProcess, ShellQuoteKeepsOneWord) {
  // If the shell split the word, printf would reuse its '%s' for each part and the spaces would be
  // lost; an expanded $HOME or `x` would change the text as well.
  const std::string word = "it's a $HOME `x` \"y\"";
  EXPECT_EQ(RunShell("printf '%s' " + ShellQuote(word)).out, word);
}

// On a counter-signed fixture copied to a name the shell would split: each signature verifies with
// its own key only, and the counter-signature only with the Ids that its references name.
TEST(TestXmlsec, VerifiesEachSignatureWithItsKeyAndTheIdsGiven) {
  const std::string fixtures = std::string(SELVARO_FIXTURES_DIR) + "/countersign/";
  TempDir dir;
  // The apostrophe, the space and $HOME in the name make every command below depend on the file
  // path being quoted.
  const std::string file = dir.Write("it's signed $HOME.xml", ReadFileBytes(fixtures + "service_countersigned.xml"));
  const std::string portal = fixtures + "portal.pem", seal = fixtures + "seal.pem";
  // The cases differ from one another in one thing at a time. With only the Signature element
  // listed, nodeId is still found, but the reference to the SignatureValue is not. The last case
  // repeats the first with remote references only, so its failure shows that the extra options
  // arrive.
  const struct {
    std::string command;
    bool verifies;
  } cases[] = {
      {XmlsecVerifyCommand(file, "Signature_1", portal), true},
      {XmlsecVerifyCommand(file, "Counter_Signature_1", seal), true},
      {XmlsecVerifyCommand(file, "Signature_1", seal), false},
      {XmlsecVerifyCommand(file, "Counter_Signature_1", portal), false},
      // The counter-signature's reference names the portal's SignatureValue by Id.
      {XmlsecVerifyCommand(file, {.certPem = seal,
                                  .idElements = {kXmlsecSignatureElement},
                                  .nodeId = "Counter_Signature_1"}),
       false},
      // The key named by other options; extra options reach the tool.
      {XmlsecVerifyCommand(file, {.keyOptions = "--pubkey-cert-pem " + ShellQuote(portal) + " --enabled-key-data key-name",
                                  .idElements = XmlsecCounterSignatureIds(),
                                  .nodeId = "Signature_1",
                                  .options = "--enabled-reference-uris empty,same-doc"}),
       true},
      {XmlsecVerifyCommand(file, "Signature_1", portal, "--enabled-reference-uris remote"), false},
  };
  for (const auto& c : cases) {
    const ToolResult run = RunShell(c.command);
    // Any status but 0 counts as a refusal; the cases that must verify show that the tool and the
    // fixture work.
    EXPECT_EQ(run.status == 0, c.verifies) << c.command << "\n" << run.err;
  }
}

void RaiseBroken() { throw ERadadeRadizavoError(5, "broken"); }

// EXPECT_NONFATAL_FAILURE passes only when its statement records exactly one non-fatal failure
// containing the given text. So ExpectError must fail once, and say why, for a wrong code, text or
// class, for no error, and for an exception of another kind.
TEST(TestErrors, ExpectErrorPassesOnlyOnClassCodeAndText) {
  ExpectError(RaiseBroken, 5, "broken");
  EXPECT_NONFATAL_FAILURE(ExpectError(RaiseBroken, 6, "broken"), "ErrorCode");
  EXPECT_NONFATAL_FAILURE(ExpectError(RaiseBroken, 5, "other"), "other");
  EXPECT_NONFATAL_FAILURE(ExpectError<EElOIDError>(RaiseBroken, 5, "broken"), "broken");
  EXPECT_NONFATAL_FAILURE(ExpectError([] {}, 5, "broken"), "no error raised");
  EXPECT_NONFATAL_FAILURE(ExpectError([] { throw std::runtime_error("plain"); }, 5, "broken"), "plain");
}

TEST(TestErrors, ErrorCodeOfAndMessageOf) {
  std::string message;
  EXPECT_EQ(ErrorCodeOf([] { throw ERadadeRadizavoError(9, "nine"); }, &message), 9);
  EXPECT_EQ(message, "nine");
  static int32_t code = 0;
  EXPECT_NONFATAL_FAILURE(code = ErrorCodeOf([] {}), "no error raised");
  // code starts at 0, so this shows that ErrorCodeOf returns something nonzero when nothing was
  // thrown, and a caller cannot take that for a success code.
  EXPECT_NE(code, 0);
  EXPECT_EQ(MessageOf([] { throw std::runtime_error("text"); }), "text");
  // Unlike ErrorCodeOf, MessageOf takes the absence of an error as an answer: a failure recorded
  // here would fail this test.
  EXPECT_EQ(MessageOf([] {}), "(no error)");
}

}  // namespace
}  // namespace selvaro::testsupport

namespace selvaro::testsupport {
namespace {

// What a careless test does, run (though disabled) only as the child of the test below: it writes into its home,
// the store's default folder and its temporary folder, and a death test's child (forked, and
// started anew) leaves a temporary folder with a key and ends with std::exit.
TEST(PrivateEnvironmentChild, DISABLED_WritesEverywhere) {
  // A path cannot be built from a null pointer, so this test needs XDG_DATA_HOME, HOME and TMPDIR
  // to be set; the test below passes all three.
  const std::filesystem::path data = std::getenv("XDG_DATA_HOME");
  std::filesystem::create_directories(data / "selvaro" / "wincrypt");
  WriteFile(data / "selvaro" / "wincrypt" / "key.pem", "key");
  std::filesystem::create_directories(std::filesystem::path(std::getenv("HOME")) / ".config");
  WriteFile(std::filesystem::path(std::getenv("HOME")) / ".config" / "QtProject.conf", "[x]");
  WriteFile(std::filesystem::path(std::getenv("TMPDIR")) / "left.txt", "left");
  for (const char* style : {"fast", "threadsafe"}) {
    GTEST_FLAG_SET(death_test_style, style);
    // std::exit does not run the destructors of local objects, so dir is never removed by its own
    // TempDir and the folder with the key stays behind.
    EXPECT_EXIT(
        {
          TempDir dir;
          WriteFile(dir.Path() / "key.pem", "key");
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// A test program leaves nothing in the home and temporary folder it was started with.
TEST(PrivateEnvironment, ATestProgramLeavesNothingInTheCallersHomeOrTemporaryFolder) {
  const char* home = std::getenv("HOME");
  const char* tmp = std::getenv("TMPDIR");
  // Both must stop the test here, since the paths below are built from these pointers.
  ASSERT_NE(home, nullptr);
  ASSERT_NE(tmp, nullptr);
  EXPECT_EQ(std::filesystem::path(home).filename(), "home");
  // The home and temporary folders are siblings in one private folder, whose name is checked next;
  // rfind(prefix, 0) == 0 means "starts with".
  EXPECT_EQ(std::filesystem::path(home).parent_path(), std::filesystem::path(tmp).parent_path());
  EXPECT_EQ(std::filesystem::path(home).parent_path().filename().string().rfind("selvaro-test-env-", 0), 0u) << home;
  struct stat st {};
  ASSERT_EQ(stat(std::filesystem::path(home).parent_path().c_str(), &st), 0);
  // The wider mask also takes in the setuid, setgid and sticky bits, so the mode must be exactly
  // 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(std::string(std::getenv("XDG_DATA_HOME")).rfind(home, 0), 0u);
  EXPECT_EQ(std::getenv("SELVARO_WINCRYPT_HOME"), nullptr);

  TempDir outer;
  // These stand in for the caller's folders. They start empty, so whatever is found in them
  // afterwards came from the child.
  const std::filesystem::path callerHome = outer.Path() / "home", callerTmp = outer.Path() / "tmp";
  std::filesystem::create_directory(callerHome);
  std::filesystem::create_directory(callerTmp);
  // Resolves the link to the running program's own file, so that the child is this same test
  // program.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The filter alone is not enough: a test whose name begins with DISABLED_ is skipped unless the
  // first flag is given.
  const ToolResult child = RunTool({self, "--gtest_also_run_disabled_tests", "--gtest_filter=PrivateEnvironmentChild.*"},
                                   ToolOptions{std::nullopt,
                                               {{"HOME", callerHome.string()},
                                                {"TMPDIR", callerTmp.string()},
                                                {"XDG_DATA_HOME", (callerHome / ".local/share").string()}}});
  ASSERT_EQ(child.status, 0) << child.out << child.err;
  // A filter that matches no test also ends with status 0, so the count is what proves that the
  // child test ran.
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
  for (const auto& folder : {callerHome, callerTmp})
    for (const auto& left : std::filesystem::recursive_directory_iterator(folder))
      ADD_FAILURE() << "left behind: " << left.path();
}

}  // namespace
}  // namespace selvaro::testsupport
