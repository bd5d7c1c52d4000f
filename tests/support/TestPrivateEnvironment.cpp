// Compiled into every test program (an interface source of the support library): before main()
// the process gets a home and a temporary folder of its own, inside one private folder under the
// caller's $TMPDIR, removed with everything in it when the process ends. So no test writes into
// the user's home (the store's default folder is under $XDG_DATA_HOME), and what a test leaves in
// its temporary folder, a death test's child that ends with std::exit included, goes with it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class TPrivateEnvironment {
 public:
  TPrivateEnvironment() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/selvaro-test-env-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("cannot create the test's private folder");
      std::abort();  // running on in the real home is what this prevents
    }
    FRoot = pattern;
    FOwner = getpid();
    const std::string home = FRoot + "/home";
    const std::string tmp = FRoot + "/tmp";
    if (mkdir(home.c_str(), 0700) != 0 || mkdir(tmp.c_str(), 0700) != 0) {
      std::perror("cannot create the test's home");
      std::abort();
    }
    setenv("HOME", home.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
    // A store the user pointed at for real use is never a test's; tests that want one set it.
    unsetenv("SELVARO_WINCRYPT_HOME");
  }
  ~TPrivateEnvironment() {
    // A forked child (a death test) shares the folder: only the process that made it removes it.
    if (getpid() != FOwner) return;
    std::error_code ec;
    std::filesystem::remove_all(FRoot, ec);
  }
  TPrivateEnvironment(const TPrivateEnvironment&) = delete;
  TPrivateEnvironment& operator=(const TPrivateEnvironment&) = delete;

 private:
  std::string FRoot;
  pid_t FOwner = 0;
};

const TPrivateEnvironment gPrivateEnvironment;

}  // namespace
