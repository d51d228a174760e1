#include "platform/linux/LinuxFileSystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Error.hpp"
#include "platform/Identifiers.hpp"
#include "platform/linux/PosixIO.hpp"

namespace velmora {
namespace {

constexpr const char* kDomain = "VelmoraFileSystem";

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
    throw Error(kDomain, error, "Could not " + what + " “" + path + "”: " + std::strerror(error) + ".");
}

std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A new or renamed entry survives a power cut only once its folder is synced.
// Best effort: the entry is already in place for every reader.
void syncFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// A fixed-length hidden name in the target's folder, whatever the target's
// own length: a name near the 255-byte limit must still be writable.
std::string temporaryBeside(const std::string& folder) {
    return folder + (folder == "/" ? "." : "/.") + uuidString() + ".tmp";
}

}  // namespace

bool LinuxFileSystem::exists(const std::string& path) const {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool LinuxFileSystem::isDirectory(const std::string& path) const {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool LinuxFileSystem::isExecutable(const std::string& path) const {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> LinuxFileSystem::readFile(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return content.str();
}

void LinuxFileSystem::createDirectories(const std::string& path, mode_t mode) {
    if (path.empty() || isDirectory(path)) return;
    std::string parent = parentOf(path);
    if (parent != path) createDirectories(parent, mode);
    bool made = ::mkdir(path.c_str(), mode) == 0;
    if (!made && errno != EEXIST) fail("create the folder", path, errno);
    if (!isDirectory(path)) fail("create the folder", path, ENOTDIR);
    // mkdir honours the umask; the folder gets exactly the mode asked for.
    ::chmod(path.c_str(), mode);
    // A file synced into a folder whose own entry is lost is lost with it.
    if (made) syncFolder(parent);
}

void LinuxFileSystem::writeFileAtomically(const std::string& path, const std::string& data, mode_t fileMode,
                                          mode_t folderMode, WriteDurability durability) {
    bool synced = durability == WriteDurability::survivesPowerCut;
    std::string folder = parentOf(path);
    createDirectories(folder, folderMode);
    std::string temporary = temporaryBeside(folder);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode);
    if (fd < 0) fail("write", path, errno);
    auto abandon = [&](int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        fail("write", path, error);
    };
    if (::fchmod(fd, fileMode) != 0) abandon(errno);
    if (!writeAll(fd, data)) abandon(errno);
    if (synced && ::fsync(fd) != 0) abandon(errno);
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        fail("write", path, error);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        fail("write", path, error);
    }
    if (synced) syncFolder(folder);
}

void LinuxFileSystem::setPermissions(const std::string& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) fail("set the permissions of", path, errno);
}

bool LinuxFileSystem::removeFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

void LinuxFileSystem::moveFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) fail("move", from, errno);
}

void LinuxFileSystem::createPrivateDirectory(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0) fail("create the folder", path, errno);
    // mkdir honours the umask; the folder gets exactly the mode asked for.
    if (::chmod(path.c_str(), mode) != 0) {
        int error = errno;
        ::rmdir(path.c_str());
        fail("create the folder", path, error);
    }
}

bool LinuxFileSystem::removeRecursively(const std::string& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    struct stat info {};
    return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

}  // namespace velmora

namespace velmora {

ExclusiveCreation LinuxFileSystem::createFileExclusively(const std::string& path, const std::string& data, mode_t mode) {
    // Written and synced under a temporary name, then linked into place: the
    // name appears with its whole content or not at all. A process killed
    // half-way never leaves an empty or cut file that every later reader
    // would have to take for a live one.
    // The common answer for a file that is there costs no write; the link
    // below still decides a race.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return ExclusiveCreation::exists;
    std::string folder = parentOf(path);
    std::string temporary = temporaryBeside(folder);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return ExclusiveCreation::failed;
    bool written = ::fchmod(fd, mode) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
    if (::close(fd) != 0) written = false;
    if (!written) {
        ::unlink(temporary.c_str());
        return ExclusiveCreation::failed;
    }
    bool linked = ::link(temporary.c_str(), path.c_str()) == 0;
    int error = errno;
    ::unlink(temporary.c_str());
    if (!linked) return error == EEXIST ? ExclusiveCreation::exists : ExclusiveCreation::failed;
    syncFolder(folder);
    return ExclusiveCreation::created;
}

std::optional<double> LinuxFileSystem::modificationTime(const std::string& path) const {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

std::optional<std::string> LinuxFileSystem::resolvedPath(const std::string& path) const {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

}  // namespace velmora
