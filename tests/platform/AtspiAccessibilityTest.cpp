// The program's side of the accessibility helper: where the helper is found,
// and requests to a stand-in helper (tests/fakes/bin/fake_atspi_helper) that
// answers, sends lines nobody asked for, or hangs.
#include <signal.h>

#include <chrono>
#include <mutex>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "platform/linux/AtspiAccessibility.hpp"
#include "platform/linux/AtspiHelperConnection.hpp"
#include "platform/linux/AtspiProtocol.hpp"
#include "platform/linux/LinuxProcesses.hpp"
#include "support/TempHome.hpp"

namespace velmora {
namespace {

std::string fakeHelper() { return std::string(VELMORA_TEST_BINARY_DIR) + "/fakes/fake_atspi_helper"; }

TEST(AtspiHelperPath, IsFoundBesideTheExecutableOrInTheInstalledLibraryFolder) {
    testing::TempDirectory folder;
    std::filesystem::path root = folder.path();
    struct Case {
        const char* name;
        std::string executable;
        std::string helper;  // empty: none is there
        std::string expected;
    };
    std::string build = (root / "build/bin").string();
    std::string prefix = (root / "usr").string();
    std::string version = (root / ".local/lib/velmora-zovovud/versions/1.2.0").string();
    std::string missing = (root / "nowhere/bin").string();
    Case cases[] = {
        {"build tree", build + "/velmora-zovovud", build + "/velmora-zovovud-accessibility",
         build + "/velmora-zovovud-accessibility"},
        {"installed prefix", prefix + "/bin/velmora-zovovud", prefix + "/lib/velmora-zovovud/velmora-zovovud-accessibility",
         prefix + "/bin/../lib/velmora-zovovud/velmora-zovovud-accessibility"},
        {"per-user version", version + "/velmora-zovovud", version + "/velmora-zovovud-accessibility",
         version + "/velmora-zovovud-accessibility"},
        {"not installed", missing + "/velmora-zovovud", "", missing + "/velmora-zovovud-accessibility"},
    };
    for (const auto& c : cases) {
        testing::writeFile(c.executable, "#!/bin/sh\n", /*executable=*/true);
        if (!c.helper.empty()) testing::writeFile(c.helper, "#!/bin/sh\n", /*executable=*/true);
        EXPECT_EQ(atspiHelperPath(c.executable), c.expected) << c.name;
    }
}

// Calls to a helper that answers get all the time a loaded machine may need.
constexpr std::chrono::seconds kGenerous{60};

struct Helper {
    SystemClock clock;
    LinuxProcesses processes;
    AtspiAccessibility accessibility{clock, processes, fakeHelper(), kGenerous};
    ~Helper() { processes.quit(); }
};

pid_t helperProcess(const AccessibilityElementRef& element) {
    return static_cast<pid_t>(std::stol(element->text(AccessibilityText::description).value_or("0")));
}

// Return and a click name the element they are for (the helper types only
// into an element that holds the focus, and clicks only an element of the
// active window still at the point); activation carries the app's D-Bus name
// or nothing.
TEST(AtspiProtocol, ReturnAndClicksNameTheirElementAndActivationAWellFormedBusName) {
    struct Case {
        const char* line;
        bool parses;
    } cases[] = {
        {R"({"id":1,"op":"key","element":7})", true},
        {R"({"id":1,"op":"key","value":"press"})", false},
        {R"({"id":1,"op":"hasKeyboardFocus","element":7})", true},
        {R"({"id":1,"op":"hasKeyboardFocus"})", false},
        {R"({"id":1,"op":"mouse","element":7,"x":120,"y":610,"value":"press"})", true},
        {R"({"id":1,"op":"mouse","x":120,"y":610,"value":"press"})", false},
        {R"({"id":1,"op":"activate","pid":42,"value":"com.anthropic.Claude"})", true},
        {R"({"id":1,"op":"activate","pid":42,"value":""})", true},
        {R"({"id":1,"op":"activate","pid":42})", false},
        {R"({"id":1,"op":"activate","pid":42,"value":"claude"})", false},
        {R"({"id":1,"op":"activate","pid":42,"value":":1.42"})", false},
        {R"({"id":1,"op":"activate","pid":42,"value":"com.2fast.App"})", false},
    };
    for (const auto& c : cases) {
        auto request = parseAtspiRequest(c.line);
        EXPECT_EQ(request.has_value(), c.parses) << c.line;
        if (request) {
            std::string encoded = atspiRequestLine(*request);
            EXPECT_EQ(parseAtspiRequest(std::string_view(encoded).substr(0, encoded.size() - 1)), request) << c.line;
        }
    }
}

TEST(AtspiAccessibility, ElementsAreReadThroughTheHelperAndStrayLinesAreIgnored) {
    Helper helper;
    EXPECT_TRUE(helper.accessibility.isTrusted());
    auto window = helper.accessibility.focusedWindow(7);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->role(), "AXButton");
    EXPECT_EQ(window->text(AccessibilityText::title), "Send");
    EXPECT_EQ(window->text(AccessibilityText::value), std::nullopt);
    auto position = window->position();
    auto size = window->size();
    ASSERT_TRUE(position && size);
    EXPECT_EQ(position->x, 10);
    EXPECT_EQ(size->height, 40);
    auto children = window->children();
    ASSERT_TRUE(children);
    ASSERT_EQ(children->size(), 2u);
    EXPECT_EQ(children->front()->text(AccessibilityText::title), "Send");
    EXPECT_FALSE(window->performAction("AXPress"));
}

TEST(AtspiAccessibility, HelperThatEndedIsReplacedAndItsElementsReadAsUnreadable) {
    Helper helper;
    auto window = helper.accessibility.focusedWindow(7);
    ASSERT_TRUE(window);
    pid_t first = helperProcess(window);
    ASSERT_GT(first, 0);
    ::kill(first, SIGKILL);
    ASSERT_TRUE(testing::waitUntilGone(first));

    EXPECT_EQ(window->role(), "");
    EXPECT_EQ(window->children(), std::nullopt);
    auto again = helper.accessibility.focusedWindow(8);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->role(), "AXButton");
    EXPECT_NE(helperProcess(again), first);
}

