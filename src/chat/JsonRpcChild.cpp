#include "chat/JsonRpcChild.hpp"

#include "platform/Json.hpp"

namespace velmora {

using nlohmann::json;

JsonLineMessage classifyJsonRpcMessage(json message) {
    JsonLineMessage result;
    if (!message.is_object()) return result;
    auto id = message.find("id");
    auto method = message.find("method");
    bool hasMethod = method != message.end() && method->is_string();
    if (id != message.end() && hasMethod) {
        result.kind = JsonLineMessage::Kind::serverRequest;
        result.id = std::move(*id);
        result.method = method->get<std::string>();
        auto params = message.find("params");
        result.params = params != message.end() ? std::move(*params) : json::object();
        return result;
    }
    if (id != message.end() && id->is_number_integer() && method == message.end()) {
        result.kind = JsonLineMessage::Kind::reply;
        result.replyId = id->is_number_unsigned() ? static_cast<std::int64_t>(id->get<std::uint64_t>())
                                                  : id->get<std::int64_t>();
        result.message = std::move(message);
        return result;
    }
    if (hasMethod) {
        auto params = message.find("params");
        if (params != message.end() && params->is_object()) {
            result.kind = JsonLineMessage::Kind::notification;
            result.method = method->get<std::string>();
            result.params = std::move(*params);
        }
    }
    return result;
}

JsonLineMessage classifyJsonLine(std::string_view line) { return classifyJsonRpcMessage(untrustedJson(line)); }

JsonRpcChild::JsonRpcChild(Processes& processes, FileSystem& files, Handlers handlers, Options options)
    : handlers_(std::move(handlers)),
      options_(options),
      process_(processes, files,
               JsonLineProcess::Handlers{
                   [this](json& message, std::vector<json>& answers) { onLine(message, answers); },
                   handlers_.overflow, handlers_.standardError}) {}

void JsonRpcChild::onLine(json& line, std::vector<json>& answers) {
    JsonLineMessage message = classifyJsonRpcMessage(std::move(line));
    switch (message.kind) {
        case JsonLineMessage::Kind::dropped: return;
        case JsonLineMessage::Kind::serverRequest: {
            json answer = handlers_.serverRequest
                              ? handlers_.serverRequest(message.method, message.params)
                              : json{{"error", {{"code", -32601}, {"message", "Method not found"}}}};
            answer["id"] = std::move(message.id);
            answers.push_back(std::move(answer));
            return;
        }
        case JsonLineMessage::Kind::reply:
            // Replies nobody waits for are not kept, so a child cannot fill memory with them.
            if (pending_.count(message.replyId)) replies_[message.replyId] = std::move(message.message);
            return;
        case JsonLineMessage::Kind::notification:
            if (handlers_.notification) handlers_.notification(message.method, message.params);
            return;
    }
}

JsonRpcChild::Outcome JsonRpcChild::request(const std::string& method, const json& params,
                                            std::chrono::duration<double> timeout) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    using Kind = Outcome::Kind;
    Outcome outcome;
    std::int64_t id = 0;
    {
        auto guard = process_.lock();
        if (process_.stoppedLocked()) return Outcome{Kind::stopped};
        if (process_.endedLocked()) return Outcome{Kind::exited};
        id = ++sequence_;
        pending_.insert(id);
    }
    bool written = process_.write(json{{"id", id}, {"method", method}, {"params", params}}, deadline);
    auto guard = process_.lock();
    if (written) {
        process_.waitUntil(guard, deadline, [&] { return replies_.count(id) != 0; }, options_.stopEndsWait);
    }
    pending_.erase(id);
    auto found = replies_.find(id);
    if (found == replies_.end()) {
        if (!written) outcome.kind = Kind::writeFailed;
        else if (process_.stoppedLocked()) outcome.kind = Kind::stopped;
        else if (process_.endedLocked()) outcome.kind = Kind::exited;
        else outcome.kind = Kind::timedOut;
        return outcome;
    }
    json reply = std::move(found->second);
    replies_.erase(found);
    guard.unlock();
    if (auto error = reply.find("error");
        error != reply.end() && (options_.errorMember == ErrorMember::any || error->is_object())) {
        outcome.kind = Kind::error;
        if (error->is_object()) {
            if (auto text = error->find("message"); text != error->end() && !text->is_null()) {
                outcome.error = text->is_string() ? text->get<std::string>() : compactJSON(*text);
            }
        }
        return outcome;
    }
    auto result = reply.find("result");
    if (result != reply.end() && result->is_object()) {
        outcome.kind = Kind::reply;
        outcome.result = std::move(*result);
    } else if (options_.nonObjectResult == NonObjectResult::emptyObject) {
        outcome.kind = Kind::reply;
        outcome.result = json::object();
    } else {
        outcome.kind = Kind::invalidResult;
    }
    return outcome;
}

bool JsonRpcChild::notify(const std::string& method, const json& params, std::chrono::duration<double> timeout) {
    return process_.write(json{{"method", method}, {"params", params}},
                          Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
}

}  // namespace velmora
