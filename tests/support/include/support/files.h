// Temporary folders and whole files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace support {

// A new folder under the system's temporary folder, removed with everything in it when the
// object goes, even where a test took away the owner's permissions.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "kestrune-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

  private:
    std::filesystem::path path_;
};

// The bytes of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace support
