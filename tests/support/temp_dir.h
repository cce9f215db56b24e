// A scratch folder removed with everything in it when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace orv::testing {

// Holds one uniquely named directory under the system temp path for its lifetime; copying is
// deleted so that only one object removes it.
class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    // No mkdtemp: a random name, created only if it does not exist yet.
    std::random_device rd;
    for (int i = 0;; ++i) {
      auto p = std::filesystem::temp_directory_path() / ("orv-test-" + std::to_string(rd()));
      if (std::filesystem::create_directory(p)) {
        path_ = p;
        break;
      }
      // There are 101 tries in all; create_directory returns false when the name already exists,
      // and the process aborts after the last clash.
      if (i == 100) std::abort();
    }
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / "orv-test-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place and creates the directory.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
#endif
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

  std::string write(const std::string& name, const std::string& text) const {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete by the time its path is returned. An existing file is overwritten.
    std::ofstream(path_ / name, std::ios::binary) << text;
    return file(name);
  }

  // A missing file gives an empty string, not an error.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace orv::testing
