// Keeping the world in <state folder>/world.json: its JSON form, reading it back at start and
// writing it after changes from a writer thread of its own, each write through a temporary file
// and a rename. Uploaded media are not in it: they are files of the MediaStore.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/guarded.h"
#include "sandbox/network/world.h"

namespace sandbox {

class MediaStore;

// The kept part of the world as JSON (the format sandbox/README.md documents). Binary parts
// (keys, queued frames, message records, pictures) are base64.
nlohmann::json snapshotWorld(const World& world);

// Media by direct path, as a state file of version 1 held them.
using LegacyMedia = std::map<std::string, std::string>;

// Replaces the kept part of world by the one in state, of this version or of version 1, and
// returns the media a state of version 1 holds (for the caller to move into the media folder).
// Throws std::exception on anything missing, of the wrong type or inconsistent, leaving world as
// it was, so that a damaged file is never taken for a smaller world.
LegacyMedia restoreWorld(World& world, const nlohmann::json& state);

// Wakes a waiting thread once for any number of Raise calls before it wakes. Thread-safe; Raise
// never blocks on more than the signal's own short lock.
class ChangeSignal {
  public:
    void Raise();
    // Waits until raised (true, and lowers it) or until stop is requested (false).
    bool Wait(std::stop_token stop);
    // Waits delay, or less when stop is requested.
    void Pause(std::stop_token stop, std::chrono::milliseconds delay);

  private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    bool raised_ = false;
};

// The world's state file. Thread-safe. With an empty folder the world lives in memory only and
// every method does nothing.
class StateFile {
  public:
    // A change is written at most this long after it happens, plus the time of the write (a
    // burst of changes costs one write).
    static constexpr std::chrono::milliseconds kSaveDelay{200};

    // Sets the world's changed hook so that each change wakes the writer thread, which starts
    // here. world and media must outlive the StateFile.
    StateFile(std::string dir, base::Guarded<World>& world, MediaStore& media);
    // Stops the writer thread, without a last write (SaveLast makes that), and unhooks the world.
    ~StateFile();
    StateFile(const StateFile&) = delete;
    StateFile& operator=(const StateFile&) = delete;

    // Reads the file if there is one; no file is a fresh start. A file of version 1 has its
    // media moved into media and is written again in this version. A file that cannot be read or
    // understood is an error and the world stays as it was.
    std::expected<void, std::string> Load();

    // Writes the world now if it changed since the last write, on the calling thread. Not under
    // the world lock. A failed write is reported on standard error and tried again at the next
    // change or Save.
    void Save();

    // The last write: the writer thread stops, and from then on no write goes through, so that
    // the world the process ends with is the one found at the next start.
    void SaveLast();

  private:
    bool persistent() const { return !dir_.empty(); }
    std::string path() const;
    static std::expected<std::string, std::string> readState(const std::string& file);
    void writeChanges(std::stop_token stop);
    void stopWriter();
    void save(bool last);

    const std::string dir_;
    base::Guarded<World>& world_;
    MediaStore& media_;
    std::atomic<bool> stopped_{false};
    ChangeSignal changes_;
    // Orders the writes of the file; taken before the world lock, never while it is held.
    std::mutex writeMu_;
    std::jthread writer_;
};

}  // namespace sandbox
