/*
 * Exercises run-time loading of shared libraries against two small modules whose paths the build
 * passes in as macros. Load throws EDlError on failure, while TryLoad returns null and puts the
 * reason in a string; a missing symbol comes back as null from FindSymbol and as an exception from
 * Symbol. The later tests tie different spellings of a path to one file and map module names to
 * paths, a mapping that outlives the call that sets it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/dl/SelvaroDl.h"
#include "tests/support/TestFiles.h"

namespace selvaro {
namespace {

TEST(DynamicLibrary, LoadsAndCallsAnExportedFunction) {
  auto lib = TDynamicLibrary::Load(SELVARO_DL_TEST_MODULE);
  EXPECT_EQ(lib->Path(), SELVARO_DL_TEST_MODULE);
  auto answer = lib->FindFunction<int (*)()>("selvaro_dl_test_answer");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(lib->FindSymbol("selvaro_dl_no_such_function"), nullptr);
}

TEST(DynamicLibrary, MissingSymbolNamesModuleAndSymbol) {
  auto lib = TDynamicLibrary::Load(SELVARO_DL_TEST_MODULE);
  try {
    lib->Symbol("selvaro_dl_no_such_function");
    // Reached only when Symbol returns; FAIL leaves the test by a plain return, so the handler
    // below does not swallow it.
    FAIL() << "no error";
  } catch (const EDlError& e) {
    std::string m = e.what();
    EXPECT_NE(m.find(SELVARO_DL_TEST_MODULE), std::string::npos) << m;
    EXPECT_NE(m.find("selvaro_dl_no_such_function"), std::string::npos) << m;
    EXPECT_FALSE(e.Detail().empty());
  }
}

// Each failing load names the module and keeps the loader's own reason.
TEST(DynamicLibrary, LoadFailuresNameModuleAndKeepLoaderText) {
  struct Case {
    std::string path;
    const char* detailPart;
  } cases[] = {
      {"/nonexistent/selvaro/libnothing.so", "No such file"},
      {SELVARO_DL_TEST_UNRESOLVED, "selvaro_dl_defined_nowhere"},  // refused at load: RTLD_NOW
      {SELVARO_SOURCE_DIR "/CMakeLists.txt", "CMakeLists.txt"},       // not a shared object
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      TDynamicLibrary::Load(c.path);
      // Unlike FAIL, this does not leave the test, so TryLoad and the remaining cases still run.
      ADD_FAILURE() << "loaded";
    } catch (const EDlError& e) {
      EXPECT_EQ(e.ModulePath(), c.path);
      EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
      EXPECT_NE(e.Detail().find(c.detailPart), std::string::npos) << e.Detail();
    }
    std::string error;
    EXPECT_EQ(TDynamicLibrary::TryLoad(c.path, error), nullptr);
    EXPECT_NE(error.find(c.detailPart), std::string::npos) << error;
  }
}

// In glibc, dlopen with an empty name returns a handle to the main program, so such a path has to
// be turned down before it gets there.
TEST(DynamicLibrary, EmptyPathIsRefusedNotTheMainProgram) {
  std::string error;
  EXPECT_EQ(TDynamicLibrary::TryLoad("", error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_THROW(TDynamicLibrary::Load(""), EDlError);
}

TEST(DynamicLibrary, CanonicalPathResolvesSymlinks) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("selvaro-dl-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path link = dir / "alias.so";
  fs::create_symlink(SELVARO_DL_TEST_MODULE, link);
  std::string real = CanonicalModulePath(SELVARO_DL_TEST_MODULE);
  EXPECT_FALSE(real.empty());
  EXPECT_EQ(real.front(), '/');
  EXPECT_EQ(CanonicalModulePath(link.string()), real);
  // For process 42 this is /tmp/selvaro-dl-42/../selvaro-dl-42/alias.so, so both the dot-dot step
  // and the link must be resolved.
  EXPECT_EQ(CanonicalModulePath((dir / ".." / dir.filename() / "alias.so").string()), real);
  EXPECT_EQ(CanonicalModulePath((dir / "missing.so").string()), "");
  EXPECT_EQ(CanonicalModulePath(""), "");
  // remove_all deletes the link itself and does not follow it, so the module stays.
  fs::remove_all(dir);
}

// Every spelling of one library names the file the loader opened, a bare name found through the
// library path included (libc.so.6 is always loaded and always on that path).
TEST(DynamicLibrary, IdentityIsTheFileTheLoaderOpened) {
  namespace fs = std::filesystem;
  testsupport::TempDir dir;
  fs::path link = dir.Path() / "alias.so";
  fs::create_symlink(SELVARO_DL_TEST_MODULE, link);
  auto direct = TDynamicLibrary::Load(SELVARO_DL_TEST_MODULE);
  auto aliased = TDynamicLibrary::Load(link.string());
  EXPECT_EQ(direct->Handle(), aliased->Handle());
  EXPECT_EQ(direct->FileIdentity(), aliased->FileIdentity());
  EXPECT_NE(direct->FileIdentity().find(':'), std::string::npos);

  auto bare = TDynamicLibrary::Load("libc.so.6");
  // Guards against an identity that is the same for all files, which would pass the equality
  // checks above.
  EXPECT_NE(bare->FileIdentity(), direct->FileIdentity());
  // Path keeps the spelling given to Load, even for a bare name the loader had to search for.
  EXPECT_EQ(bare->Path(), "libc.so.6");
  const std::string loaded = bare->LoadedPath();
  ASSERT_EQ(loaded.front(), '/') << loaded;
  EXPECT_EQ(bare->FileIdentity(), TDynamicLibrary::Load(loaded)->FileIdentity());
}

TEST(ModuleNames, TableMapsNamesCaseInsensitivelyAndCanBeOverridden) {
  EXPECT_EQ(MapModuleName("selvaro-test.dll"), "selvaro-test.dll");
  SetModuleNamePath("Selvaro-Test.DLL", SELVARO_DL_TEST_MODULE);
  EXPECT_EQ(MapModuleName("selvaro-test.dll"), SELVARO_DL_TEST_MODULE);
  EXPECT_EQ(MapModuleName(u"SELVARO-TEST.dll"), SELVARO_DL_TEST_MODULE);
  // A path is never looked up, even when its last part is a known name.
  EXPECT_EQ(MapModuleName("./selvaro-test.dll"), "./selvaro-test.dll");
  auto lib = TDynamicLibrary::Load(MapModuleName("selvaro-test.dll"));
  EXPECT_NE(lib->FindSymbol("selvaro_dl_test_answer"), nullptr);
  // An empty path removes the entry, in whatever case the name is given, so the table ends as it
  // began.
  SetModuleNamePath("selvaro-test.dll", "");
  EXPECT_EQ(MapModuleName("selvaro-test.dll"), "selvaro-test.dll");
}

}  // namespace
}  // namespace selvaro
