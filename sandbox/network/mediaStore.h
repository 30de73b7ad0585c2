// Uploaded media as files, one per upload, written once: the direct path /media/<kind>/<name>.enc
// is the file <folder>/<kind>/<name>.enc. With a state folder the files are kept in its media
// folder; without one they go to a temporary folder of the store's own, removed with it.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sandbox {

// Thread-safe: uploads, downloads and a reset may run at the same time on any threads. Each file
// is written through a temporary file and a rename, so that a crash never leaves a part of one.
class MediaStore {
  public:
    // folder: where the files go, made when missing; empty: a temporary folder of the store's
    // own. When it cannot be made, every Put fails.
    explicit MediaStore(std::string folder);
    // Removes a temporary folder of its own.
    ~MediaStore();
    MediaStore(const MediaStore&) = delete;
    MediaStore& operator=(const MediaStore&) = delete;

    // The largest file the store takes: what WhatsApp carries, documents and videos of up to
    // 64 MiB (the encrypted file, as uploaded).
    static constexpr std::size_t MaxFileBytes = 64 * 1024 * 1024;

    // The kinds an upload may have.
    static bool IsKind(std::string_view kind);
    // "/media/<kind>/<name>.enc", a name of lower-case hex digits.
    static bool IsDirectPath(std::string_view path);

    // Keeps bytes as a new file of kind; its direct path, or why it could not be written.
    std::expected<std::string, std::string> Put(std::string_view kind, const std::string& bytes);
    // Keeps bytes under a direct path given (media of a state folder of the earlier layout).
    std::expected<void, std::string> PutAt(const std::string& directPath, const std::string& bytes);
    // The bytes of a direct path; none when it names no file.
    std::optional<std::string> Get(const std::string& directPath) const;
    // Forgets the file of a direct path, if there is one (a file kept for a message that was then
    // refused).
    void Remove(const std::string& directPath);
    // Forgets every file.
    void Clear();

  private:
    std::string fileOf(const std::string& directPath) const;

    std::string folder_;
    bool own_ = false;
};

}  // namespace sandbox
