#include "platform/FileOwnership.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>

namespace velmora {
namespace {

constexpr int kMaxLinks = 40;

std::deque<std::string> components(const std::string& path) {
    std::deque<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

bool ownerTrusted(const struct stat& status) { return status.st_uid == 0 || status.st_uid == ::geteuid(); }

bool folderTrusted(const struct stat& status) {
    if (!S_ISDIR(status.st_mode) || !ownerTrusted(status)) return false;
    if ((status.st_mode & S_ISVTX) && status.st_uid == 0) return true;
    return !(status.st_mode & (S_IWGRP | S_IWOTH));
}

bool fileTrusted(const struct stat& status) {
    return S_ISREG(status.st_mode) && ownerTrusted(status) && !(status.st_mode & (S_IWGRP | S_IWOTH));
}

}  // namespace

std::optional<FileIdentity> fileOnlyUserCanReplace(const std::string& path) {
    if (!path.starts_with("/")) return std::nullopt;
    struct stat status {};
    if (::lstat("/", &status) != 0 || !folderTrusted(status)) return std::nullopt;
    // `current` is always a checked folder with no link in it.
    std::string current;
    std::deque<std::string> rest = components(path);
    int links = 0;
    while (!rest.empty()) {
        std::string name = std::move(rest.front());
        rest.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            current.erase(current.empty() ? 0 : current.rfind('/'));
            continue;
        }
        std::string next = current + "/" + name;
        if (::lstat(next.c_str(), &status) != 0) return std::nullopt;
        if (S_ISLNK(status.st_mode)) {
            // The link lies in `current`, already checked, so only its owner
            // or root could have put it there; its target is walked in turn.
            if (++links > kMaxLinks) return std::nullopt;
            std::string target(4096, '\0');
            ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
            if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
            target.resize(static_cast<std::size_t>(length));
            if (target.starts_with("/")) current.clear();
            auto more = components(target);
            rest.insert(rest.begin(), more.begin(), more.end());
            continue;
        }
        if (rest.empty()) {
            if (!fileTrusted(status)) return std::nullopt;
            return FileIdentity{status.st_dev, status.st_ino};
        }
        if (!folderTrusted(status)) return std::nullopt;
        current = std::move(next);
    }
    return std::nullopt;
}

}  // namespace velmora
