#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "support/ResourceCounts.hpp"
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
    testing::SilentPort silent;
    std::string silentURL = silent.url();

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
}

TEST(TextWebSocket, PingsWhileOpenAndReportsALostPongOnce) {
    TestPlatform t;
    LoopbackWebSocketServer server;
    // Answered pings may come back late on a loaded machine: their time-out
    // is far beyond any such delay. Unanswered ones need only end some time.
    TextWebSocket::Timing timing;
    timing.pingInterval = 0.05;
    timing.pongTimeout = 60;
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
    timing.pongTimeout = 0.5;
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
        << "from " << threads << " threads and " << descriptors << " descriptors to " << testing::threadCount()
        << " and " << testing::descriptorCount() << "; " << testing::describeResources();
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"open", "text:ping me"}));
    EXPECT_EQ(server.received(), std::vector<std::string>{"ping me"});
}

// The close frame waits behind a frame still being written, whose buffer the
// write reads in chunks while it masks them; nothing queued after it goes out.
TEST(TextWebSocket, StopDuringALargeWriteLetsTheWriteFinishFirst) {
    TestPlatform t;
    LoopbackWebSocketServer server;
    const std::string large(4 * 1024 * 1024, 'w');
    TextWebSocket::Timing timing;
    timing.closeWait = 60;
    {
        TextWebSocket socket(t.platform, server.url(), timing);
        Recorder recorder;
        recorder.attach(socket);
        socket.start();
        ASSERT_TRUE(recorder.waitFor("open"));
        socket.send(large);
        socket.send("never");
        socket.stop("Signing out");
    }
    ASSERT_TRUE(testing::waitUntil([&] { return server.clientCloses().size() == 1; }, 60));
    EXPECT_EQ(server.clientCloses()[0].code, 1000);
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_TRUE(server.received()[0] == large);
}

// `stop` hands the close handshake to the background: it returns while the
// peer has not answered, and the connection still ends within its close wait.
TEST(TextWebSocket, StopDoesNotWaitForThePeersCloseAnswer) {
    TestPlatform t;
    int threads = testing::threadCount();
    int descriptors = testing::descriptorCount();
    {
        LoopbackWebSocketServer deaf;
        deaf.answerPings(false);  // never reads, so never answers a close frame
        TextWebSocket::Timing timing;
        timing.closeWait = 3600;
        auto socket = std::make_shared<TextWebSocket>(t.platform, deaf.url(), timing);
        Recorder recorder;
        recorder.attach(*socket);
        socket->start();
        ASSERT_TRUE(recorder.waitFor("open"));
        ASSERT_EQ(testing::socketsConnectedTo(deaf.port()), 1);
        auto stopped = std::async(std::launch::async, [socket] { socket->stop("Signing out"); });
        ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(testing::socketsConnectedTo(deaf.port()), 1) << "the connection waits for the answer after stop returned";
        socket.reset();
        EXPECT_EQ(recorder.events(), std::vector<std::string>{"open"});
        // The server going away ends the connection that still waits for its answer.
    }
    EXPECT_TRUE(testing::backTo(threads, descriptors))
        << testing::threadCount() << " threads, " << testing::descriptorCount() << " descriptors";
}

TEST(TextWebSocket, BoundsWhatItHolds) {
    TestPlatform t;
    {
        // Text waiting for an opening that never comes: one text is always
        // taken, more than the bound drops the connection once.
        testing::SilentPort silent;
        TextWebSocket::Limits limits;
        limits.maxPendingBytes = 10;
        TextWebSocket socket(t.platform, silent.url(), {}, limits);
        Recorder recorder;
        recorder.attach(socket);
        socket.start();
        socket.send(std::string(20, 'a'));
        socket.send("b");
        ASSERT_TRUE(recorder.waitFor("close:Too much text waited for the WebSocket connection to open."));
        socket.send(std::string(20, 'c'));
        socket.send(std::string(20, 'd'));
        socket.stop("");
        EXPECT_EQ(recorder.count("close:"), 1);
    }
    {
        // A message larger than the bound closes the connection with 1009.
        LoopbackWebSocketServer server;
        TextWebSocket::Limits limits;
        limits.maxMessageBytes = 1000;
        TextWebSocket socket(t.platform, server.url(), {}, limits);
        Recorder recorder;
        recorder.attach(socket);
        socket.start();
        ASSERT_TRUE(recorder.waitFor("open"));
        server.broadcast(std::string(1000, 'x'));
        server.broadcast(std::string(1001, 'y'));
        ASSERT_TRUE(testing::waitUntil([&] { return recorder.count("close:") == 1; }));
        ASSERT_TRUE(testing::waitUntil([&] { return server.clientCloses().size() == 1; }));
        EXPECT_EQ(server.clientCloses()[0].code, 1009);
        EXPECT_EQ(recorder.count("text:"), 1);
        socket.stop("");
    }
    {
        // A peer that stops reading: text piling up past the bound ends the connection.
        LoopbackWebSocketServer deaf;
        deaf.answerPings(false);
        TextWebSocket::Limits limits;
        limits.maxQueuedBytes = 1024 * 1024;
        TextWebSocket socket(t.platform, deaf.url(), {}, limits);
        Recorder recorder;
        recorder.attach(socket);
        socket.start();
        ASSERT_TRUE(recorder.waitFor("open"));
        const std::string chunk(256 * 1024, 'z');
        // Far more than the loopback socket's buffers hold.
        for (int i = 0; i < 128 && recorder.count("close:") == 0; ++i) socket.send(chunk);
        ASSERT_TRUE(recorder.waitFor("close:The WebSocket connection fell behind: too much text was waiting to be sent."));
        socket.stop("");
        EXPECT_EQ(recorder.count("close:"), 1);
    }
}

}  // namespace
}  // namespace velmora
