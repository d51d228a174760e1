#include <gtest/gtest.h>

#include <future>

#include "support/ChatTestSupport.hpp"
#include "chat/SubscriptionCodexClient.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using testing::CodexHome;
using testing::kFakeCodex;
using testing::TestPlatform;

TEST(JsonLine, SortsEachLineIntoReplyServerRequestNotificationOrDropped) {
    using Kind = JsonLineMessage::Kind;
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    struct Case {
        std::string line;
        Kind kind;
    } cases[] = {
        {R"({"id":3,"result":{}})", Kind::reply},
        {R"({"id":"a","method":"item/tool/call","params":{}})", Kind::serverRequest},
        {R"({"id":4,"method":"x"})", Kind::serverRequest},
        {R"({"method":"turn/completed","params":{"turn":{}}})", Kind::notification},
        {R"({"method":"turn/completed","params":[1]})", Kind::dropped},
        {R"({"method":"turn/completed"})", Kind::dropped},
        {R"({"id":"a","result":{}})", Kind::dropped},
        {R"({"id":1.5,"result":{}})", Kind::dropped},
        {R"({"method":5,"params":{}})", Kind::dropped},
        {"[1,2]", Kind::dropped},
        {"not json", Kind::dropped},
        {R"({"method":"m","params":{"x":)" + deep + "}}", Kind::dropped},
    };
    for (const auto& c : cases) EXPECT_EQ(classifyJsonLine(c.line).kind, c.kind) << c.line;

    auto request = classifyJsonLine(R"({"id":"a","method":"item/tool/call"})");
    EXPECT_EQ(request.id, "a");
    EXPECT_EQ(request.method, "item/tool/call");
    EXPECT_EQ(request.params, json::object());
    auto reply = classifyJsonLine(R"({"id":18446744073709551615,"result":{"ok":true}})");
    EXPECT_EQ(reply.kind, Kind::reply);
    EXPECT_EQ(reply.message["result"], (json{{"ok", true}}));
}

// A Codex that answers the handshake, then floods server requests and never
// reads again: neither a request's large write nor the reader's answers may
// hold up past their deadlines.
TEST(SubscriptionCodexClient, AChildThatStopsReadingCostsAtMostTheDeadlines) {
    TestPlatform t;
    CodexHome codex(t);
    codex.scenario("deaf");
    SubscriptionCodexClient::Options options;
    options.executable = kFakeCodex;
    options.privateDirectory = codex.temporaryFolder() + "/velmora-subscription-deaf";
    options.environment = EnvironmentMap{{"HOME", t.homePath()}};
    options.clientInfo = json{{"name", "test"}};
    options.requestTimeout = std::chrono::seconds(1);
    SubscriptionCodexClient client(t.processes, t.files, options);
    ASSERT_TRUE(client.start());

    // 128,000 bytes: more than a pipe holds.
    std::string prompt;
    for (int i = 0; i < 64'000; ++i) prompt += "é";
    auto reply = std::async(std::launch::async, [&] {
        return client.request("turn/start", json{{"input", {{{"type", "text"}, {"text", prompt}}}}});
    });
    auto turn = std::async(std::launch::async, [&] {
        return client.waitForTurn(std::chrono::steady_clock::now() + std::chrono::seconds(600), [](const std::string&) {});
    });
    bool answered = reply.wait_for(std::chrono::seconds(30)) == std::future_status::ready &&
                    turn.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!answered) client.stop();
    ASSERT_TRUE(answered) << "a write outlived its deadline";
    EXPECT_FALSE(reply.get());  // never written whole, or stopped by the reader's answers
    EXPECT_EQ(turn.get().terminal, "");
    client.stop();
    EXPECT_TRUE(testing::waitUntil([&] { return codex.nothingLeft(); }));
}

}  // namespace
}  // namespace velmora
