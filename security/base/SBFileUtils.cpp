#include "security/base/SBFileUtils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace selvaro {

namespace {

[[noreturn]] void RaiseFileError(const std::string& what, const std::string& fileName, int error) {
  throw EInOutError(what + " " + fileName + ": " + std::strerror(error));
}

// An output stream's buffer over a file descriptor; the first failed write is kept in error and
// fails the stream.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : fFd(fd) { setp(fBuffer, fBuffer + sizeof fBuffer); }
  int error = 0;

 protected:
  int_type overflow(int_type c) override {
    if (!Drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // Large blocks go straight to the file instead of through the buffer.
    if (n < std::streamsize(sizeof fBuffer)) return std::streambuf::xsputn(s, n);
    return Drain() && WriteAll(s, size_t(n)) ? n : 0;
  }
  int sync() override { return Drain() ? 0 : -1; }

 private:
  bool Drain() {
    const bool ok = WriteAll(pbase(), size_t(pptr() - pbase()));
    setp(fBuffer, fBuffer + sizeof fBuffer);
    return ok;
  }
  bool WriteAll(const char* p, size_t n) {
    while (n && !error) {
      const ssize_t w = ::write(fFd, p, n);
      if (w < 0 && errno != EINTR) error = errno;
      if (w > 0) {
        p += w;
        n -= size_t(w);
      }
    }
    return !error;
  }
  int fFd;
  char fBuffer[64 * 1024];
};

}  // namespace

void ReplaceFile(const std::string& fileName, const std::function<void(std::ostream&)>& write,
                 unsigned newFileMode) {
  const size_t slash = fileName.rfind('/');
  const std::string prefix = slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1);
  const std::string folder = prefix.empty() ? std::string(".") : prefix;
  struct stat old {};
  const bool keepMode = ::lstat(fileName.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  std::random_device random;
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, ".selvaro-%08x%08x.tmp", random(), random());
    temporary = prefix + name;
    // O_EXCL with O_NOFOLLOW: a name that exists, a symlink included, is never opened.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                keepMode ? S_IRUSR | S_IWUSR : mode_t(newFileMode));
    if (fd < 0 && (errno != EEXIST || attempt >= 16)) RaiseFileError("Cannot create a file in", folder, errno);
  }
  int error = 0;
  if (keepMode && ::fchmod(fd, old.st_mode & 07777) != 0) error = errno;
  try {
    DescriptorBuffer buffer(fd);
    std::ostream out(&buffer);
    if (!error) write(out);
    if (!error) out.flush();
    if (!error) error = buffer.error;
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::rename(temporary.c_str(), fileName.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temporary.c_str());
    RaiseFileError("Cannot write file", fileName, error);
  }
  // The rename itself reaches the disk with the folder. A folder that cannot be read (write and
  // search rights only) cannot be synced, and a file system that syncs no folder says EINVAL; any
  // other failure means the new name may not survive a crash, and the caller is told.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    error = ::fsync(dir) != 0 && errno != EINVAL ? errno : 0;
    ::close(dir);
    if (error) RaiseFileError("Cannot sync the folder of", fileName, error);
  }
}

void ReplaceFile(const std::string& fileName, ByteSpan data, unsigned newFileMode) {
  ReplaceFile(
      fileName, [&](std::ostream& out) { out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size())); },
      newFileMode);
}

}  // namespace selvaro
