#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <sstream>

#include "device/VelmoraCodexRemoteControl.hpp"
#include "fakes/FakeAccessibility.hpp"
#include "handoff/ClaudeZovovudTaskRunner.hpp"
#include "handoff/CodexZovovudTurnStarter.hpp"
#include "support/RecordedPids.hpp"
#include "support/FakeTranscript.hpp"
#include "support/TestPlatform.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using Reply = std::shared_future<DeviceReply>;
using testing::secondsSince;

// Every kind of work below would run for many minutes unless stopped: a bound
// far from both that and an end at once on a loaded machine.
constexpr double kAtOnce = 30;

const std::string kFakes = std::string(VELMORA_TEST_BINARY_DIR) + "/fakes/";
constexpr const char* kClaudeBundle = "com.anthropic.claudefordesktop";
constexpr const char* kCodexBundle = "com.openai.codex";
constexpr pid_t kClaudePid = 4242;
constexpr pid_t kCodexPid = 4343;

// An element that counts the walks over it: a drive of the app is under
// way once the count moves.
class WalkedElement final : public AccessibilityElement {
public:
    explicit WalkedElement(std::vector<AccessibilityElementRef> children = {}) : children_(std::move(children)) {}
    std::string role() override { return "AXGroup"; }
    std::optional<std::string> text(AccessibilityText) override { return std::nullopt; }
    std::optional<AccessibilityPoint> position() override { return std::nullopt; }
    std::optional<AccessibilitySize> size() override { return std::nullopt; }
    std::optional<std::vector<AccessibilityElementRef>> children() override {
        ++walks;
        return children_;
    }
    bool performAction(const std::string&) override { return false; }

    std::atomic<int> walks{0};

private:
    std::vector<AccessibilityElementRef> children_;
};

// The dispatcher on the real platform in a temporary HOME, with the fakes of
// every tool a task or a switch starts: Claude Code and its tool, the Codex
// app-server, a Codex wrapper whose "on" and "off" never end (with a child
// of their own), and the Claude and Codex apps played by accessibility trees
// in which nothing ever gets anywhere.
struct Rig {
    Rig() {
        std::filesystem::create_directories(temporary());
        std::filesystem::create_directories(home() + "/.claude");
        std::filesystem::create_directories(home() + "/.codex");
        t.environment.set("TMPDIR", temporary());
        t.environment.set("VELMORA_CLAUDE_BIN", kFakes + "fake_claude");
        t.environment.set("VELMORA_CODEX_BIN", kFakes + "fake_codex_task");
        t.environment.set("VELMORA_CLAUDE_NO_OPEN", "1");
        t.environment.set("VELMORA_CODEX_NO_OPEN", "1");
        t.environment.unset("VELMORA_CLAUDE_WAIT_FOR_COMPLETION");
        t.environment.unset("VELMORA_CODEX_WAIT_FOR_COMPLETION");
        t.environment.unset("VELMORA_VOICE_WORKSPACE");
        testing::writeFile(home() + "/.claude/fake-task-scenario", "works-with-a-tool\n");
        testing::writeFile(home() + "/.codex/fake-task.json", json{{"turn", {{"finishAfter", -1}}}}.dump());
        wrapperStatus("Codex default: OpenAI");
        testing::writeFile(home() + "/.local/bin/codex-velmora",
                           "#!/bin/sh\n"
                           "echo \"$1\" >> \"$HOME/wrapper-calls\"\n"
                           "[ \"$1\" = status ] && exec cat \"$HOME/wrapper-status\"\n"
                           // Signalled, the wrapper waits for its child (which ends only when signalled too).
                           "trap 'wait; exit 1' TERM\n"
                           "sleep 1000 &\n"
                           "echo $$ $! > \"$HOME/wrapper-pids.tmp\" && mv \"$HOME/wrapper-pids.tmp\" \"$HOME/wrapper-pids\"\n"
                           "wait\n",
                           true);

        // Claude Zovovud shows a fresh conversation whose composer never comes.
        auto webArea = testing::fakeElement("AXWebArea");
        webArea->setText(AccessibilityText::url, "https://claude.ai/new");
        claudeContent = std::make_shared<WalkedElement>(std::vector<AccessibilityElementRef>{webArea});
        auto claude = testing::fakeElement("AXApplication", "Claude");
        claude->add(claudeContent);
        t.applications.setLocation(kClaudeBundle, "/opt/Claude");
        t.applications.addRunning(kClaudeBundle, kClaudePid);
        accessibility.setApplicationElement(kClaudePid, claude);
        // Codex shows a window that never holds the voice prompt.
        auto window = testing::fakeElement("AXWindow", "Codex");
        window->add(codexContent);
        t.applications.setLocation(kCodexBundle, "/opt/Codex");
        t.applications.addRunning(kCodexBundle, kCodexPid);
        accessibility.setFocusedWindow(kCodexPid, window);

        VelmoraCodexRemoteControl::ClaudeTaskHooks hooks;
        hooks.zovovudTaskRunner = [this](const std::string& prompt, const StopSignal& stop) {
            return ClaudeZovovudTaskRunner(accessibility, t.applications, t.clock, calendar, &stop).run(prompt, 900);
        };
        VelmoraCodexTaskBridge::VisibleTurnStarter startVisibleTurn =
            [this](const std::string& marker, const std::string& bundle, std::chrono::duration<double> timeout,
                   const StopSignal& stop) {
                CodexZovovudTurnStarter(accessibility, t.applications, t.clock, &stop)
                    .startVisibleTurn(marker, bundle, timeout.count());
            };
        tasks = std::make_shared<DeviceTasks>(t.platform, startVisibleTurn, hooks);
        control = std::make_shared<VelmoraCodexRemoteControl>(t.platform, tasks);
    }

