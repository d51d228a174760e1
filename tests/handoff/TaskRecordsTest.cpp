#include <gtest/gtest.h>

#include "handoff/TaskRecords.hpp"
#include "handoff/TaskRequest.hpp"
#include "handoff/VelmoraCodexTaskBridge.hpp"
#include "platform/linux/LinuxFileSystem.hpp"
#include "support/TempHome.hpp"

namespace velmora {
namespace {

using nlohmann::json;

TEST(TaskRecordText, CleanTurnsAnyValueIntoOneTrimmedLineOfBoundedLength) {
    const std::tuple<json, std::size_t, std::string> cases[] = {
        {json(), 10, ""},
        {json("  Build\ta\nsite\x7f "), 100, "Build a site"},
        {json("\r\n\t"), 100, ""},
        {json(42), 10, "42"},
        {json(true), 10, "true"},
        {json{{"b", 1}}, 100, R"({"b":1})"},
        {json("caf\u00e9 \U0001F469\u200D\U0001F4BB!"), 6, "caf\u00e9 \U0001F469\u200D\U0001F4BB"},
    };
    for (const auto& [value, limit, expected] : cases) EXPECT_EQ(clean(value, limit), expected) << value.dump();
    EXPECT_EQ(clean(json{{"text", " x "}}, "text", 5), "x");
    EXPECT_EQ(clean(json{{"text", " x "}}, "other", 5), "");
    EXPECT_EQ(clean(json("a"), "text", 5), "");
}

TEST(TaskRecordText, FailuresReadAsTheMemberShouldSeeThem) {
    const std::string allowance =
        "Your weekly Velmora allowance has been used. Your work is saved in Codex and the allowance resets Monday. "
        "Upgrade from your Velmora profile if you want to continue now.";
    const std::pair<std::string, std::string> cases[] = {
        {"stream error: Your WEEKLY velmora Allowance Has Been Used (429)", allowance},
        {"velmora pro is available on paid plans",
         "Velmora Pro is included for paying members. Choose Velmora High or upgrade from your Velmora profile."},
        {"unexpected status 502 Bad Gateway, url: http://127.0.0.1:48123/v1/responses, cf-ray: 8f1e2d3c4b5a6978-AMS",
         "unexpected status 502 Bad Gateway"},
        {"  failed, URL:  http://127.0.0.1:9/a/b?c=d cf-ray:x1 then more\n", "failed then more"},
        {"url: https://example.com/x stays", "url: https://example.com/x stays"},
        {std::string(600, 'e'), std::string(500, 'e')},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(userFacingFailure(text), expected) << text;
}

TEST(TaskRecordText, TitlesEffortsAndIntensities) {
    using B = VelmoraCodexTaskBridge;
    EXPECT_EQ(B::taskTitle("Nova", "  build\n\n a   site\u2003now " + std::string(100, 'x')),
              "Alexa \u00B7 Nova \u00B7  build a site now " + std::string(54, 'x'));
    const std::tuple<std::string, std::string, std::string> intensities[] = {
        {"low", "low", "low"},
        {"Medium", "medium", "medium"},
        {"XHigh", "extra-high", "xhigh"},
        {"extra_high", "extra-high", "xhigh"},
        {"Extra High", "extra-high", "xhigh"},
        {"pro", "pro", "Pro"},
        {"", "high", "high"},
        {"ultra", "high", "high"},
    };
    for (const auto& [given, normalised, effort] : intensities) {
        EXPECT_EQ(TaskRequest::normaliseIntensity(given), normalised) << given;
        EXPECT_EQ(B::codexEffort(TaskRequest::normaliseIntensity(given)), effort) << given;
    }
}

TEST(TaskRequestFields, EachFieldIsCleanedToItsOwnLimit) {
    struct Field {
        const char* key;
        std::size_t limit;
        std::string TaskRequest::*member;
    };
    const Field fields[] = {
        {"text", 12000, &TaskRequest::command},
        {"persona", 80, &TaskRequest::persona},
        {"agentId", 80, &TaskRequest::agentId},
        {"agentTitle", 120, &TaskRequest::agentTitle},
        {"agentInstructions", 2000, &TaskRequest::agentInstructions},
        {"workflowId", 180, &TaskRequest::workflowId},
        {"workflowStage", 40, &TaskRequest::workflowStage},
        {"requestId", 180, &TaskRequest::requestId},
    };
    json params = json::object();
    for (const auto& field : fields) params[field.key] = " " + std::string(field.limit + 5, field.key[0]) + "\n";
    const TaskRequest request = TaskRequest::read(params);
    for (const auto& field : fields) {
        EXPECT_EQ(request.*field.member, std::string(field.limit, field.key[0])) << field.key;
    }
}

TEST(TaskRequestFields, AbsentOrOddFieldsReadAsTheirDefaults) {
    for (const json& params : {json::object(), json(nullptr), json::array({1}),
                               json{{"persona", " \t"}, {"intensity", "ultra"}, {"text", nullptr}}}) {
        const TaskRequest request = TaskRequest::read(params);
        EXPECT_EQ(request.command, "") << params.dump();
        EXPECT_EQ(request.persona, "Velmora") << params.dump();
        EXPECT_EQ(request.intensity, "high") << params.dump();
        EXPECT_EQ(request.requestId, "") << params.dump();
    }
    EXPECT_EQ(TaskRequest::read(json{{"intensity", "Extra_High"}, {"persona", 7}}).intensity, "extra-high");
    EXPECT_EQ(TaskRequest::read(json{{"persona", 7}}).persona, "7");
}

TEST(TaskRequestFields, AnAlternativeKeyIsReadOnlyWhenTheFirstIsEmpty) {
    EXPECT_EQ(cleanEither(json{{"threadId", " a "}, {"thread_id", "b"}}, "threadId", "thread_id", 10), "a");
    EXPECT_EQ(cleanEither(json{{"threadId", " "}, {"thread_id", "b"}}, "threadId", "thread_id", 10), "b");
    EXPECT_EQ(cleanEither(json{{"thread_id", "bbbb"}}, "threadId", "thread_id", 2), "bb");
    EXPECT_EQ(cleanEither(json::object(), "threadId", "thread_id", 10), "");
}

TEST(TaskRecordStoreFiles, WritesSortedPrivateFilesAndFindsReusableRecords) {
    testing::TempDirectory home;
    LinuxFileSystem files;
    const std::string folder = home.path() + "/Library/Application Support/Velmora";
    TaskRecordStore store(files, folder + "/codex-task.json", "codex-tasks");
    EXPECT_EQ(store.lastTask(), json::object());
    EXPECT_EQ(store.existingTask("r"), std::nullopt);

    // "?>>" encodes to "Pz4+": the request file's name is "Pz4-".
    const std::string id = "?>>";
    EXPECT_EQ(store.requestFile(id), folder + "/codex-tasks/Pz4-.json");
    json record{{"status", "completed"}, {"requestId", id}, {"ownerInstanceId", "earlier run"},
                {"error", "boom, cf-ray: abc"}, {"a", 1}};
    store.write(record);
    EXPECT_EQ(testing::readFile(folder + "/codex-task.json"), record.dump(2) + "\n");
    EXPECT_EQ(testing::readFile(store.requestFile(id)), record.dump(2) + "\n");
    EXPECT_LT(testing::readFile(folder + "/codex-task.json").find("\"a\""),
              testing::readFile(folder + "/codex-task.json").find("\"status\""));
    EXPECT_EQ(testing::fileMode(folder + "/codex-task.json"), 0600u);
    EXPECT_EQ(testing::fileMode(store.requestFile(id)), 0600u);
    EXPECT_EQ(testing::fileMode(folder), 0700u);
    EXPECT_EQ(testing::fileMode(folder + "/codex-tasks"), 0700u);
    EXPECT_EQ(store.lastTask()["error"], "boom");

    // Finished records are reused whoever wrote them; unfinished ones only by
    // this run, and as failed once the task that wrote them has ended.
    const std::tuple<std::string, std::string, std::optional<std::string>> cases[] = {
        {"Failed", "earlier run", "Failed"},
        {"approval_required", "earlier run", "approval_required"},
        {"working", "earlier run", std::nullopt},
        {"connecting", taskProcessInstanceID(), "failed"},
        {"working", taskProcessInstanceID(), "failed"},
        {"unknown", taskProcessInstanceID(), std::nullopt},
    };
    for (const auto& [status, owner, reusedAs] : cases) {
        store.write({{"status", status}, {"requestId", id}, {"ownerInstanceId", owner}});
        auto existing = store.existingTask(id);
        ASSERT_EQ(existing.has_value(), reusedAs.has_value()) << status << " " << owner;
        if (existing) EXPECT_EQ(existing->at("status"), *reusedAs) << status << " " << owner;
    }
    store.write({{"status", "working"}, {"requestId", id}, {"ownerInstanceId", taskProcessInstanceID()}});
    EXPECT_EQ(store.existingTask(id)->at("error"), kTaskEndedUnfinished);
    EXPECT_EQ(store.lastTask()["error"], kTaskEndedUnfinished);
    {
        RunningTask running;
        json record{{"status", "working"}, {"requestId", id}, {"ownerInstanceId", taskProcessInstanceID()}};
        store.write(record, running);
        EXPECT_EQ(store.existingTask(id), record);
        EXPECT_EQ(store.lastTask(), record);
    }
    EXPECT_EQ(store.existingTask(id)->at("status"), "failed");
    EXPECT_EQ(store.lastTask()["status"], "failed");
    EXPECT_EQ(store.existingTask("other"), std::nullopt);

    // Without its own file, the last task stands in for it.
    store.write({{"status", "completed"}, {"requestId", "solo"}}, folder + "/codex-task.json");
    EXPECT_TRUE(store.existingTask("solo").has_value());
    testing::writeFile(folder + "/codex-task.json", "[1]");
    EXPECT_EQ(store.lastTask(), json::object());
}

}  // namespace
}  // namespace velmora
