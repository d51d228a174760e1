#pragma once

#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Finds the sign-in address a tool's login prints ("…visit: https://…"), so
// that we open it ourselves when the tool could not reach a browser. Only an
// https address without user, password or port on one of `hosts` counts,
// only once a white space ends it, and only the first: `feed` hands it out
// once. Output past a limit is not looked at. Safe to feed from a reader
// thread.
class PrintedSignInURL {
public:
    explicit PrintedSignInURL(std::vector<std::string> hosts) : hosts_(std::move(hosts)) {}

    // The address to open, the first time one is complete in the output so far.
    std::optional<std::string> feed(std::string_view chunk);

    // Whether `text` is such an address.
    bool accepts(std::string_view text) const;

    static constexpr std::size_t kOutputLimit = 64 * 1024;

private:
    std::mutex mutex_;
    std::vector<std::string> hosts_;
    std::string text_;
    std::size_t scanned_ = 0;
    bool found_ = false;
};

// Claude Code's sign-in hosts.
inline const std::vector<std::string>& claudeSignInHosts() {
    static const std::vector<std::string> hosts = {"claude.ai", "claude.com", "console.anthropic.com"};
    return hosts;
}

}  // namespace velmora
