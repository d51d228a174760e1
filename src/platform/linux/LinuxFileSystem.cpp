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
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) fail("create the folder", path, errno);
    if (!isDirectory(path)) fail("create the folder", path, ENOTDIR);
    // mkdir honours the umask; the folder gets exactly the mode asked for.
    ::chmod(path.c_str(), mode);
}

void LinuxFileSystem::writeFileAtomically(const std::string& path, const std::string& data, mode_t fileMode,
                                          mode_t folderMode) {
    std::string folder = parentOf(path);
    createDirectories(folder, folderMode);
    // A name of fixed length, whatever the target's: a target name near the
    // 255-byte limit of a file name must still be writable.
    std::string temporary = folder + (folder == "/" ? "." : "/.") + uuidString() + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode);
    if (fd < 0) fail("write", path, errno);
    auto abandon = [&](int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        fail("write", path, error);
    };
    if (::fchmod(fd, fileMode) != 0) abandon(errno);
    if (!writeAll(fd, data)) abandon(errno);
    if (::fsync(fd) != 0) abandon(errno);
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
    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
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
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return errno == EEXIST ? ExclusiveCreation::exists : ExclusiveCreation::failed;
    bool written = writeAll(fd, data);
    if (::close(fd) != 0) written = false;
    if (!written) {
        ::unlink(path.c_str());
        return ExclusiveCreation::failed;
    }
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
