#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>

#include "integrations/AccessPass.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/TestPlatform.hpp"

namespace velmora {
namespace {

using testing::CannedResponse;
using testing::LoopbackHttpServer;
using testing::RecordedRequest;

// The real login shell, with the test's own tool folder put first on PATH
// (the profile the login shell reads would reset it), recording each call.
// Programs run without the shell are recorded as "program:" and their
// arguments, and found by the real runner on the environment's PATH.
class ToolFolderRunner final : public CommandRunner {
public:
    ToolFolderRunner(CommandRunner& real, std::string folder) : real_(real), folder_(std::move(folder)) {}
    ShellResult runShell(const std::string& command, double timeout) override {
        {
            std::lock_guard lock(mutex_);
            calls_.emplace_back(command, timeout);
        }
        return real_.runShell("PATH=" + shellQuoted(folder_) + ":\"$PATH\"; " + command, timeout);
    }
    ShellResult runProgram(const std::string& name, const std::vector<std::string>& arguments,
                           double timeout) override {
        {
            std::lock_guard lock(mutex_);
            std::string call = "program: " + name;
            for (const auto& argument : arguments) call += "|" + argument;
            calls_.emplace_back(call, timeout);
        }
        return real_.runProgram(name, arguments, timeout);
    }
    std::vector<std::pair<std::string, double>> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    CommandRunner& real_;
    std::string folder_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, double>> calls_;
};

CannedResponse reply(int status, std::string body, double delaySeconds = 0, bool dropConnection = false) {
    return {status, std::move(body), {}, delaySeconds, dropConnection};
}

struct AccessPassWorld {
    AccessPassWorld() {
        t.environment.set("PATH", t.homePath() + "/tools:" + t.environment.get("PATH").value_or("/usr/bin:/bin"));
        keychain("", 1);
    }

    // A secret-tool that records its arguments one per line, prints `output` and exits with `code`.
    void keychain(const std::string& output, int code) { tool("secret-tool", output, code); }
    // A bootstrap script run by a fake node that prints `output` and exits with `code`.
    void bootstrap(const std::string& output, int code) {
        testing::writeFile(t.homePath() + "/.velmora-codex/bootstrap.mjs", "// bootstrap\n");
        tool("node", output, code);
    }
    void credentials(const std::string& content) { testing::writeFile(credentialsPath(), content); }
    std::string credentialsPath() const { return t.homePath() + "/.velmora/credentials"; }
    std::string toolArguments(const std::string& name) const {
        return testing::readFile(t.homePath() + "/" + name + ".args");
    }

    AccessPassFacilities facilities(double checkTimeout = 10, double issueTimeout = 12) {
        return {t.environment, runner, t.files, t.http, service.baseURL(), {8, 15, checkTimeout, issueTimeout}};
    }

    std::vector<RecordedRequest> requests() const { return service.requests(); }

    testing::TestPlatform t;
    ToolFolderRunner runner{t.commands, t.homePath() + "/tools"};
    std::mutex mutex;
    CannedResponse usage = reply(200, "{}");
    CannedResponse issue = reply(201, R"({"access_token":"vlm_guest_issued"})");
    LoopbackHttpServer service{[this](const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        return request.path == "/api/cli/v1/usage" ? usage : issue;
    }};

private:
    void tool(const std::string& name, const std::string& output, int code) {
        std::string args = t.homePath() + "/" + name + ".args";
        testing::writeFile(t.homePath() + "/tools/" + name,
                           "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + shellQuoted(args) + "\nprintf '%s' " +
                               shellQuoted(output) + "\nexit " + std::to_string(code) + "\n",
                           true);
    }
};

TEST(ResolveAccessToken, TakesTheFirstSourceWithAHit) {
    struct Case {
        const char* name;
        std::pair<const char*, int> keychain;
        std::optional<std::pair<const char*, int>> bootstrap;
        std::optional<const char*> credentials;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"keychain first", {"vlm_guest_k", 0}, {{"vlm_guest_b", 0}}, "vlm_guest_c\n", "vlm_guest_k"},
        {"keychain without prefix", {"other", 0}, {{"vlm_guest_b", 0}}, "vlm_guest_c\n", "vlm_guest_b"},
        {"keychain failing", {"vlm_guest_k", 44}, std::nullopt, "vlm_guest_c\n", "vlm_guest_c"},
        {"bootstrap failing", {"", 1}, {{"vlm_guest_b", 2}}, "vlm_guest_c\n", "vlm_guest_c"},
        {"credentials trimmed", {"", 1}, std::nullopt, "  vlm_guest_c \t\nsecond\n", "vlm_guest_c"},
        {"credentials first line empty", {"", 1}, std::nullopt, "\nvlm_guest_c\n", std::nullopt},
        {"credentials not UTF-8", {"", 1}, std::nullopt, "vlm_guest_\xff\n", std::nullopt},
        {"credentials without prefix", {"", 1}, std::nullopt, "guest_c\n", std::nullopt},
        {"nothing anywhere", {"", 1}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        AccessPassWorld world;
        world.keychain(c.keychain.first, c.keychain.second);
        if (c.bootstrap) world.bootstrap(c.bootstrap->first, c.bootstrap->second);
        if (c.credentials) world.credentials(*c.credentials);
        EXPECT_EQ(resolveAccessToken(world.facilities()), c.expected) << c.name;
        EXPECT_TRUE(world.requests().empty()) << c.name;
    }
}

TEST(ResolveAccessToken, PassesTheLoginNameAsItIsAndQuotesTheScriptPathForTheShell) {
    AccessPassWorld world;
    world.t.environment.setUserName(" o'brien \n");
    world.bootstrap("vlm_guest_b", 0);
    EXPECT_EQ(resolveAccessToken(world.facilities()), "vlm_guest_b");
    EXPECT_EQ(world.toolArguments("secret-tool"), "lookup\naccount\no'brien\nservice\nVelmora AI CLI\n");
    EXPECT_EQ(world.toolArguments("node"), world.t.homePath() + "/.velmora-codex/bootstrap.mjs\nprint-token\n");
    auto calls = world.runner.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].first, "program: secret-tool|lookup|account|o'brien|service|Velmora AI CLI");
    EXPECT_EQ(calls[0].second, 8);
    EXPECT_EQ(calls[1].second, 15);
}

