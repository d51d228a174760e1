#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "remote/ResourceCounts.hpp"
#include "remote/TextWebSocket.hpp"
#include "support/LoopbackWebSocketServer.hpp"
#include "support/TestPlatform.hpp"

namespace velmora {
namespace {

using testing::LoopbackWebSocketServer;
using testing::TestPlatform;

// Everything a socket reported, in order: "open", "text:…", "close:…".
class Recorder {
public:
    void attach(TextWebSocket& socket) {
        socket.onOpen = [this] { add("open"); };
        socket.onText = [this](const std::string& text) { add("text:" + text); };
        socket.onClose = [this](const std::string& reason) { add("close:" + reason); };
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    bool waitFor(const std::string& event) const {
        return testing::waitUntil([&] {
            auto all = events();
            return std::find(all.begin(), all.end(), event) != all.end();
        });
    }
    int count(const std::string& prefix) const {
        int n = 0;
        for (const auto& e : events()) n += e.rfind(prefix, 0) == 0;
        return n;
    }

private:
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

TEST(TextWebSocket, SendsTextQueuedBeforeOpenInOrderBeforeOnOpenRuns) {
    TestPlatform t;
    LoopbackWebSocketServer server;
    TextWebSocket socket(t.platform, server.url("/api/ws?token=abc"));
    Recorder recorder;
    recorder.attach(socket);
    // Sent from onOpen: it can only reach the server after the queued texts
    // if those went out before onOpen ran.
    socket.onOpen = [&] { socket.send("three"); };
    socket.send("one");
    socket.send("two");
    socket.start();
    ASSERT_TRUE(recorder.waitFor("text:three"));
    EXPECT_EQ(server.received(), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"text:one", "text:two", "text:three"}));
    EXPECT_EQ(server.upgrades().at(0).target, "/api/ws?token=abc");
    socket.stop("done");
}

TEST(TextWebSocket, ReportsTheEndOfAConnectionOnce) {
    struct Case {
        const char* name;
        std::function<void(LoopbackWebSocketServer&, TextWebSocket&)> end;
        std::string expected;  // empty: any reason
    };
    const Case cases[] = {
        {"peer close without reason", [](auto& s, auto&) { s.closeAll(std::nullopt, ""); }, "close:Connection closed"},
        {"peer close with reason", [](auto& s, auto&) { s.closeAll(4000, "Going away now"); }, "close:Going away now"},
        {"connection dropped", [](auto& s, auto&) { s.dropAll(); }, ""},
        {"connection dropped mid-stream",
         [](auto& s, auto& socket) {
             s.dropAfterMessages(2);
             socket.send("second");
         },
         ""},
    };
    for (const auto& c : cases) {
        TestPlatform t;
        LoopbackWebSocketServer server;
        TextWebSocket socket(t.platform, server.url());
        Recorder recorder;
        recorder.attach(socket);
        socket.start();
        socket.send("hello");
        ASSERT_TRUE(recorder.waitFor("text:hello")) << c.name;
        c.end(server, socket);
        ASSERT_TRUE(testing::waitUntil([&] { return recorder.count("close:") > 0; })) << c.name;
        // Later sends fail quietly.
        socket.send("after");
        socket.stop("");
        EXPECT_EQ(recorder.count("close:"), 1) << c.name;
        if (!c.expected.empty()) {
            EXPECT_EQ(recorder.events().back(), c.expected) << c.name;
        }
    }
}

TEST(TextWebSocket, ReportsAConnectionThatNeverOpens) {
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(silent, 4), 0);  // never accepts nor answers
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    std::string silentURL = "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

    LoopbackWebSocketServer server;
    server.refuseUpgrades(true);
    const std::pair<const char*, std::string> cases[] = {
        {"upgrade refused", server.url()},
        {"TLS to a server without it", "wss://127.0.0.1:" + std::to_string(server.port()) + "/"},
        {"silent address", silentURL},
        {"not a WebSocket address", "https://127.0.0.1/"},
    };
    for (const auto& [name, url] : cases) {
        TestPlatform t;
        TextWebSocket::Timing timing;
        timing.openTimeout = 0.5;
        TextWebSocket socket(t.platform, url, timing);
        Recorder recorder;
        recorder.attach(socket);
        socket.start();
        ASSERT_TRUE(testing::waitUntil([&] { return recorder.count("close:") > 0; })) << name;
        socket.stop("");
        EXPECT_EQ(recorder.events().size(), 1u) << name;
        EXPECT_NE(recorder.events().at(0), "close:") << name;
    }
    ::close(silent);
}

TEST(TextWebSocket, PingsWhileOpenAndReportsALostPongOnce) {
    TestPlatform t;
    LoopbackWebSocketServer server;
    TextWebSocket::Timing timing;
    timing.pingInterval = 0.05;
    timing.pongTimeout = 0.5;
    TextWebSocket socket(t.platform, server.url(), timing);
    Recorder recorder;
    recorder.attach(socket);
    socket.start();
    ASSERT_TRUE(recorder.waitFor("open"));
    ASSERT_TRUE(testing::waitUntil([&] { return server.pingsReceived() >= 3; }));
    socket.stop("");
    EXPECT_EQ(recorder.count("close:"), 0);

    LoopbackWebSocketServer deaf;
    deaf.answerPings(false);
    TextWebSocket unanswered(t.platform, deaf.url(), timing);
    Recorder lost;
    lost.attach(unanswered);
    unanswered.start();
    ASSERT_TRUE(lost.waitFor("close:The WebSocket connection stopped answering."));
    unanswered.stop("");
    EXPECT_EQ(lost.events(), (std::vector<std::string>{"open", "close:The WebSocket connection stopped answering."}));
}

TEST(TextWebSocket, DeliversBinaryFramesThatHoldText) {
    TestPlatform t;
    LoopbackWebSocketServer server;
    server.sendBinaryFrames(true);
    TextWebSocket socket(t.platform, server.url());
    Recorder recorder;
    recorder.attach(socket);
    socket.start();
    socket.send("h\xc3\xa9llo");
    ASSERT_TRUE(recorder.waitFor("text:h\xc3\xa9llo"));
    server.broadcast("\xff\xfe");
    server.broadcast("after");
    ASSERT_TRUE(recorder.waitFor("text:after"));
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"open", "text:h\xc3\xa9llo", "text:after"}));
}

TEST(TextWebSocket, StopClosesNormallyAndLeavesNothingBehind) {
    TestPlatform t;
    LoopbackWebSocketServer server;
    int threads = testing::threadCount();
    int descriptors = testing::descriptorCount();
    Recorder recorder;
    {
        TextWebSocket socket(t.platform, server.url());
        recorder.attach(socket);
        socket.start();
        socket.send("ping me");
        ASSERT_TRUE(recorder.waitFor("text:ping me"));
        socket.stop("Signing out");
        socket.send("dropped");
        socket.start();  // a stopped socket stays stopped
        server.broadcast("too late");
        server.closeAll(4000, "bye");
        ASSERT_TRUE(testing::waitUntil([&] { return server.clientCloses().size() == 1; }));
        EXPECT_EQ(server.clientCloses()[0].code, 1000);
        EXPECT_EQ(server.clientCloses()[0].reason, "Signing out");
    }
    EXPECT_TRUE(testing::waitUntil([&] { return server.openConnections() == 0; }));
    EXPECT_TRUE(testing::backTo(threads, descriptors))
        << testing::threadCount() << " threads, " << testing::descriptorCount() << " descriptors";
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"open", "text:ping me"}));
    EXPECT_EQ(server.received(), std::vector<std::string>{"ping me"});
}

}  // namespace
}  // namespace velmora
