// The run pattern every chat engine shares ("start", "read", "cancel", the
// busy rule, expiry and stop), as one table over the three engines, each
// against its real fake tool.
#include <signal.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChatTestSupport.hpp"
#include "support/FakeTavik.hpp"
#include "chat/VelmoraChatGPTSubscription.hpp"
#include "chat/VelmoraClaudeSubscription.hpp"
#include "chat/VelmoraTavikLocal.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using testing::errorMessage;
using testing::runIdentifier;
using testing::TestPlatform;

constexpr const char* kNotFound = "Reply not found.";
constexpr const char* kExpired = "This reply has expired. Send your message again.";
constexpr const char* kAlreadySent = "This message was already sent. Send a new message.";
constexpr const char* kEnded = "This computer connection has ended.";

struct ChatRunPatternTest;

// One engine: how to make it and drive its fake, and what its rules say.
struct EngineRow {
    const char* name;
    std::function<std::shared_ptr<ChatEngine>(ChatRunPatternTest&, Platform&)> make;
    std::function<void(ChatRunPatternTest&, const std::string&)> scenario;
    std::function<std::vector<json>(ChatRunPatternTest&)> launches;
    // Every process launched so far has ended (and its folder is gone).
    std::function<bool(ChatRunPatternTest&)> nothingLeft;
    // Starts `tag` with `prompt` and waits until it has completed.
    std::function<void(ChatRunPatternTest&, char tag, const std::string& prompt)> completeRun;
    // The scenario in which a run stays "running" until it is cancelled.
    const char* holdScenario;
    // What such a run shows while it is held.
    const char* heldText;
    const char* heldModel;

    const char* source;
    std::size_t maxRunning;
    const char* busy;
    // A prompt just over the limit, the longest one accepted, and what a refused one says.
    std::string overlongPrompt;
    std::string longestPrompt;
    const char* promptRefused;
    // Empty when the engine takes no model.
    const char* chooseModel;
    // Whether "cancel" leaves a finished run as it was.
    bool cancelLeavesFinished;
    bool startAnswerCarriesSource;
};

void PrintTo(const EngineRow& row, std::ostream* os) { *os << row.name; }

