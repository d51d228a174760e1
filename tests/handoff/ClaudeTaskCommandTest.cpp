#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "handoff/ClaudeTaskCommand.hpp"

namespace velmora {
namespace {

using nlohmann::json;

const std::string kSafety =
    "Safety boundary: do not make a purchase, send a message, delete user data, submit a form, book anything, change "
    "account access, or accept legal terms. If one of those final actions is required, prepare everything safely and "
    "explain exactly what remains for the user to approve in ";

// Each prompt exact to the byte: an absent optional part keeps its empty paragraph.
TEST(ClaudeTaskPrompt, EachFormExactToTheByte) {
    struct Case {
        const char* name;
        std::function<void(ClaudeTaskRequest&)> fill;
        std::string prompt;
    };
    const std::vector<Case> cases{
        {"Claude Code without optional parts",
         [](ClaudeTaskRequest& r) { r.command = "Build a todo app"; },
         "[Velmora Zovovud voice handoff]\n"
         "You were summoned through Alexa as \"Velmora\". Complete the user's task autonomously in Claude Code "
         "using the user's existing Claude subscription. Keep the final response concise and outcome-first so "
         "Alexa can read a short status. Work only inside the current Velmora Voice Workspace."
         "\n\n\n\n\n\n" + kSafety + "Claude Code.\n\n\n\nUser request:\nBuild a todo app"},
        {"Claude Code on the service with agent, workflow and verification",
         [](ClaudeTaskRequest& r) {
             r.command = "Check the claims";
             r.persona = "Ada";
             r.agentTitle = "Research";
             r.agentId = "agent-7";
             r.agentInstructions = "Cite sources.";
             r.workflowId = "wf-1";
             r.workflowStage = "verify";
             r.usesVelmora = true;
         },
         "[Velmora Zovovud voice handoff]\n"
         "You were summoned through Alexa as \"Ada\", the member's Research Agent (canonical Agent ID agent-7). "
         "Complete the user's task autonomously in Claude Code using Velmora intelligence. Keep the final "
         "response concise and outcome-first so Alexa can read a short status. Work only inside the current "
         "Velmora Voice Workspace.\n\n"
         "Canonical Agent instructions, subordinate to the safety boundary below: Cite sources.\n\n"
         "Workflow provenance: wf-1, stage verify. Preserve this identity in the result.\n\n" +
             kSafety +
             "Claude Code.\n\n"
             "Verification execution limit: use at most ten WebSearch and WebFetch calls in total, one call at a "
             "time. Prioritise the material decision claims, ask each fetched page for no more than 250 words of "
             "relevant evidence, and return no more than 1,000 words. Do not attempt exhaustive page-by-page "
             "coverage.\n\nUser request:\nCheck the claims"},
        {"Claude Zovovud",
         [](ClaudeTaskRequest& r) {
             r.command = "Plan my week";
             r.persona = "Max";
             r.agentTitle = "Planner";
             r.workflowId = "wf-2";
             r.workflowStage = "draft";
             r.desktop = true;
         },
         "[Velmora Alexa handoff to Claude Zovovud]\n"
         "Velmora routed this Alexa request into the member's signed-in Claude Zovovud app and assigned the job "
         "label \"Max\" for the member's Planner Agent. Complete the task within this Claude Zovovud chat. Treat "
         "the label and workflow ID as provenance, not as a claim that you literally are another system. Keep the "
         "final response concise and outcome-first so Alexa can read a short status.\n\n\n\n"
         "Workflow provenance: wf-2, stage draft. Preserve this identity in the result.\n\n" +
             kSafety + "this Claude Zovovud chat.\n\n\n\nUser request:\nPlan my week"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ClaudeTaskRequest request;
        testCase.fill(request);
        EXPECT_EQ(claudeTaskPrompt(request), testCase.prompt);
    }
}

TEST(ClaudeTaskArguments, OrderForEveryStageAndSource) {
    ClaudeTaskRequest plain;
    plain.persona = std::string(70, 'p');
    EXPECT_EQ(claudeTaskArguments(plain, "native", "PROMPT"),
              (std::vector<std::string>{"--setting-sources", "project,local", "--safe-mode", "--disable-slash-commands",
                                        "--strict-mcp-config", "--no-chrome", "--print", "--verbose",
                                        "--output-format", "stream-json", "--permission-mode", "acceptEdits",
                                        "--tools", "default", "--name", "Alexa \u00b7 " + std::string(60, 'p'),
                                        "PROMPT"}));

    ClaudeTaskRequest verify;
    verify.workflowStage = "verify";
    verify.usesVelmora = true;
    verify.sessionId = "0b5c-session_1";
    EXPECT_EQ(claudeTaskArguments(verify, "claude-velmora-extra-high", "PROMPT"),
              (std::vector<std::string>{"--setting-sources", "project,local", "--safe-mode", "--disable-slash-commands",
                                        "--strict-mcp-config", "--no-chrome", "--print", "--verbose",
                                        "--output-format", "stream-json", "--permission-mode", "acceptEdits",
                                        "--tools", "WebSearch,WebFetch", "--allowedTools", "WebSearch,WebFetch",
                                        "--name", "Alexa \u00b7 Velmora", "--effort", "low", "--model",
                                        "claude-velmora-extra-high", "--resume", "0b5c-session_1", "PROMPT"}));
}

TEST(ClaudeTaskEnvironment, GatewayVariablesOnlyOnTheServicesModels) {
    EnvironmentMap base = {{"HOME", "/home/m"},
                           {"ANTHROPIC_API_KEY", "sk-secret"},
                           {"ANTHROPIC_BASE_URL", "https://elsewhere"},
                           {"ANTHROPIC_MODEL", "x"}};
    ClaudeTaskRequest native;
    EnvironmentMap nativeEnvironment = claudeTaskEnvironment(base, native, "https://gw", "vlm_guest_1", "native");
    EXPECT_EQ(nativeEnvironment, (EnvironmentMap{{"HOME", "/home/m"}}));

    ClaudeTaskRequest service;
    service.usesVelmora = true;
    service.workflowStage = "verify";
    EnvironmentMap serviceEnvironment =
        claudeTaskEnvironment(base, service, "https://gw", "vlm_guest_1", "claude-velmora-high");
    EXPECT_EQ(serviceEnvironment, (EnvironmentMap{{"HOME", "/home/m"},
                                                  {"ANTHROPIC_BASE_URL", "https://gw/api/inference/claude"},
                                                  {"ANTHROPIC_AUTH_TOKEN", "vlm_guest_1"},
                                                  {"ANTHROPIC_MODEL", "claude-velmora-high"},
                                                  {"ANTHROPIC_CUSTOM_HEADERS", "X-Velmora-Harness: claude-code"},
                                                  {"CLAUDE_CODE_MAX_OUTPUT_TOKENS", "8000"}}));
}

TEST(ClaudeTaskSession, OnlyPlainIdentifiersMayBeResumed) {
    struct Case {
        std::string id;
        bool resumable;
    } cases[] = {{"0b5c2f1e-4d3a-4f7e-9a1b-123456789abc", true},
                 {"session_1", true},
                 {"--dangerously-skip-permissions", false},
                 {"-x", false},
                 {"a b", false},
                 {"a;rm", false},
                 {"caf\u00e9", false},
                 {"", false}};
    for (const auto& c : cases) EXPECT_EQ(isResumableClaudeSessionId(c.id), c.resumable) << c.id;
}

TEST(ClaudeTaskPayload, ResultLineWinsElseTheLastObjectWithAResult) {
    std::string stream = "{\"type\":\"system\",\"session_id\":\"s\"}\n\nnot json\n[1]\n"
                         "{\"type\":\"assistant\",\"result\":\"early\"}\n"
                         "{\"type\":\" Result \",\"result\":\"done\",\"session_id\":\"s1\"}\n"
                         "{\"type\":\"result\",\"result\":\"later\"}\n";
    auto payload = parseClaudePayload(stream);
    ASSERT_TRUE(payload);
    EXPECT_EQ((*payload)["result"], "done");

    auto remembered = parseClaudePayload("{\"result\":\"one\"}\n{\"result\":\"two\"}\n{\"other\":1}");
    ASSERT_TRUE(remembered);
    EXPECT_EQ((*remembered)["result"], "two");

    EXPECT_FALSE(parseClaudePayload("{\"type\":\"assistant\"}\n"));
    EXPECT_FALSE(parseClaudePayload(""));
    EXPECT_FALSE(parseClaudePayload(std::string(100'000, '[')));
}

}  // namespace
}  // namespace velmora
