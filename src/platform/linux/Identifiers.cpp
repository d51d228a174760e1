#include "platform/Identifiers.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>

#include "platform/Error.hpp"

namespace velmora {

// The kernel's generator first: it keeps no per-thread state, so the many
// short-lived worker threads leave nothing behind; OpenSSL's where it is missing.
std::string secureRandomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t offset = 0;
    while (offset < count) {
        ssize_t n = ::getrandom(bytes.data() + offset, count - offset, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        offset += static_cast<std::size_t>(n);
    }
    if (offset < count && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        throw Error("VelmoraRandom", 1, "The system could not provide secure random bytes.");
    }
    return bytes;
}

std::string uuidString() {
    auto bytes = secureRandomBytes(16);
    bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
    char text[37];
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

}  // namespace velmora
