#include "platform/FolderManifest.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>

#include "platform/Crypto.hpp"
#include "platform/Error.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxEntries = 20000;
constexpr int kMaxDepth = 64;

[[noreturn]] void refuse(const std::string& why) { throw Error("VelmoraManifest", 1, why); }

bool inside(const fs::path& path, const fs::path& root) {
    auto [end, ignored] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return end == root.end();
}

// Calls `file` with each regular file's path relative to `root` and its
// status, and `listed` with the target of each link (relative to `root`,
// resolved through every link on its way) that is a regular file; throws for
// anything the rules do not allow.
void walk(const std::string& root, const std::string& subfolder, const FolderRules& rules,
          const std::function<void(const std::string&, const struct stat&)>& file,
          const std::function<bool(const std::string&)>& listed) {
    std::error_code error;
    fs::path canonicalRoot = fs::canonical(root, error);
    if (error) refuse("The folder cannot be read: " + root);
    fs::path canonicalTree = subfolder.empty() ? canonicalRoot : fs::canonical(root + "/" + subfolder, error);
    if (error) refuse("The folder cannot be read: " + root);
    if (rules.unwritableFolders) {
        struct stat status {};
        if (::stat(root.c_str(), &status) != 0 || (status.st_mode & (S_IWGRP | S_IWOTH))) {
            refuse("A folder others may write: " + root);
        }
    }
    std::size_t entries = 0;
    std::function<void(const std::string&, int)> visit = [&](const std::string& relative, int depth) {
        if (depth > kMaxDepth || ++entries > kMaxEntries) refuse("The folder is too large: " + root);
        std::string full = relative.empty() ? root : root + "/" + relative;
        struct stat status {};
        if (::lstat(full.c_str(), &status) != 0) refuse("The folder cannot be read: " + full);
        bool unlisted = std::find(rules.unlisted.begin(), rules.unlisted.end(), relative) != rules.unlisted.end();
        if (S_ISDIR(status.st_mode)) {
            // Anyone who may write here could swap a file between the check and its use.
            if (rules.unwritableFolders && (status.st_mode & (S_IWGRP | S_IWOTH))) {
                refuse("A folder others may write: " + relative);
            }
            std::vector<std::string> names;
            for (fs::directory_iterator it(full, error), end; !error && it != end; it.increment(error)) {
                names.push_back(it->path().filename().string());
                if (names.size() > kMaxEntries) refuse("The folder is too large: " + root);
            }
            if (error) refuse("The folder cannot be read: " + full);
            std::sort(names.begin(), names.end());
            for (const auto& name : names) visit(relative.empty() ? name : relative + "/" + name, depth + 1);
        } else if (S_ISREG(status.st_mode)) {
            if (!unlisted) file(relative, status);
        } else if (S_ISLNK(status.st_mode) && rules.linksWithinTree && !relative.empty()) {
            // The target resolved through every link on its way, so that
            // "a/.." through a link cannot climb out. It must be a file the
            // manifest lists or a folder strictly inside the tree (whose
            // files the walk lists in turn); nothing dangles.
            fs::path target = fs::read_symlink(full, error);
            if (!error) target = fs::canonical(fs::path(full).parent_path() / target, error);
            if (error || target == canonicalTree || !inside(target, canonicalTree)) {
                refuse("A link leaves the folder: " + relative);
            }
            struct stat reached {};
            if (::stat(target.c_str(), &reached) != 0) refuse("A link leads nowhere: " + relative);
            if (S_ISREG(reached.st_mode)) {
                if (!listed(target.lexically_relative(canonicalRoot).string())) {
                    refuse("A link leads to an unlisted file: " + relative);
                }
            } else if (!S_ISDIR(reached.st_mode)) {
                refuse("A link leads to something other than a file or a folder: " + relative);
            }
        } else if (!unlisted) {
            refuse("The folder holds something other than files and folders: " + relative);
        }
    };
    visit(subfolder, 0);
}

bool isUnlisted(const FolderRules& rules, const std::string& path) {
    return std::find(rules.unlisted.begin(), rules.unlisted.end(), path) != rules.unlisted.end();
}

}  // namespace

std::vector<ManifestFile> folderManifestFiles(const std::string& root, const std::string& subfolder,
                                              const FolderRules& rules) {
    std::vector<ManifestFile> files;
    walk(root, subfolder, rules, [&](const std::string& path, const struct stat& status) {
        auto digest = fileSha256Hex(root + "/" + path);
        if (!digest) refuse("A file cannot be read: " + path);
        files.push_back({path, static_cast<unsigned>(status.st_mode & 0777), *digest});
    }, [&](const std::string& path) { return !isUnlisted(rules, path); });
    return files;
}

bool folderMatchesManifest(const std::string& root, const std::string& subfolder, const SignedManifest& manifest,
                           const FolderRules& rules) {
    std::size_t matched = 0;
    try {
        walk(root, subfolder, rules, [&](const std::string& path, const struct stat& status) {
            const ManifestFile* listed = manifest.find(path);
            if (!listed) refuse("An unlisted file: " + path);
            // Set-user-ID and the like are never listed, so they never match.
            if ((status.st_mode & 07777) != listed->mode) refuse("A file's mode changed: " + path);
            if (fileSha256Hex(root + "/" + path) != listed->sha256) refuse("A file changed: " + path);
            ++matched;
        }, [&](const std::string& path) { return manifest.find(path) != nullptr; });
    } catch (const Error&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
    return matched == manifest.files.size();
}

}  // namespace velmora
