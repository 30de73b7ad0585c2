/*
 * Small helpers without shared state: wall-clock time, random text, a signature check through
 * OpenSSL, comparison without regard to case, and output to standard error and to disk. The random
 * texts are built on randomBytes and the seconds on nowMs.
 */
#include "sandbox/network/support.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace sandbox {

// Taken from the system clock, which can jump when the time is set, so it suits timestamps rather
// than measuring durations.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t nowSec() {
    return nowMs() / 1000;
}

std::string randomBytes(std::size_t n) {
    std::string raw(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n));
    return raw;
}

std::string randomHex(std::size_t bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // unsigned matters: a negative char would give a negative index. The high half comes first, so
    // the byte 0xa7 becomes "a7".
    for (unsigned char c : randomBytes(bytes)) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::string randomDigits(std::size_t n) {
    std::string out;
    for (unsigned char c : randomBytes(n))
        out += static_cast<char>('0' + c % 10);
    // "0427" becomes "1427", so the number keeps its n digits. With n = 0, out[0] is the string's
    // terminator and nothing changes.
    if (out[0] == '0')
        out[0] = '1';
    return out;
}

bool verifyEd25519(const std::string& pub, const std::string& data, const std::string& sig) {
    // Checked first because the key call below reads 32 bytes whatever pub holds; a wrong length
    // counts as a failed signature.
    if (pub.size() != 32 || sig.size() != 64)
        return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pub.data()), 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Any failing step gives false. The digest stays null because Ed25519 hashes internally and
    // takes the whole message in one call.
    bool ok =
        key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    // Both free functions accept null, so a failed allocation needs no path of its own.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// Works on A to Z alone, independent of the locale; texts of different length are unequal.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

void logLine(const std::string& text) {
    // The line is put together first and written in one call, so lines from several threads do not
    // mix.
    std::string line = "sandbox: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::expected<void, std::string> writeAtomically(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp";
    // The temporary file sits in the same folder because a rename replaces a file only within one
    // file system. Mode 0600 keeps it to the owner, and O_TRUNC drops what an interrupted write
    // left.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected("cannot create " + temp + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        // write() may take fewer bytes than asked, so the loop goes on from done; an interrupted
        // call is repeated.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Saved before close and unlink, which may overwrite errno.
            std::string err = std::strerror(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            return std::unexpected("cannot write " + temp + ": " + err);
        }
        done += static_cast<std::size_t>(n);
    }
    // Flushed before the rename; otherwise a crash could leave the final name on a file whose data
    // had not reached the disk.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(temp.c_str());
        return std::unexpected("cannot write " + temp + ": " + std::strerror(errno));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        std::string err = std::strerror(errno);
        ::unlink(temp.c_str());
        return std::unexpected("cannot rename " + temp + ": " + err);
    }
    return {};
}

}  // namespace sandbox
