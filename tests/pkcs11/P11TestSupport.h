// Helpers of the token tests: private folders, outside tools, the scripted module's controls and
// private copies of the SoftHSM2 token.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "security/crypto/SBHashEngine.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/pki/SBX509.h"
#include "tests/support/TestErrors.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestProcess.h"

namespace selvaro::p11test {

namespace fs = std::filesystem;

inline const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
inline const char* kTokenLabel = "Selvaro Test";

using testsupport::TempDir;

// What a call raised is checked one way in every token test: its class, code and text
// (ExpectError), its code and, for a partial check, its text (ErrorCodeOf), or the text of
// whatever it raised (MessageOf).
using testsupport::ErrorCodeOf;
using testsupport::ExpectError;
using testsupport::MessageOf;

// Standard output of a shell command; its exit status in *status.
inline std::string ShellOutput(const std::string& command, int* status = nullptr) {
  testsupport::ToolResult r = testsupport::RunShell(command);
  if (status) *status = r.status;
  return r.out;
}

inline std::string ReadFileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The scripted module's controls, reached through a handle of our own on the same library.
class FakeModule {
 public:
  FakeModule() : FHandle(dlopen(SELVARO_FAKE_PKCS11, RTLD_NOW | RTLD_LOCAL)) {
    if (!FHandle) throw std::runtime_error(dlerror());
    FSet = reinterpret_cast<void (*)(const char*, long long)>(dlsym(FHandle, "fakep11_set"));
    FGet = reinterpret_cast<long long (*)(const char*)>(dlsym(FHandle, "fakep11_get"));
    FReset = reinterpret_cast<void (*)()>(dlsym(FHandle, "fakep11_reset"));
    FSetText = reinterpret_cast<void (*)(const char*, const char*)>(dlsym(FHandle, "fakep11_set_text"));
    FPushSlotEvent = reinterpret_cast<void (*)(long long)>(dlsym(FHandle, "fakep11_push_slot_event"));
    FReset();
  }
  ~FakeModule() { dlclose(FHandle); }
  void Set(const char* key, long long value) { FSet(key, value); }
  long long Get(const char* key) { return FGet(key); }
  // Texts: "label" and "model" of the token in slot 0 (the bytes as they stand).
  void SetText(const char* key, const std::string& value) { FSetText(key, value.c_str()); }
  // The next C_WaitForSlotEvent reports the slot at this index.
  void PushSlotEvent(long long slotIndex) { FPushSlotEvent(slotIndex); }
  // The loader's handle of the library, the one the module list must hold too.
  void* Handle() const { return FHandle; }
  static std::string Path() { return SELVARO_FAKE_PKCS11; }
  // The library's bare file name, found through the test's library path.
  static std::string BareName() { return fs::path(SELVARO_FAKE_PKCS11).filename().string(); }