// A helper stuck in a call to an application that never answers misses its
// deadline: it is killed, and nothing more is asked of it.
TEST(AtspiHelperConnection, HelperThatMissesADeadlineIsKilled) {
    LinuxProcesses processes;
    auto connection = AtspiHelperConnection::start(processes, fakeHelper());
    auto generous = [] { return std::chrono::steady_clock::now() + kGenerous; };
    AtspiRequest window;
    window.operation = AtspiOperation::focusedWindow;
    window.pid = 7;
    EXPECT_EQ(connection->call(window, generous()), nlohmann::json(70));
    AtspiRequest description;
    description.operation = AtspiOperation::text;
    description.element = 70;
    description.attribute = AccessibilityText::description;
    auto pid = connection->call(description, generous());
    ASSERT_TRUE(pid && pid->is_string());

    window.pid = 1;
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(connection->call(window, asked + std::chrono::seconds(2)), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    // The helper never answers: anything far short of forever is the deadline kept.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kGenerous / 2) << "the deadline was not kept";
    EXPECT_FALSE(connection->isAlive());
    EXPECT_TRUE(testing::waitUntilGone(static_cast<pid_t>(std::stol(pid->get<std::string>()))));

    asked = std::chrono::steady_clock::now();
    EXPECT_EQ(connection->call(description, generous()), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kGenerous / 2) << "waited on a helper that was gone";
    processes.quit();
}

TEST(AtspiAccessibility, MissingHelperReadsAsNotAllowed) {
    SystemClock clock;
    LinuxProcesses processes;
    AtspiAccessibility accessibility{clock, processes, "/nonexistent/velmora-zovovud-accessibility"};
    EXPECT_FALSE(accessibility.isTrusted());
    EXPECT_EQ(accessibility.focusedWindow(7), nullptr);
    EXPECT_FALSE(accessibility.hasClipboard());
    EXPECT_EQ(accessibility.clipboardText(), std::nullopt);
    processes.quit();
}

// The real helper ends when its input closes, as it does when the program
// ends in any way, and answers a request it refuses instead of leaving it unanswered.
TEST(AtspiHelper, AnswersARefusedRequestAndEndsWhenItsInputCloses) {
    LinuxProcesses processes;
    ProcessSpec spec;
    spec.executable = atspiHelperPath(VELMORA_EXECUTABLE);
    spec.pipeStandardInput = true;
    std::mutex mutex;
    std::string output;
    auto helper = processes.launch(spec, {[&](const std::string& chunk, OutputStream stream) {
                                              std::lock_guard lock(mutex);
                                              if (stream == OutputStream::standardOutput) output += chunk;
                                          },
                                          {}});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    ASSERT_TRUE(helper->write("{\"id\":5,\"op\":\"bogus\"}\nnot json\n{\"id\":6,\"op\":\"role\"}\n", deadline));
    const std::string expected = "{\"id\":5,\"result\":null}\n{\"id\":6,\"result\":null}\n";
    auto answered = [&] {
        std::lock_guard lock(mutex);
        return output.size() >= expected.size();
    };
    while (!answered() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(output, expected);
    }
    helper->closeStandardInput();
    auto ended = helper->waitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(ended) << "the helper outlived its input";
    EXPECT_EQ(ended->code, 0);
}

}  // namespace
}  // namespace velmora
