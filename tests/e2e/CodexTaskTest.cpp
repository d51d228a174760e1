#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "e2e/HostingFixture.hpp"
#include "support/FakeTranscript.hpp"
#include "support/PresenceStandIns.hpp"

namespace velmora {
namespace {

using json = nlohmann::json;
using testing::PresenceStandIns;

// The task's Codex app-server played by fake_codex_task, the visible Codex
// app left closed.
struct CodexTask : testing::HostingFixture {
    std::unique_ptr<testing::CollectedProcess> launchOnline() {
        return HostingFixture::launchOnline(
            {{"VELMORA_CODEX_BIN", testing::kFakes + "fake_codex_task"}, {"VELMORA_CODEX_NO_OPEN", "1"}});
    }
    void configure(const json& config) { testing::writeFile(home.path() + "/.codex/fake-task.json", config.dump()); }
    std::vector<pid_t> codexPids() const {
        std::vector<pid_t> pids;
        for (const auto& launch :
             testing::transcriptLaunches(testing::readTranscript(home.path() + "/.codex/fake-task-transcript.jsonl"))) {
            pids.push_back(launch["pid"]);
        }
        return pids;
    }
    json task(const json& id, const json& params) { return request("voice", id, "device.codex.task", params); }
};

TEST_F(CodexTask, AVoiceRequestBecomesACodexTaskThatThePhoneReadsBack) {
    configure({{"turn", {{"finishAfter", 3}, {"items", {{{"type", "agentMessage"}, {"phase", "final_answer"}, {"text", "Site is live."}}}}}}});
    auto app = launchOnline();
    ASSERT_TRUE(app);

    json params{{"text", "Build my site"}, {"persona", "Nova"}, {"requestId", "alexa-42"},
                {"intelligenceSource", "velmora"}, {"intensity", "high"}};
    json started = task(1, params);
    ASSERT_TRUE(started.contains("result")) << started.dump();
    EXPECT_EQ(started["id"], 1);
    EXPECT_EQ(started["result"]["status"], "working");
    EXPECT_EQ(started["result"]["executionOwner"], "codex-app-server");
    EXPECT_EQ(started["result"]["effort"], "high");

    json finished = settled("voice", "device.codex.lastTask", json::object(), "status", "working")["result"];
    EXPECT_EQ(finished["status"], "completed");
    EXPECT_EQ(finished["result"], "Site is live.");
    EXPECT_EQ(json::parse(testing::readFile(home.support("codex-task.json"))), finished);
    EXPECT_EQ(json::parse(testing::readFile(home.support("codex-tasks/YWxleGEtNDI.json"))), finished);
    EXPECT_EQ(testing::fileMode(home.support("codex-task.json")), 0600u);
    EXPECT_TRUE(testing::waitUntil([&] {
        for (pid_t pid : codexPids()) {
            if (!testing::processGone(pid)) return false;
        }
        return true;
    }));

    // The same request again: the stored record, and no Codex started.
    json retried = task(2, params);
    EXPECT_EQ(retried["result"], finished);
    EXPECT_EQ(codexPids().size(), 1u);

    // Without the Codex wrapper the task is refused.
    std::filesystem::remove(home.path() + "/.local/bin/codex-velmora");
    json refused = task(3, {{"text", "Build my site"}});
    EXPECT_EQ(refused["error"], (json{{"code", -32000}, {"message", "Install Velmora Zovovud on this computer first."}}));
}

TEST_F(CodexTask, HeadlessATaskKeepsTheComputerAwakeUntilItEndsAndTheLogSaysWhen) {
    testing::PresenceStandIns standIns(home.path(), {});
    ASSERT_TRUE(standIns.ready()) << standIns.errors();
    PresenceBuses buses = standIns.buses();
    configure({{"turn", {{"finishAfter", 3}, {"items", {{{"type", "agentMessage"}, {"phase", "final_answer"}, {"text", "Done."}}}}}}});
    auto app = HostingFixture::launchOnline({{"VELMORA_CODEX_BIN", testing::kFakes + "fake_codex_task"},
                                             {"VELMORA_CODEX_NO_OPEN", "1"},
                                             {"DBUS_SYSTEM_BUS_ADDRESS", *buses.systemAddress},
                                             {"DBUS_SESSION_BUS_ADDRESS", *buses.sessionAddress}});
    ASSERT_TRUE(app);
    auto& logind = *standIns.logind;
    EXPECT_FALSE(logind.seen("released"));
    EXPECT_EQ(PresenceStandIns::lines(logind, "inhibit").size(), 0u) << "nothing is held while idle";

    json started = task(1, {{"text", "Build my site"}, {"persona", "Nova"}, {"intelligenceSource", "velmora"}});
    ASSERT_EQ(started["result"]["status"], "working") << started.dump();
    ASSERT_TRUE(logind.waitForLine("inhibit sleep:idle|Velmora Zovovud|A task from your phone is running|block"))
        << logind.output() << app->errors();
    ASSERT_TRUE(standIns.session->waitForLine("gnome-inhibit velmora-zovovud|12|A task from your phone is running"));
    json finished = settled("voice", "device.codex.lastTask", json::object(), "status", "working")["result"];
    EXPECT_EQ(finished["status"], "completed");
    ASSERT_TRUE(logind.waitForLine("released")) << logind.output() << app->errors();
    ASSERT_TRUE(standIns.session->waitForLine("gnome-uninhibit 1"));
    // Headless: a line for the start and one for the end, and no notice.
    const std::string task = "Nova in Codex: \u201CBuild my site\u201D";
    ASSERT_TRUE(testing::waitUntil([&] {
        return app->errors().find("Velmora Zovovud: A task from your phone finished: " + task + "\n") != std::string::npos;
    })) << app->errors();
    EXPECT_NE(app->errors().find("Velmora Zovovud: A task from your phone started: " + task + "\n"), std::string::npos);
    EXPECT_EQ(PresenceStandIns::lines(*standIns.session, "notify").size(), 0u);
    EXPECT_TRUE(app->terminate());
}

TEST_F(CodexTask, QuittingEndsTheTasksCodexAndLeavesItsRecordWorking) {
    configure({{"turn", {{"finishAfter", -1}}}});
    auto app = launchOnline();
    ASSERT_TRUE(app);
    json started = task(1, {{"text", "Build my site"}, {"intelligenceSource", "velmora"}});
    ASSERT_EQ(started["result"]["status"], "working") << started.dump();
    ASSERT_EQ(codexPids().size(), 1u);
    pid_t codex = codexPids()[0];
    EXPECT_FALSE(testing::processGone(codex)) << "the completion wait keeps its app-server";

    auto exit = app->terminate();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
    EXPECT_TRUE(testing::waitUntil([&] { return testing::processGone(codex); }));
    EXPECT_EQ(json::parse(testing::readFile(home.support("codex-task.json"))), started["result"]);
}

}  // namespace
}  // namespace velmora
