#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Error.hpp"
#include "platform/InstanceLock.hpp"
#include "platform/linux/LinuxFileSystem.hpp"

namespace velmora {
namespace {

class FileInstanceLock final : public InstanceLock {
public:
    explicit FileInstanceLock(int fd) : fd_(fd) {}
    ~FileInstanceLock() override { ::close(fd_); }

private:
    int fd_;
};

}  // namespace

std::unique_ptr<InstanceLock> tryAcquireInstanceLock(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) LinuxFileSystem().createDirectories(path.substr(0, slash), 0700);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw Error("VelmoraZovovud", errno, "Could not open “" + path + "”: " + std::strerror(errno) + ".");
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<FileInstanceLock>(fd);
}

}  // namespace velmora
