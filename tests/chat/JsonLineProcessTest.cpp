#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/ChatTestSupport.hpp"
#include "chat/JsonRpcChild.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using testing::CodexHome;
using testing::kFakeCodex;
using testing::TestPlatform;
using namespace std::chrono_literals;

// Where the reader thread of a child and the child's owner meet: the reader,
// stopping the child from inside its own callback, is held as it closes the
// child's input until the owner starts detaching the callbacks (or the test
// lets it go), so the two orders of their race can be played out.
struct Meeting {
    std::mutex mutex;
    std::condition_variable changed;
    std::thread::id reader;
    bool readerHeld = false;
    bool readerInCallback = false;
    bool letGo = false;

    bool onReader() {
        std::lock_guard lock(mutex);
        return std::this_thread::get_id() == reader;
    }
    void holdReader() {
        std::unique_lock lock(mutex);
        readerHeld = true;
        changed.notify_all();
        changed.wait_for(lock, 60s, [&] { return letGo; });
    }
    void release() {
        std::lock_guard lock(mutex);
        letGo = true;
        changed.notify_all();
    }
    bool waitFor(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, condition);
    }
};

class MeetingChild final : public ChildProcess {
public:
    MeetingChild(std::shared_ptr<ChildProcess> real, std::shared_ptr<Meeting> meeting)
        : real_(std::move(real)), meeting_(std::move(meeting)) {}
    pid_t pid() const override { return real_->pid(); }
    bool isRunning() const override { return real_->isRunning(); }
    bool write(const std::string& data, Deadline deadline) override { return real_->write(data, deadline); }
    void closeStandardInput() override {
        if (meeting_->onReader()) meeting_->holdReader();
        real_->closeStandardInput();
    }
    void terminate() override { real_->terminate(); }
    void forceTerminate() override { real_->forceTerminate(); }
    void terminateThenKill(std::chrono::milliseconds grace, std::function<void()> afterExit) override {
        real_->terminateThenKill(grace, std::move(afterExit));
    }
    void detachCallbacks() override {
        if (!meeting_->onReader()) meeting_->release();
        real_->detachCallbacks();
    }
    std::optional<ExitStatus> waitForExit(std::chrono::milliseconds timeout) override {
        return real_->waitForExit(timeout);
    }

private:
    std::shared_ptr<ChildProcess> real_;
    std::shared_ptr<Meeting> meeting_;
};

// The real processes, each child met as above.
class MeetingProcesses final : public Processes {
public:
    explicit MeetingProcesses(Processes& real) : real_(real) {}
    std::shared_ptr<ChildProcess> launch(const ProcessSpec& spec, ProcessCallbacks callbacks) override {
        auto inside = [meeting = meeting](bool in) {
            std::lock_guard lock(meeting->mutex);
            meeting->reader = std::this_thread::get_id();
            meeting->readerInCallback = in;
            meeting->changed.notify_all();
        };
        ProcessCallbacks met;
        met.onOutput = [inside, output = std::move(callbacks.onOutput)](const std::string& chunk, OutputStream stream) {
            inside(true);
            if (output) output(chunk, stream);
            inside(false);
        };
        met.onExit = [inside, exit = std::move(callbacks.onExit)](const ExitStatus& status) {
            inside(true);
            if (exit) exit(status);
            inside(false);
        };
        return std::make_shared<MeetingChild>(real_.launch(spec, std::move(met)), meeting);
    }
    std::shared_ptr<Meeting> meeting = std::make_shared<Meeting>();

private:
    Processes& real_;
};

TEST(JsonLineProcess, AnOwnerMayDestroyTheChildWhileItsReaderStopsIt) {
    TestPlatform t;
    CodexHome codex(t);
    MeetingProcesses processes(t.processes);
    auto child = std::make_unique<JsonRpcChild>(
        processes, t.files,
        JsonRpcChild::Handlers{{}, [](const std::string&, const json&) { return json{{"result", json::object()}}; }});
    JsonLineProcess::Options launch;
    launch.spec.executable = kFakeCodex;
    launch.spec.arguments = {"app-server", "--stdio"};
    launch.spec.environment = EnvironmentMap{{"HOME", t.homePath()}};
    child->launch(std::move(launch));

    // The fake closes its input and asks a question: the reader's answer
    // cannot be written, so the reader stops the child from its callback.
    EXPECT_EQ(child->request("test/deafen", json::object(), 60s).kind, JsonRpcChild::Outcome::Kind::stopped);
    ASSERT_TRUE(processes.meeting->waitFor([&] { return processes.meeting->readerHeld; }));

    // The owner lets go of the child while the reader is still in there.
    child.reset();
    processes.meeting->release();
    EXPECT_TRUE(processes.meeting->waitFor([&] { return !processes.meeting->readerInCallback; }));
    EXPECT_TRUE(testing::waitUntil([&] { return codex.nothingLeft(); }, 60));
}

}  // namespace
}  // namespace velmora
