#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace velmora {

// The one error value of the program: a component's domain, a code (the HTTP
// status for HTTP failures, mostly 1 otherwise), a complete sentence for the
// member, and optionally when to try again (ISO 8601).
struct Error : std::exception {
    std::string domain;
    int code = 1;
    std::string message;
    std::optional<std::string> retryAt;

    Error() = default;
    Error(std::string domain, int code, std::string message,
          std::optional<std::string> retryAt = std::nullopt)
        : domain(std::move(domain)), code(code), message(std::move(message)), retryAt(std::move(retryAt)) {}

    const char* what() const noexcept override { return message.c_str(); }

    bool operator==(const Error& other) const {
        return domain == other.domain && code == other.code && message == other.message &&
               retryAt == other.retryAt;
    }
};

}  // namespace velmora
