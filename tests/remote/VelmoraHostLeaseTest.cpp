#include <gtest/gtest.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/ProcessTable.hpp"
#include "remote/VelmoraHostLease.hpp"
#include "support/TestPlatform.hpp"

namespace velmora {
namespace {

using testing::TestPlatform;

const std::string kLeaseHolder = std::string(VELMORA_TEST_BINARY_DIR) + "/fakes/lease_holder";

std::string record(int pid, const std::string& token, std::optional<double> startedAt,
                   std::optional<unsigned long long> startTicks = std::nullopt, std::string bootId = "") {
    nlohmann::json json{{"owner", "other"}, {"pid", pid}, {"token", token}};
    if (startedAt) json["processStartedAt"] = *startedAt;
    if (startTicks) {
        json["processStartTicks"] = *startTicks;
        json["bootId"] = bootId;
    }
    return json.dump();
}

// A child process with its output collected: the lease holder, or a shell
// that runs it.
struct Child {
    std::shared_ptr<ChildProcess> process;
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::string> output = std::make_shared<std::string>();

    Child(Processes& processes, std::vector<std::string> arguments, std::string executable = kLeaseHolder) {
        ProcessCallbacks callbacks;
        callbacks.onOutput = [mutex = mutex, output = output](const std::string& chunk, OutputStream) {
            std::lock_guard lock(*mutex);
            *output += chunk;
        };
        ProcessSpec spec;
        spec.executable = std::move(executable);
        spec.arguments = std::move(arguments);
        process = processes.launch(spec, std::move(callbacks));
    }
    std::string text() const {
        std::lock_guard lock(*mutex);
        return *output;
    }
};

TEST(VelmoraHostLease, AcquireWritesOurRecordAndReleaseRemovesIt) {
    TestPlatform t;
    VelmoraHostLease lease(t.files, t.homePath());
    EXPECT_EQ(lease.leaseURL(), t.homePath() + "/Library/Application Support/Velmora/remote-host-lease.json");
    ASSERT_TRUE(lease.acquire());
    EXPECT_TRUE(lease.acquire());
    EXPECT_EQ(testing::fileMode(lease.leaseURL()), 0600u);
    auto json = nlohmann::json::parse(testing::readFile(lease.leaseURL()));
    EXPECT_EQ(json["owner"], "bar");
    EXPECT_EQ(json["pid"], ::getpid());
    EXPECT_EQ(json["token"], lease.token());
    EXPECT_EQ(json["processStartedAt"].get<double>(), *processStartTime(::getpid()));
    EXPECT_EQ(json["processStartTicks"].get<unsigned long long>(), *processStartTicks(::getpid()));
    EXPECT_EQ(json["bootId"], *bootIdentifier());

    // Another application in a live process (here: ours) stands back.
    VelmoraHostLease other(t.files, t.homePath());
    EXPECT_FALSE(other.acquire());

    lease.release();
    EXPECT_FALSE(lease.isHeld());
    EXPECT_FALSE(testing::fileExists(lease.leaseURL()));
    EXPECT_TRUE(other.acquire());
}

TEST(VelmoraHostLease, TakesOverAStaleLease) {
    TestPlatform t;
    double ourStart = *processStartTime(::getpid());
    struct Case {
        const char* name;
        std::string content;
        bool backdate = false;  // file modified long before any process started
    };
    const Case cases[] = {
        {"pid 0", record(0, "old", std::nullopt)},
        {"negative pid", record(-4, "old", std::nullopt)},
        {"process gone", record(999999999, "old", ourStart)},
        {"pid reused: start one second off", record(::getpid(), "old", ourStart + 1)},
        {"no start time, process started after the file", record(::getpid(), "old", std::nullopt), true},
        {"pid reused: same wall-clock start, other ticks",
         record(::getpid(), "old", ourStart, *processStartTicks(::getpid()) + 1, *bootIdentifier())},
        {"pid of an earlier boot", record(::getpid(), "old", ourStart, *processStartTicks(::getpid()), "another-boot")},
    };
    for (const auto& c : cases) {
        VelmoraHostLease lease(t.files, t.homePath());
        testing::writeFile(lease.leaseURL(), c.content);
        if (c.backdate) {
            utimbuf times{1000, 1000};
            ::utime(lease.leaseURL().c_str(), &times);
        }
        EXPECT_TRUE(lease.acquire()) << c.name;
        EXPECT_EQ(nlohmann::json::parse(testing::readFile(lease.leaseURL()))["token"], lease.token()) << c.name;
    }
}

TEST(VelmoraHostLease, NeverTakesALiveOrUnreadableLease) {
    TestPlatform t;
    double ourStart = *processStartTime(::getpid());
    const std::pair<const char*, std::string> cases[] = {
        {"live holder, same start", record(::getpid(), "theirs", ourStart)},
        {"live holder, no start time, file newer", record(::getpid(), "theirs", std::nullopt)},
        // The wall clock was stepped after the holder wrote its record.
        {"live holder, wall clock stepped since",
         record(::getpid(), "theirs", ourStart - 3600, *processStartTicks(::getpid()), *bootIdentifier())},
        {"invalid JSON", "{\"owner\": \"bar\", \"pid\": "},
        {"pid not a number", R"({"owner":"bar","pid":"12","token":"x"})"},
    };
    for (const auto& [name, content] : cases) {
        VelmoraHostLease lease(t.files, t.homePath());
        testing::writeFile(lease.leaseURL(), content);
        EXPECT_FALSE(lease.acquire()) << name;
        EXPECT_EQ(testing::readFile(lease.leaseURL()), content) << name;
    }
}

TEST(VelmoraHostLease, ReleaseLeavesAFileThatAnotherApplicationReplaced) {
    TestPlatform t;
    auto lease = std::make_unique<VelmoraHostLease>(t.files, t.homePath());
    ASSERT_TRUE(lease->acquire());
    std::string theirs = record(1, "theirs", std::nullopt);
    testing::writeFile(lease->leaseURL(), theirs);
    std::string path = lease->leaseURL();
    lease.reset();  // releases
    EXPECT_EQ(testing::readFile(path), theirs);
}

TEST(VelmoraHostLease, IsTakenOverFromAKilledHolderButNeverFromALiveOne) {
    TestPlatform t;
    Child holder(t.processes, {"hold", t.homePath()});
    ASSERT_TRUE(testing::waitUntil([&] { return !holder.text().empty(); }));
    ASSERT_EQ(holder.text(), "held\n");

    VelmoraHostLease lease(t.files, t.homePath());
    for (int attempt = 0; attempt < 3; ++attempt) EXPECT_FALSE(lease.acquire());

    holder.process->forceTerminate();
    ASSERT_TRUE(holder.process->waitForExit(std::chrono::seconds(20)));
    EXPECT_TRUE(lease.acquire());
}

TEST(VelmoraHostLease, TwoContendingProcessesNeverHoldItTogether) {
    TestPlatform t;
    std::string marker = t.homePath() + "/holding";
    std::string go = t.homePath() + "/go";
    // Each contender is ready before either begins, so that their turns overlap.
    auto contender = [&](const std::string& name) {
        std::string ready = t.homePath() + "/ready-" + name;
        std::string script = "touch " + shellQuoted(ready) + "; while [ ! -f " + shellQuoted(go) +
                             " ]; do sleep 0.01; done; exec " + shellQuoted(kLeaseHolder) + " contend " +
                             shellQuoted(t.homePath()) + " 300 " + shellQuoted(marker);
        return std::make_unique<Child>(t.processes, std::vector<std::string>{"-c", script}, "/bin/sh");
    };
    auto first = contender("first");
    auto second = contender("second");
    ASSERT_TRUE(testing::waitUntil([&] {
        return testing::fileExists(t.homePath() + "/ready-first") && testing::fileExists(t.homePath() + "/ready-second");
    }, 60));
    testing::writeFile(go, "");
    for (Child* child : {first.get(), second.get()}) {
        auto exit = child->process->waitForExit(std::chrono::seconds(120));
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->code, 0) << child->text();
        // "acquired N" with N at least 1: each took the lease in its turn.
        std::string text = child->text();
        ASSERT_EQ(text.rfind("acquired ", 0), 0u) << text;
        EXPECT_GE(std::atoi(text.c_str() + 9), 1) << text;
    }
    EXPECT_FALSE(testing::fileExists(t.homePath() + "/Library/Application Support/Velmora/remote-host-lease.json"));
}

}  // namespace
}  // namespace velmora