    std::string home() const { return t.homePath(); }
    std::string temporary() const { return home() + "/tmp"; }
    void wrapperStatus(const std::string& line) { testing::writeFile(home() + "/wrapper-status", line + "\n"); }
    bool wrapperRan(const std::string& command) const {
        return testing::fileExists(home() + "/wrapper-calls") &&
               testing::readFile(home() + "/wrapper-calls").find(command + "\n") != std::string::npos;
    }

    // Sends a request; its one answer arrives on the future.
    Reply send(const std::string& method, const json& params) {
        auto answered = std::make_shared<std::promise<DeviceReply>>();
        auto called = std::make_shared<std::atomic<bool>>(false);
        EXPECT_TRUE(control->handle(method, params, [answered, called](DeviceReply reply) {
            if (!called->exchange(true)) answered->set_value(std::move(reply));
        }));
        return answered->get_future().share();
    }

    // Every process a task or a switch started.
    std::vector<pid_t> children() const {
        std::vector<pid_t> pids = testing::recordedPids(home() + "/wrapper-pids");
        for (pid_t pid : testing::recordedPids(home() + "/.claude/fake-task-tool-pid")) pids.push_back(pid);
        for (const char* transcript : {"/.claude/fake-transcript.jsonl", "/.codex/fake-task-transcript.jsonl"}) {
            for (const auto& launch : testing::transcriptLaunches(testing::readTranscript(home() + transcript))) {
                pids.push_back(launch["pid"]);
            }
        }
        return pids;
    }
    bool noChildLeft() const {
        auto pids = children();
        return std::all_of(pids.begin(), pids.end(), [](pid_t pid) { return testing::processGone(pid); });
    }
    // The statuses of the task records written.
    std::vector<std::string> recordStatuses() const {
        std::vector<std::string> statuses;
        for (const char* name : {"codex-task.json", "claude-task.json"}) {
            std::string path = home() + "/Library/Application Support/Velmora/" + name;
            if (testing::fileExists(path)) statuses.push_back(json::parse(testing::readFile(path))["status"]);
        }
        return statuses;
    }

    testing::TestPlatform t;
    LocalCalendar calendar;
    testing::FakeAccessibility accessibility{t.clock};
    std::shared_ptr<WalkedElement> claudeContent;
    std::shared_ptr<WalkedElement> codexContent = std::make_shared<WalkedElement>();
    std::shared_ptr<DeviceTasks> tasks;
    std::shared_ptr<VelmoraCodexRemoteControl> control;
};

