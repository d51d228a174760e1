// Lines from Claude Code in stream-json mode as the chat client sees them:
// framed with a limit, parsed with the depth limit, then sorted by "type" —
// a control response's inner response read as the "initialize" answer
// (account and models), a control request answered around its own
// "request_id", every other type applied to the turn. Nothing may crash or
// recurse without bound; the turn, once ended, stays as it ended.
#include <cstdint>
#include <string>

#include "FuzzCheck.hpp"
#include "chat/ClaudeCodeCommandLine.hpp"
#include "chat/LineFramer.hpp"
#include "platform/Json.hpp"

using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view stream(reinterpret_cast<const char*>(data), size);
    velmora::LineFramer framer(1 << 16);
    velmora::ClaudeTurnState turn;
    framer.append(stream, [&](std::string_view line) {
        json message = velmora::untrustedJson(line);
        if (!message.is_object()) return;
        auto typeMember = message.find("type");
        std::string type = typeMember != message.end() && typeMember->is_string() ? typeMember->get<std::string>() : "";
        if (type == "control_response") {
            auto response = message.find("response");
            if (response == message.end() || !response->is_object()) return;
            json inner = response->value("response", json::object());
            if (!inner.is_object()) return;
            velmora::SubscriptionClaudeClient::isSubscription(inner.value("account", json::object()));
            json models = velmora::SubscriptionClaudeClient::modelEntries(inner.value("models", json()));
            FUZZ_CHECK(models.is_array());
            for (const auto& entry : models) FUZZ_CHECK(entry["id"].is_string() && !entry["id"].empty());
            return;
        }
        if (type == "control_request") {
            json answer = {{"subtype", "error"}, {"error", velmora::SubscriptionClaudeClient::kToolsUnavailable}};
            answer["request_id"] = message.value("request_id", json());
            FUZZ_CHECK(!velmora::compactJSON(json{{"type", "control_response"}, {"response", answer}}).empty());
            return;
        }
        std::string before = turn.terminal;
        std::string text = turn.text;
        turn.apply(type, message);
        if (!before.empty()) FUZZ_CHECK(turn.terminal == before && turn.text == text);
    });
    return 0;
}
