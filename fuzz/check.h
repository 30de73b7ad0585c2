// What the fuzz targets share: a property that does not hold ends the run with a report, so that
// libFuzzer keeps the input that broke it; and the folder for the files of a target's stores.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace fuzz {

// A store's every commit waits for the disk, which would make a target that writes one per input
// slow: shared memory's folder when the machine has one, else the temporary folder.
inline std::filesystem::path ScratchFolder() {
    std::error_code error;
    if (std::filesystem::is_directory("/dev/shm", error))
        return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

[[noreturn]] inline void fail(const char* file, int line, const char* what, std::string_view note) {
    std::fprintf(stderr, "%s:%d: property broken: %s %.*s\n", file, line, what,
                 static_cast<int>(note.size()), note.data());
    std::abort();
}

}  // namespace fuzz

// FUZZ_CHECK(condition): aborts with the condition's text when it is false; FUZZ_CHECK_NOTE adds
// a text (anything a std::string_view takes) that tells more.
#define FUZZ_CHECK_NOTE(cond, note)                          \
    do {                                                     \
        if (!(cond))                                         \
            ::fuzz::fail(__FILE__, __LINE__, #cond, (note)); \
    } while (0)
#define FUZZ_CHECK(cond) FUZZ_CHECK_NOTE(cond, "")
