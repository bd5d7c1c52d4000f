#include "security/base/SBFileUtils.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/TestFiles.h"

// The process's fsync, with a fault that a test can plant: while failFolderSync holds an errno,
// a sync of a folder fails with it. Files sync as usual.
namespace {
std::atomic<int> failFolderSync{0};
}  // namespace

extern "C" int fsync(int fd) {
  using Sync = int (*)(int);
  static const Sync real = reinterpret_cast<Sync>(::dlsym(RTLD_NEXT, "fsync"));
  struct stat st {};
  if (const int error = failFolderSync.load(); error && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = error;
    return -1;
  }
  return real(fd);
}

namespace selvaro {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Nothing but the named files: no temporary file is ever left behind.
std::vector<std::string> Names(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir.Path())) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

ByteSpan Bytes(std::string_view s) { return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(ReplaceFile, ANewFileGetsTheModeAnOldOneKeepsItsOwn) {
  TempDir dir;
  const mode_t mask = ::umask(022);
  const std::string plain = dir.File("plain.xml"), private_ = dir.File("private.xml");
  ReplaceFile(plain, Bytes("first"));
  ReplaceFile(private_, Bytes("first"), 0600);
  EXPECT_EQ(ModeOf(plain), 0644u);
  EXPECT_EQ(ModeOf(private_), 0600u);
  ASSERT_EQ(::chmod(plain.c_str(), 0640), 0);
  ReplaceFile(plain, Bytes("second"), 0600);
  ReplaceFile(private_, Bytes("second"));
  ::umask(mask);
  EXPECT_EQ(ModeOf(plain), 0640u);
  EXPECT_EQ(ModeOf(private_), 0600u);
  EXPECT_EQ(testsupport::ReadFileText(plain), "second");
  EXPECT_EQ(testsupport::ReadFileText(private_), "second");
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"plain.xml", "private.xml"}));
}

TEST(ReplaceFile, ASymlinkIsReplacedAndWhatItNamesIsUntouched) {
  TempDir dir;
  const std::string victim = dir.Write("victim", "victim");
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  const fs::path target = dir.Path() / "SignedData.XML";
  fs::create_symlink(victim, target);
  ReplaceFile(target.string(), Bytes("signed"), 0600);
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(testsupport::ReadFileText(target), "signed");
  EXPECT_EQ(ModeOf(target), 0600u);  // the mode of what the link named is not taken either
  EXPECT_EQ(testsupport::ReadFileText(victim), "victim");
}

TEST(ReplaceFile, AFailureLeavesTheOldContentsAndNoNewFile) {
  TempDir dir;
  const std::string kept = dir.Write("kept.xml", "kept");
  // An error of the writer passes on as it is, whatever it wrote before.
  EXPECT_THROW(ReplaceFile(kept,
                           [](std::ostream& out) {
                             out << std::string(200000, 'x');
                             throw std::runtime_error("writer failed");
                           }),
               std::runtime_error);
  // Renaming over a folder fails after the write.
  fs::create_directory(dir.Path() / "adir");
  EXPECT_THROW(ReplaceFile(dir.File("adir"), Bytes("x")), EInOutError);
  // A folder that takes no new file, though the file itself could be written.
  const fs::path ro = dir.Path() / "ro";
  fs::create_directory(ro);
  const std::string inRo = (ro / "doc.xml").string();
  ReplaceFile(inRo, Bytes("kept"));
  ASSERT_EQ(::chmod(ro.c_str(), 0500), 0);
  if (::geteuid() != 0) {  // root writes anyway
    EXPECT_THROW(ReplaceFile(inRo, Bytes("lost")), EInOutError);
    EXPECT_EQ(testsupport::ReadFileText(inRo), "kept");
  }
  ::chmod(ro.c_str(), 0700);
  EXPECT_EQ(std::distance(fs::directory_iterator(ro), fs::directory_iterator()), 1);
  EXPECT_THROW(ReplaceFile(dir.File("missing/doc.xml"), Bytes("x")), EInOutError);
  EXPECT_EQ(testsupport::ReadFileText(kept), "kept");
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"adir", "kept.xml", "ro"}));
  EXPECT_TRUE(fs::is_empty(dir.Path() / "adir"));
}

TEST(ReplaceFile, AFailedSyncOfTheFolderIsReported) {
  TempDir dir;
  const std::string doc = dir.Write("doc.xml", "old");
  struct Fault {
    explicit Fault(int error) { failFolderSync = error; }
    ~Fault() { failFolderSync = 0; }
  };
  {
    // The rename is done but may not survive a crash: the caller hears of it, with the reason.
    Fault fault(EIO);
    try {
      ReplaceFile(doc, Bytes("new"));
      ADD_FAILURE() << "no error";
    } catch (const EInOutError& e) {
      EXPECT_NE(std::string(e.what()).find("Cannot sync the folder of " + doc + ": " + std::strerror(EIO)),
                std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(testsupport::ReadFileText(doc), "new");
  {
    // A file system that syncs no folder is no fault.
    Fault fault(EINVAL);
    ReplaceFile(doc, Bytes("newer"));
  }
  EXPECT_EQ(testsupport::ReadFileText(doc), "newer");
  ReplaceFile(doc, Bytes("newest"));
  EXPECT_EQ(testsupport::ReadFileText(doc), "newest");
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"doc.xml"}));
}

}  // namespace
}  // namespace selvaro
