#include <gtest/gtest.h>

#include "remote/BarRemoteStatus.hpp"

namespace velmora {
namespace {

TEST(BarRemoteStatus, StateStringsAndDetails) {
    struct Case {
        BarRemoteStatus status;
        const char* state;
        const char* detail;
    } cases[] = {
        {BarRemoteStatus::offline("The Velmora relay disconnected."), "offline", "The Velmora relay disconnected."},
        {BarRemoteStatus::checking(), "checking", "Checking the computer connection."},
        {BarRemoteStatus::accountRequired(), "account-required", "Sign in to connect this computer."},
        {BarRemoteStatus::runtimeRequired(), "runtime-required", "Zovovud components are not installed."},
        {BarRemoteStatus::installing(), "installing", "Installing Zovovud components."},
        {BarRemoteStatus::starting(), "starting", "Connecting this computer."},
        {BarRemoteStatus::online(), "online", "This computer is connected."},
        {BarRemoteStatus::hostedElsewhere(), "hosted-elsewhere", "Another Velmora application is hosting this computer."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(statusValue(c.status), (nlohmann::json{{"state", c.state}, {"detail", c.detail}}));
    }
}

TEST(BarRemoteStatus, DocumentHasFourSortedKeysAndOneTrailingLineBreak) {
    auto text = remoteStatusDocument(BarRemoteStatus::online(), std::chrono::system_clock::from_time_t(1'769'850'900));
    EXPECT_EQ(text,
              "{\n"
              "  \"detail\": \"This computer is connected.\",\n"
              "  \"schema\": \"velmora.zovovud-remote-status.v1\",\n"
              "  \"state\": \"online\",\n"
              "  \"updatedAt\": \"2026-01-31T09:15:00Z\"\n"
              "}\n");
}

TEST(RemoteRetryPolicy, DelaysByStatusAndAttempt) {
    struct Case {
        std::optional<int> status;
        int attempt;
        double delay;
    } cases[] = {
        {401, 0, 300}, {403, 5, 300}, {402, 2, 900}, {std::nullopt, 0, 3}, {std::nullopt, 1, 6},  {std::nullopt, 2, 12},
        {500, 3, 24},  {std::nullopt, 4, 48}, {std::nullopt, 5, 60}, {std::nullopt, 6, 60}, {std::nullopt, 40, 60}, {std::nullopt, -3, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RemoteRetryPolicy::delay(c.status, c.attempt), c.delay) << c.attempt;
    }
}

}  // namespace
}  // namespace velmora