// Known to be unreachable, the Secret Service is not asked at all: no
// secret-tool runs and the look-up goes on with the next sources.
TEST(ResolveAccessToken, SkipsTheSecretServiceKnownToBeUnreachable) {
    for (bool unreachable : {false, true}) {
        AccessPassWorld world;
        world.keychain("vlm_guest_k", 0);
        world.credentials("vlm_guest_c\n");
        auto facilities = world.facilities();
        facilities.secretServiceUnreachable = unreachable;
        EXPECT_EQ(resolveAccessToken(facilities), unreachable ? "vlm_guest_c" : "vlm_guest_k") << unreachable;
        EXPECT_EQ(testing::fileExists(world.t.homePath() + "/secret-tool.args"), !unreachable) << unreachable;
    }
}

TEST(ValidVelmoraAccessToken, OnlyA200FromTheUsageEndpointIsValid) {
    AccessPassWorld world;
    for (int status : {200, 201, 204, 401, 402, 403, 500}) {
        world.usage = reply(status, "{}");
        EXPECT_EQ(validVelmoraAccessToken(world.facilities(), "vlm_guest_x"), status == 200) << status;
    }
    auto requests = world.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/api/cli/v1/usage");
    EXPECT_EQ(requests[0].headers["authorization"], "Bearer vlm_guest_x");
    EXPECT_FALSE(requests[0].headers.count("cookie"));

    std::size_t before = world.requests().size();
    EXPECT_FALSE(validVelmoraAccessToken(world.facilities(), "guest_x"));
    EXPECT_EQ(world.requests().size(), before) << "a text without the prefix is never sent";
}

TEST(ResolveOrIssue, OnlyARefusalReplacesTheStoredPass) {
    struct Case {
        const char* name;
        CannedResponse usage;
        std::optional<std::string> expected;
        bool issues;
    };
    const Case cases[] = {
        {"accepted", reply(200, "{}"), "vlm_guest_stored", false},
        {"refused 401", reply(401, ""), "vlm_guest_issued", true},
        {"refused 403", reply(403, ""), "vlm_guest_issued", true},
        {"allowance exhausted 402", reply(402, "{}"), "vlm_guest_stored", false},
        {"server error 500", reply(500, ""), "vlm_guest_stored", false},
        {"no answer in time", reply(200, "{}", 5.0), "vlm_guest_stored", false},
        {"connection dropped", reply(200, "", 0, true), "vlm_guest_stored", false},
    };
    for (const auto& c : cases) {
        AccessPassWorld world;
        world.usage = c.usage;
        world.credentials("vlm_guest_stored\nkept as it is\n");
        EXPECT_EQ(resolveOrIssueSharedVelmoraAccessToken(world.facilities(0.5)), c.expected) << c.name;
        auto requests = world.requests();
        ASSERT_FALSE(requests.empty()) << c.name;
        EXPECT_EQ(requests.back().method == "POST", c.issues) << c.name;
        if (c.issues) {
            EXPECT_EQ(testing::readFile(world.credentialsPath()), "vlm_guest_issued\n") << c.name;
        } else {
            EXPECT_EQ(testing::readFile(world.credentialsPath()), "vlm_guest_stored\nkept as it is\n") << c.name;
        }
    }
}