std::string repeated(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

struct ChatRunPatternTest : ::testing::TestWithParam<EngineRow> {
    TestPlatform t;
    testing::FakeClock clock;
    Platform timed{t.dispatch, clock, t.processes, t.files, t.applications, t.environment, t.commands, t.http,
                   t.webSockets, t.platform.config};
    testing::CodexHome codex{t};
    testing::ClaudeHome claude{t};
    testing::TavikHome tavik{t.homePath()};
    Ed25519KeyPair keys = generateEd25519KeyPair();
    const EngineRow& row = GetParam();
    std::shared_ptr<ChatEngine> engine;

    void SetUp() override {
        row.scenario(*this, row.holdScenario);
        engine = row.make(*this, t.platform);
    }

    // Workers use the platform, which goes with the fixture: none may outlive the test.
    void TearDown() override {
        engine->stop();
        EXPECT_TRUE(testing::waitUntil([&] { return engine->idle(); })) << "a worker outlived stop";
        EXPECT_TRUE(testing::waitUntil([&] { return row.nothingLeft(*this); })) << "a process outlived its run";
    }

    json start(char tag, const std::string& prompt = "{\"conversation\":[]}", const std::string& model = "") {
        return testing::startRun(*engine, tag, prompt, model);
    }
    json read(char tag) { return testing::readRun(*engine, tag); }
    json cancel(char tag) { return testing::cancelRun(*engine, tag); }
    json finished(char tag) { return testing::finishedRun(*engine, tag); }
    json snapshot(const std::string& state, const std::string& text, const std::string& model) const {
        return {{"state", state}, {"text", text},          {"error", ""},
                {"model", model}, {"source", row.source}, {"velmoraInferenceCredits", 0}};
    }
    json held() const { return snapshot("running", row.heldText, row.heldModel); }
};

void completeSubscriptionRun(ChatRunPatternTest& f, char tag, const std::string& prompt) {
    f.row.scenario(f, "normal");
    f.start(tag, prompt);
    EXPECT_EQ(f.finished(tag)["state"], "completed");
    f.row.scenario(f, f.row.holdScenario);
}

const EngineRow kEngines[] = {
    {
        "ChatGPT",
        [](ChatRunPatternTest&, Platform& platform) {
            return VelmoraChatGPTSubscription::create(platform, [] { return std::optional(testing::kFakeCodex); });
        },
        [](ChatRunPatternTest& f, const std::string& name) { f.codex.scenario(name); },
        [](ChatRunPatternTest& f) { return f.codex.launches(); },
        [](ChatRunPatternTest& f) { return f.codex.nothingLeft(); },
        completeSubscriptionRun,
        "hang",
        "Thinking",
        "gpt-5",
        "subscription:chatgpt",
        2,
        "Your computer is busy. Wait for the current replies to finish.",
        std::string(64'001, 'p'),
        // Characters, not bytes, are counted.
        repeated("é", 64'000),
        kExpired,
        "Choose an available ChatGPT model.",
        false,
        false,
    },
    {
        "Claude",
        [](ChatRunPatternTest&, Platform& platform) {
            return VelmoraClaudeSubscription::create(platform, [] { return std::optional(testing::kFakeClaude); });
        },
        [](ChatRunPatternTest& f, const std::string& name) { f.claude.scenario(name); },
        [](ChatRunPatternTest& f) { return f.claude.launches(); },
        [](ChatRunPatternTest& f) { return f.claude.nothingLeft(); },
        completeSubscriptionRun,
        "hang",
        "Thinking",
        "opus",
        "subscription:claude",
        2,
        "Your computer is busy. Wait for the current replies to finish.",
        std::string(64'001, 'p'),
        std::string(64'000, 'p'),
        kExpired,
        "Choose an available Claude model.",
        false,
        false,
    },
    {
        "Tavik",
        [](ChatRunPatternTest& f, Platform& platform) -> std::shared_ptr<ChatEngine> {
            testing::makeTavikBundle(f.t.homePath() + "/Applications/Tavik.app", "0.2.0", f.keys.privateKey);
            return VelmoraTavikLocal::create(
                platform, VelmoraTavikLocal::installedExecutable(
                              platform, std::make_shared<Ed25519CodeSignature>(f.keys.publicKey)));
        },
        [](ChatRunPatternTest& f, const std::string& name) { f.tavik.scenario(name); },
        [](ChatRunPatternTest& f) { return f.tavik.entries("launch"); },
        [](ChatRunPatternTest& f) { return f.tavik.nothingRunning(); },
        // The worker, shared by every run, reads its scenario once when it
        // starts: it holds each chat until a status query releases it.
        [](ChatRunPatternTest& f, char tag, const std::string& prompt) {
            f.tavik.scenario("slow");
            f.start(tag, prompt);
            EXPECT_TRUE(testing::waitUntil([&] {
                for (const auto& entry : f.tavik.entries("received")) {
                    if (entry.value("action", "") == "chat") return true;
                }
                return false;
            }));
            EXPECT_EQ(f.engine->perform("status", json::object())["ready"], true);
            EXPECT_EQ(f.finished(tag)["state"], "completed");
        },
        "hang",
        "",
        "tavik-small-1",
        "local:tavik",
        1,
        "Your computer is answering another message. Try again when it finishes.",
        // Bytes are counted.
        repeated("\xE2\x82\xAC", 2'001),
        repeated("\xE2\x82\xAC", 2'000),
        "This message is too long for Tavik. Send a shorter message.",
        "",
        true,
        true,
    },
};

TEST_P(ChatRunPatternTest, ChecksIdentifiersPromptsAndModels) {
    const json badIdentifiers[] = {json(std::string(42, 'a')), json(std::string(44, 'a')),
                                   json(std::string(42, 'a') + "."), json(std::string(42, 'a') + "!"), json(43),
                                   json()};
    for (const auto& identifier : badIdentifiers) {
        for (const char* method : {"start", "read", "cancel"}) {
            json params = {{"prompt", "hi"}};
            if (!identifier.is_null()) params["runId"] = identifier;
            EXPECT_EQ(errorMessage([&] { engine->perform(method, params); }), kNotFound) << identifier << method;
        }
    }
    EXPECT_EQ(errorMessage([&] { read('x'); }), kExpired);
    EXPECT_EQ(errorMessage([&] { cancel('x'); }), kExpired);

    for (const json& prompt : {json(""), json(row.overlongPrompt), json(5), json()}) {
        json params = {{"runId", runIdentifier('x')}};
        if (!prompt.is_null()) params["prompt"] = prompt;
        EXPECT_EQ(errorMessage([&] { engine->perform("start", params); }), row.promptRefused)
            << prompt.dump().substr(0, 20);
    }
    std::string longestModel;
    if (*row.chooseModel) {
        EXPECT_EQ(errorMessage([&] { start('x', "hi", std::string(161, 'm')); }), row.chooseModel);
        longestModel = std::string(160, 'm');
    }

    json expectedStart = {{"state", "running"}, {"text", ""}};
    if (row.startAnswerCarriesSource) {
        expectedStart["source"] = row.source;
        expectedStart["velmoraInferenceCredits"] = 0;
    }
    EXPECT_EQ(start('y', row.longestPrompt, longestModel), expectedStart);
    EXPECT_EQ(cancel('y')["state"], "cancelled");
}

TEST_P(ChatRunPatternTest, RepeatsBusyRuleCancelAndStop) {
    start('a', "first");
    EXPECT_TRUE(testing::waitUntil([&] { return read('a') == held(); })) << read('a');
    EXPECT_EQ(start('a', "first"), held()) << "a repeated start answers like read";
    EXPECT_EQ(errorMessage([&] { start('a', "other"); }), kAlreadySent);
    if (*row.chooseModel) {
        EXPECT_EQ(errorMessage([&] { start('a', "first", row.heldModel); }), kAlreadySent);
    }

    char tag = 'b';
    for (std::size_t running = 1; running < row.maxRunning; ++running) start(tag++, "more");
    EXPECT_EQ(errorMessage([&] { start(tag, "one too many"); }), row.busy);

    EXPECT_EQ(cancel('a'), snapshot("cancelled", row.heldText, row.heldModel));
    EXPECT_TRUE(testing::waitUntil([&] {
        auto launches = row.launches(*this);
        return !launches.empty() && testing::processGone(launches[0]["pid"].get<pid_t>());
    })) << "cancelling a running run ends its process";
    EXPECT_EQ(read('a')["state"], "cancelled");
    EXPECT_EQ(start(tag, "now there is room")["state"], "running");

    engine->stop();
    EXPECT_TRUE(testing::waitUntil([&] { return row.nothingLeft(*this); }));
    EXPECT_EQ(errorMessage([&] { read('a'); }), kEnded);
    EXPECT_EQ(errorMessage([&] { start('z', "again"); }), kEnded);
    EXPECT_EQ(errorMessage([&] { engine->perform("status", json::object()); }), kEnded);
    EXPECT_LE(row.launches(*this).size(), row.maxRunning + 1) << "nothing launched after stop";
}

TEST_P(ChatRunPatternTest, FinishedRunsExpireByTheMonotonicClockWhileRunningOnesStay) {
    engine->stop();
    ASSERT_TRUE(testing::waitUntil([&] { return engine->idle(); }));
    engine = row.make(*this, timed);

    // The longest prompt goes through the tool whole.
    row.completeRun(*this, 'a', row.longestPrompt);
    EXPECT_EQ(cancel('a')["state"], row.cancelLeavesFinished ? "completed" : "cancelled");
    EXPECT_EQ(read('a')["state"], row.cancelLeavesFinished ? "completed" : "cancelled");

    start('b');
    // Steps of the wall clock, either way, neither drop a run nor keep it.
    for (auto step : {std::chrono::hours(2), -std::chrono::hours(4)}) {
        clock.setNow(clock.now() + step);
        EXPECT_EQ(errorMessage([&] { read('a'); }), "(no error)");
    }
    clock.advance(std::chrono::seconds(1201));
    EXPECT_EQ(errorMessage([&] { read('a'); }), kExpired);
    EXPECT_EQ(read('b')["state"], "running");
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatRunPatternTest, ::testing::ValuesIn(kEngines),
                         [](const ::testing::TestParamInfo<EngineRow>& info) { return info.param.name; });

}  // namespace
}  // namespace velmora
