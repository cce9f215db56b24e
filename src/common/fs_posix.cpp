/*
 * Implements the fs.h functions with POSIX calls. Each function turns a failed call into an IO
 * Error through sysError, which joins the verb, the path and strerror of the saved errno, and
 * retries reads and writes that a signal interrupted. WriteFileAtomic writes to a hidden temporary
 * file and renames it over the target. WriteNewFile only ever creates a fresh name with O_EXCL.
 * Both send their bytes through writeAll.
 */
#include "common/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace orv::fs {
namespace {

Error sysError(const std::string& what, const std::string& path, int err) {
  return Error(ErrorKind::IO, what + " " + path + ": " + std::strerror(err));
}

// Loops because write may take fewer bytes than asked. EINTR restarts the call; any other failure
// returns false with errno still set for the caller. Empty data returns true without a call.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<std::optional<std::string>> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT means missing. An existing empty file therefore gives a present empty string,
    // and a missing parent folder also reads as missing.
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(sysError("read", path, errno));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      return std::unexpected(sysError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  const std::filesystem::path target(path);
  std::string dir = target.parent_path().string();
  // A bare name such as "cfg.json" has no parent, so the temporary file goes into ".", as
  // "./.cfg.json.XXXXXX".
  if (dir.empty()) dir = ".";
  std::string tmp = (std::filesystem::path(dir) / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkostemp replaces the six X's in place with a unique suffix and creates the file. The file
  // sits in the same folder as path, so the rename below stays within one file system.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("write", path, errno));
  auto failWith = [&](int err) -> Result<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(sysError("write", path, err));
  };
  // mkostemp creates the file readable only by its owner, so the requested mode is set explicitly.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return failWith(errno);
  if (!writeAll(fd, data)) return failWith(errno);
  // fsync comes before rename; without it, after a crash path could name a file whose data never
  // reached the disk.
  if (::fsync(fd) != 0) return failWith(errno);
  // After close the descriptor is gone whatever close returns, so only the temporary file is
  // removed here, not through failWith.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(sysError("write", path, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(sysError("write", path, err));
  }
  // Make the rename itself durable; a failure here loses nothing already written.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<void> MakeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return Fail(ErrorKind::IO, "create folder: empty path");
  std::string partial;
  std::size_t pos = 0;
  // Creates each prefix that ends at a '/', then dir itself, from left to right. For "/a//b" the
  // prefixes are "", "/a", "/a/" and "/a//b"; the empty one and the one ending in '/' are skipped.
  while (pos <= dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    partial = dir.substr(0, next);
    pos = next + 1;
    if (partial.empty() || partial.back() == '/') continue;  // root or repeated '/'
    if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    int err = errno;
    struct stat st {};
    // An existing folder counts as made. Anything else under that name, or a name stat cannot
    // read, is reported as ENOTDIR.
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return std::unexpected(sysError("create folder", partial, err));
  }
  return {};
}

Result<void> MakePrivateFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail on a symbolic link instead of changing the link's target. 0600
  // applies only when the file is created, and read access is enough for fstat and fchmod.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(sysError("open", path, errno));
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    err = errno;
  }
  ::close(fd);
  if (err != 0) return std::unexpected(sysError("protect", path, err));
  return {};
}

Result<std::string> WriteNewFile(const std::string& dir, const std::string& stem, const std::string& ext,
                                 std::string_view data, unsigned mode) {
  constexpr int kMaxTries = 1000;
  for (int n = 1; n <= kMaxTries; ++n) {
    // Example: stem "report" with ext ".csv" tries "report.csv", then "report (2).csv", and so on
    // up to "report (1000).csv".
    const std::string name = stem + (n == 1 ? std::string() : " (" + std::to_string(n) + ")") + ext;
    const std::string path = (std::filesystem::path(dir) / name).string();
    // O_EXCL: the name is taken only when nothing, not even a link, has it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
      // Only a taken name moves on to the next number; any other failure ends the search at once.
      if (errno == EEXIST) continue;
      return std::unexpected(sysError("create", path, errno));
    }
    bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
    const int err = errno;
    // A failed close also counts as a failed write, so the new file is removed.
    if (::close(fd) != 0 && ok) ok = false;
    if (!ok) {
      ::unlink(path.c_str());
      return std::unexpected(sysError("write", path, err));
    }
    return path;
  }
  return std::unexpected(Error(ErrorKind::IO, "create " + (std::filesystem::path(dir) / (stem + ext)).string() +
                                                  ": too many files with this name"));
}

}  // namespace orv::fs