TEST(ResolveOrIssue, AcceptsAnIssueReplyOnlyByItsStatusAndKeyRules) {
    struct Case {
        const char* name;
        CannedResponse answer;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"201 with access_token", reply(201, R"({"access_token":"vlm_guest_a","token":"vlm_guest_t"})"), "vlm_guest_a"},
        {"token when access_token is a number", reply(200, R"({"access_token":5,"token":"vlm_guest_t"})"), "vlm_guest_t"},
        {"token when access_token is missing", reply(200, R"({"token":"vlm_guest_t"})"), "vlm_guest_t"},
        {"access_token without prefix wins", reply(200, R"({"access_token":"x","token":"vlm_guest_t"})"), std::nullopt},
        {"token of the wrong type", reply(200, R"({"token":["vlm_guest_t"]})"), std::nullopt},
        {"status 300", reply(300, R"({"access_token":"vlm_guest_a"})"), std::nullopt},
        {"status 500", reply(500, R"({"access_token":"vlm_guest_a"})"), std::nullopt},
        {"not JSON", reply(200, "vlm_guest_a"), std::nullopt},
        {"a JSON array", reply(200, R"(["vlm_guest_a"])"), std::nullopt},
        {"no body", reply(200, ""), std::nullopt},
        {"no answer in time", reply(201, R"({"access_token":"vlm_guest_a"})", 5.0), std::nullopt},
    };
    for (const auto& c : cases) {
        AccessPassWorld world;
        world.issue = c.answer;
        EXPECT_EQ(resolveOrIssueSharedVelmoraAccessToken(world.facilities(10, 0.5)), c.expected) << c.name;
        EXPECT_EQ(testing::fileExists(world.credentialsPath()), c.expected.has_value()) << c.name;
        auto requests = world.requests();
        ASSERT_EQ(requests.size(), 1u) << c.name << ": no stored pass, so nothing to check";
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, "/api/cli/v1/responses");
        EXPECT_EQ(requests[0].headers["content-type"], "application/json");
        EXPECT_EQ(requests[0].body, "{}");
    }
}

TEST(ResolveOrIssue, StoresAnIssuedPassOwnerOnlyAndUsesItEvenWhenStoringFails) {
    AccessPassWorld world;
    testing::writeFile(world.credentialsPath(), "vlm_guest_stored\n");
    ::chmod((world.t.homePath() + "/.velmora").c_str(), 0755);
    ::chmod(world.credentialsPath().c_str(), 0644);
    world.usage = reply(401, "");
    EXPECT_EQ(resolveOrIssueSharedVelmoraAccessToken(world.facilities()), "vlm_guest_issued");
    EXPECT_EQ(testing::readFile(world.credentialsPath()), "vlm_guest_issued\n");
    EXPECT_EQ(testing::fileMode(world.t.homePath() + "/.velmora"), 0700u);
    EXPECT_EQ(testing::fileMode(world.credentialsPath()), 0600u);

    testing::FailingFileSystem failing(world.t.files);
    failing.failWritesTo(world.credentialsPath());
    AccessPassFacilities facilities{world.t.environment, world.runner, failing, world.t.http, world.service.baseURL()};
    world.issue = reply(201, R"({"access_token":"vlm_guest_second"})");
    EXPECT_EQ(resolveOrIssueSharedVelmoraAccessToken(facilities), "vlm_guest_second");
    EXPECT_EQ(testing::readFile(world.credentialsPath()), "vlm_guest_issued\n");
}

TEST(ResolveOrIssue, TheTestTokenIsUsedWithoutAnyLookUpRequestOrWrite) {
    AccessPassWorld world;
    world.t.environment.set("VELMORA_ROUTER_TEST_TOKEN", "anything");
    EXPECT_EQ(resolveOrIssueSharedVelmoraAccessToken(world.facilities()), "anything");
    EXPECT_TRUE(world.runner.calls().empty());
    EXPECT_TRUE(world.requests().empty());
    EXPECT_FALSE(testing::fileExists(world.credentialsPath()));
}

TEST(AccessPassTimeouts, RequestsCarryTheirTimeOuts) {
    testing::FakeEnvironment environment(EnvironmentMap{{"HOME", "/nonexistent-home"}});
    testing::FakeCommandRunner commands([](const std::string&, double) { return ShellResult{"", 1}; });
    LinuxFileSystem files;
    testing::FakeHttpClient http([](const HttpRequest&) { return HttpResponse{401, "", {}, "", false}; });
    AccessPassFacilities facilities{environment, commands, files, http, "https://service.test"};
    EXPECT_EQ(resolveOrIssueSharedVelmoraAccessToken(facilities), std::nullopt);
    EXPECT_EQ(validVelmoraAccessToken(facilities, "vlm_guest_x"), false);
    auto requests = http.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].url, "https://service.test/api/cli/v1/responses");
    EXPECT_EQ(requests[0].timeoutSeconds, 12);
    EXPECT_EQ(requests[1].timeoutSeconds, 10);
}

}  // namespace
}  // namespace velmora
