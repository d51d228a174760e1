#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/InstanceChannel.hpp"
#include "platform/InstanceLock.hpp"
#include "support/TempHome.hpp"

namespace velmora {
namespace {

TEST(InstanceRequest, ParsesOnlyWellFormedMessagesWithinTheLimits) {
    const std::string header = "velmora-instance 1\n";
    struct Case {
        std::string message;
        std::optional<InstanceRequest> expected;
    };
    const std::string longURL = "velmora://chatgpt?code=" + std::string(kMaxInstanceURLBytes, 'A');
    std::string many = header;
    for (std::size_t i = 0; i <= kMaxInstanceURLs; ++i) many += "velmora://claude\n";
    const Case cases[] = {
        {header, InstanceRequest{}},
        {header + "velmora://chatgpt?code=0123456789ABCDEF\nvelmora-desktop://claude\n",
         InstanceRequest{{"velmora://chatgpt?code=0123456789ABCDEF", "velmora-desktop://claude"}}},
        {"", std::nullopt},
        {"velmora-instance 2\n", std::nullopt},
        {header + "velmora://claude", std::nullopt},
        {header + "https://example.com\n", std::nullopt},
        {header + "velmora://a b\n", std::nullopt},
        {header + "velmora://\xc3\xa9\n", std::nullopt},
        {header + "\n", std::nullopt},
        {header + longURL + "\n", std::nullopt},
        {many, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseInstanceRequest(c.message), c.expected) << c.message.substr(0, 60);
    InstanceRequest request{{"velmora://claude", "velmora-desktop://chatgpt?code=0123456789ABCDEF"}};
    EXPECT_EQ(parseInstanceRequest(encodeInstanceRequest(request)), request);
}

struct ListenerHarness {
    ListenerHarness() {
        listener = listenForInstanceRequests(path(), [this](InstanceRequest request) {
            std::lock_guard lock(mutex);
            heard.push_back(std::move(request));
        });
    }
    std::string path() const { return folder.path() + "/velmora-zovovud.socket"; }
    std::vector<InstanceRequest> requests() {
        std::lock_guard lock(mutex);
        return heard;
    }
    // What the listener answers to raw bytes.
    std::string answerTo(const std::string& bytes) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path().c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The listener may stop reading early; what it answers is what counts.
        (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        std::string answer;
        char buffer[64];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        return answer;
    }

    testing::TempDirectory folder;
    std::mutex mutex;
    std::vector<InstanceRequest> heard;
    std::unique_ptr<InstanceListener> listener;
};

TEST(InstanceChannel, HandsRequestsToTheListenerAndRefusesBadOnes) {
    ListenerHarness h;
    InstanceRequest links{{"velmora://chatgpt?code=0123456789ABCDEF"}};
    EXPECT_TRUE(sendInstanceRequest(h.path(), links, 30));
    EXPECT_TRUE(sendInstanceRequest(h.path(), {}, 30));
    EXPECT_EQ(h.requests(), (std::vector<InstanceRequest>{links, {}}));

    EXPECT_EQ(h.answerTo("hello\n"), "error\n");
    EXPECT_EQ(h.answerTo(std::string(kMaxInstanceRequestBytes + 1, 'x')), "error\n");
    EXPECT_EQ(h.requests().size(), 2u);
}

TEST(InstanceChannel, WorksUnderAFolderTooLongForASocketAddressAndCleansUp) {
    testing::TempDirectory base;
    std::string folder = base.path() + "/" + std::string(100, 'f') + "/Library/Application Support/Velmora Zovovud";
    std::filesystem::create_directories(folder);
    std::string path = folder + "/velmora-zovovud.socket";
    std::vector<InstanceRequest> heard;
    std::mutex mutex;
    {
        auto listener = listenForInstanceRequests(path, [&](InstanceRequest request) {
            std::lock_guard lock(mutex);
            heard.push_back(std::move(request));
        });
        EXPECT_TRUE(sendInstanceRequest(path, {{"velmora-desktop://claude"}}, 30));
    }
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(path));
    // Nobody listening: the launch gives up after its time-out.
    EXPECT_FALSE(sendInstanceRequest(path, {}, 0.2));
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// A restart execs the program in place: neither the instance lock nor the
// socket may live on in the new program, or it could never take them.
TEST(InstanceChannel, TheLockAndTheSocketAreClosedOnExec) {
    ListenerHarness h;
    auto lock = tryAcquireInstanceLock(h.folder.path() + "/velmora-zovovud.lock");
    ASSERT_TRUE(lock);
    std::string command = "ls -l /proc/$$/fd | grep -q -e velmora-zovovud.lock -e socket: && exit 1; exit 0";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace velmora