 private:
  void* FHandle;
  void (*FSet)(const char*, long long);
  long long (*FGet)(const char*);
  void (*FReset)();
  void (*FSetText)(const char*, const char*);
  void (*FPushSlotEvent)(long long);
};

inline ByteArray Sha256(const std::string& data) {
  TElBuiltInHashFunction hash(0x7104);
  hash.Update(data.data(), data.size());
  return hash.Finish();
}

// Bare module names ("libsofthsm2.so", the scripted module's file name) are found through the
// library path, which the loader reads when the process starts (and a sanitizer's loader wrapper
// ignores the program's own run path). A test that loads one runs in a child of this program
// whose library path holds the modules' folders: true in the parent, after the child ran (its
// verdict is the test's), false in the child, which goes on with the test.
inline bool RanInChildWithLibraryPath() {
  const std::string folders = std::string("/usr/lib/softhsm:") + fs::path(SELVARO_FAKE_PKCS11).parent_path().string();
  const char* current = getenv("LD_LIBRARY_PATH");
  return testsupport::RanInChildProcess(std::chrono::minutes(10),
                                        {{"LD_LIBRARY_PATH", folders + (current ? std::string(":") + current : "")}});
}

// The SHA-256 PKCS#1 v1.5 signature of a digest with the certificate's key, as the XML signer
// asks the front end for it.
inline ByteArray SignDigest(TElX509Certificate& cert, const ByteArray& digest) {
  TElRSAPublicKeyCrypto crypto(0, nullptr, nullptr);
  crypto.SetKeyMaterial(cert.GetKeyMaterial());
  crypto.SetInputIsHash(true);
  crypto.SetHashAlgorithm(0x7104);
  crypto.SetUseAlgorithmPrefix(true);
  int32_t size = 0;
  crypto.SignDetached(digest.data(), static_cast<int32_t>(digest.size()), nullptr, size);
  ByteArray out(static_cast<size_t>(size));
  crypto.SignDetached(digest.data(), static_cast<int32_t>(digest.size()), out.data(), size);
  out.resize(static_cast<size_t>(size));
  return out;
}

// What SoftHSM2 lists of the token labelled label after a login with PIN 1234 (pkcs11-tool -O):
// the objects its token file holds. Empty when the listing fails.
inline std::string TokenObjectListing(const std::string& label) {
  int status = -1;
  std::string listed = ShellOutput(std::string("pkcs11-tool --module ") + kSoftHsm + " --token-label " +
                                       testsupport::ShellQuote(label) + " --login --pin 1234 -O 2>&1",
                                   &status);
  return status == 0 ? listed : std::string();
}

// The refusal of an index whose object is gone (what: "object", "certificate", "key").
inline std::string GoneIndex(const std::string& what, int32_t index) {
  return "The " + what + " at index " + std::to_string(index) +
         " of this PKCS#11 storage is gone from the token (hidden by a logout, removed, or its session closed); "
         "its index names no other " + what;
}
inline std::string GoneObject(int32_t index) { return GoneIndex("object", index); }

// The start of the refusal of an operation's next call after the token was logged out or in
// since the operation began, and the module ended it.
inline std::string OperationEndedByRelogin() {
  return "The PKCS#11 module " + std::string(kSoftHsm) +
         " ended the operation: its token was logged out or in since the operation began (";
}

// A private copy of a token made once per build by its fixture script (make-token.sh by default),
// with SOFTHSM2_CONF of this process pointing at it.
class TokenCopy {
 public:
  explicit TokenCopy(const std::string& scriptName = "make-token.sh", fs::path master = SELVARO_TOKEN_MASTER) {
    fs::path script = fs::path(SELVARO_FIXTURES_DIR) / "pkcs11" / scriptName;
    {
      // One maker at a time; the others wait and copy its result.
      int lock = open((master.string() + ".lock").c_str(), O_CREAT | O_RDWR, 0600);
      if (lock < 0 || flock(lock, LOCK_EX) != 0) throw std::runtime_error("token lock");
      if (!fs::exists(master / "done") || fs::last_write_time(master / "done") < fs::last_write_time(script)) {
        std::error_code ec;
        fs::remove_all(master, ec);
        int status = 0;
        ShellOutput(testsupport::ShellQuote(script.string()) + " " + testsupport::ShellQuote(master.string()) + " 2>&1", &status);
        if (status != 0) {
          close(lock);
          throw std::runtime_error("make-token.sh failed");
        }
        std::ofstream(master / "done") << "ok\n";
      }
      close(lock);
    }
    fs::copy(master / "tokens", FDir.Path() / "tokens", fs::copy_options::recursive);
    fs::copy(master / "work", FDir.Path() / "work", fs::copy_options::recursive);
    std::ofstream(FDir.Path() / "softhsm2.conf")
        << "directories.tokendir = " << (FDir.Path() / "tokens").string()
        << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    setenv("SOFTHSM2_CONF", (FDir.Path() / "softhsm2.conf").c_str(), 1);
  }
  ~TokenCopy() { unsetenv("SOFTHSM2_CONF"); }
  fs::path Work(const std::string& name) const { return FDir.Path() / "work" / name; }
  std::string WorkFile(const std::string& name) const { return Work(name).string(); }
  const fs::path& Dir() const { return FDir.Path(); }

 private:
  TempDir FDir;
};

}  // namespace selvaro::p11test