// At quit the relay stops and lets its dispatcher go, then the voice tasks
// are stopped and let go; their destructor waits for the task queues.
// Whatever runs on them must end at once: none of it may keep a queue (and
// so the teardown) for the minutes a task, a drive or a switch can take.
TEST(Stopping, EveryKindOfWorkUnderWayEndsAtOnceAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> prepare;
        const char* method;
        json params;
        // The work is under way, not merely queued.
        std::function<bool(Rig&, const Reply&)> underWay;
        // The main thread is held up meanwhile, as when it is the one tearing down.
        bool mainHeld = false;
    };
    const json task{{"text", "Build my site"}};
    const Case cases[] = {
        {"a Claude Code task and the tool it runs", [](Rig&) {}, "device.claude.task", task,
         [](Rig& r, const Reply&) { return testing::fileExists(r.home() + "/.claude/fake-task-waiting"); }},
        {"a drive of Claude Zovovud", [](Rig&) {}, "device.claude.task",
         {{"text", "Plan my week"}, {"intelligenceSource", "claude-desktop"}},
         [](Rig& r, const Reply&) { return r.claudeContent->walks > 3; }},
        {"a Codex task waiting for its turn to end", [](Rig&) {}, "device.codex.task", task,
         [](Rig&, const Reply& reply) {
             return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
         }},
        {"a start of the turn in the Codex app", [](Rig& r) { r.t.environment.unset("VELMORA_CODEX_NO_OPEN"); },
         "device.codex.task", task, [](Rig& r, const Reply&) { return r.codexContent->walks > 3; }},
        {"a Codex switch and the wrapper's own child", [](Rig&) {}, "device.codex.switch",
         {{"enabled", true}, {"intensity", "high"}},
         [](Rig& r, const Reply&) { return testing::fileExists(r.home() + "/wrapper-pids"); }},
        {"a restart of Codex waiting for the main thread",
         [](Rig& r) { r.wrapperStatus("Codex default: Velmora \xC2\xB7 High"); }, "device.codex.task",
         {{"text", "Build my site"}, {"intelligenceSource", "velmora"}, {"intensity", "high"}},
         [](Rig& r, const Reply&) { return r.wrapperRan("status"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        c.prepare(r);
        // Opened at the latest when the case ends, before the platform goes.
        struct Gate {
            std::promise<void> opened;
            bool open = false;
            void release() {
                if (!std::exchange(open, true)) opened.set_value();
            }
            ~Gate() { release(); }
        } mainGate;
        if (c.mainHeld) {
            r.t.dispatch.main().async([held = mainGate.opened.get_future().share()] { held.wait(); });
        }
        Reply reply = r.send(c.method, c.params);
        ASSERT_TRUE(testing::waitUntil([&] { return c.underWay(r, reply); }, 60));

        auto start = std::chrono::steady_clock::now();
        r.control->stop();
        r.control.reset();
        r.tasks->stop();
        EXPECT_LT(secondsSince(start), kAtOnce);
        // The last reference: the destructor waits for the task queues.
        r.tasks.reset();
        EXPECT_LT(secondsSince(start), kAtOnce);
        mainGate.release();

        // Answered once, at once: a switch runs on the global queue, which the destructor does not wait for.
        EXPECT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_LT(secondsSince(start), kAtOnce);
        EXPECT_TRUE(testing::waitUntil([&] { return r.noChildLeft(); }, 60));
        EXPECT_TRUE(testing::waitUntil([&] { return std::filesystem::is_empty(r.temporary()); }, 60));
        // A stopped task keeps the record it had: another run of the application runs it again.
        for (const auto& status : r.recordStatuses()) EXPECT_TRUE(status == "working" || status == "connecting") << status;
    }
}

// The relay stops whenever the runtime ends, another account signs in or the
// member signs out; the tasks and switches the phone started go on, and
// write their records when they end.
TEST(Stopping, ARelayStopLeavesVoiceTasksAndSwitchesRunning) {
    struct Case {
        const char* name;
        const char* method;
        json params;
        std::function<bool(Rig&, const Reply&)> underWay;
        // The task's record as the phone reads it meanwhile.
        std::function<json(Rig&)> lastTask;
    };
    const Case cases[] = {
        {"a Claude Code task", "device.claude.task", {{"text", "Build my site"}},
         [](Rig& r, const Reply&) { return testing::fileExists(r.home() + "/.claude/fake-task-waiting"); },
         [](Rig& r) { return r.tasks->claudeTaskBridge()->lastTask(); }},
        {"a Codex task waiting for its turn to end", "device.codex.task", {{"text", "Build my site"}},
         [](Rig&, const Reply& reply) {
             return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
         },
         [](Rig& r) { return r.tasks->taskBridge()->lastTask(); }},
        {"a Codex switch", "device.codex.switch", {{"enabled", true}, {"intensity", "high"}},
         [](Rig& r, const Reply&) { return testing::fileExists(r.home() + "/wrapper-pids"); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        Reply reply = r.send(c.method, c.params);
        ASSERT_TRUE(testing::waitUntil([&] { return c.underWay(r, reply); }, 60));

        r.control->stop();
        r.control.reset();
        auto children = r.children();
        ASSERT_FALSE(children.empty());
        for (pid_t pid : children) EXPECT_FALSE(testing::processGone(pid)) << pid;
        if (c.lastTask) {
            EXPECT_EQ(c.lastTask(r)["status"], "working");
        }

        // At quit they end.
        r.tasks->stop();
        r.tasks.reset();
        EXPECT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_TRUE(testing::waitUntil([&] { return r.noChildLeft(); }, 60));
    }
}

}  // namespace
}  // namespace velmora
