#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace veltrom::test {

// A private folder under the system temporary directory, removed with everything in it on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the lifetime of the object and restores the old value (or
// removes it) afterwards. Only for single-threaded test code.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_old_ = false;
  std::string old_;
};

std::string read_file(const std::filesystem::path& path);

// The permission bits of a file or folder (setuid, setgid and sticky included).
mode_t mode_of(const std::filesystem::path& path);

// Makes `path` a Unix socket's name (bound, nobody listening); the file stays when the socket is
// closed.
void make_socket_file(const std::filesystem::path& path);

}  // namespace veltrom::test
