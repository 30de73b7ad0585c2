// Keeping the world in <state folder>/world.json: its JSON form, reading it back at start and
// writing it after changes, each write through a temporary file and a rename.
#pragma once

#include <atomic>
#include <expected>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/guarded.h"
#include "sandbox/network/world.h"

namespace sandbox {

class IoThread;

// The kept part of the world as JSON (the format sandbox/README.md documents). Binary parts
// (keys, queued frames, message records, pictures, media) are base64.
nlohmann::json snapshotWorld(const World& world);

// Replaces the kept part of world by the one in state. Throws std::exception on anything missing,
// of the wrong type or inconsistent, leaving world as it was, so that a damaged file is never
// taken for a smaller world.
void restoreWorld(World& world, const nlohmann::json& state);

// Writes text to path through a temporary file in the same folder and a rename, so that a crash
// mid-write leaves the previous file whole.
std::expected<void, std::string> writeAtomically(const std::string& path, const std::string& text);

// The world's state file. Thread-safe. With an empty folder the world lives in memory only and
// every method does nothing.
class StateFile {
  public:
    // Changes made outside control calls are written at most this long after they happen (a
    // burst of acks costs one write).
    static constexpr std::chrono::milliseconds kSaveDelay{200};

    // Sets the world's scheduleSave so that a change is written within kSaveDelay, by a write on
    // io's thread. Both must outlive the StateFile's use.
    StateFile(std::string dir, base::Guarded<World>& world, IoThread& io);

    // Reads the file if there is one; no file is a fresh start. A file that cannot be read or
    // understood is an error and the world stays as it was.
    std::expected<void, std::string> Load();

    // Writes the world if it changed since the last write. Not under the world lock. A failed
    // write is reported on standard error and tried again at the next change or Save.
    void Save();

    // The last write: from then on no write goes through, so that the world the process ends
    // with is the one found at the next start.
    void SaveLast();

  private:
    bool persistent() const { return !dir_.empty(); }
    std::string path() const;
    void save(bool last);

    const std::string dir_;
    base::Guarded<World>& world_;
    IoThread& io_;
    std::atomic<bool> stopped_{false};
    // Orders the writes of the file; taken before the world lock, never while it is held.
    std::mutex writeMu_;
};

}  // namespace sandbox
