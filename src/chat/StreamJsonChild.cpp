#include "chat/StreamJsonChild.hpp"

namespace velmora {

using nlohmann::json;

namespace {

std::string stringMember(const json& object, const char* key) {
    if (!object.is_object()) return {};
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

StreamJsonChild::StreamJsonChild(Processes& processes, FileSystem& files, Handlers handlers)
    : handlers_(std::move(handlers)),
      process_(processes, files,
               JsonLineProcess::Handlers{[this](json& message, std::vector<json>& answers) { onLine(message, answers); },
                                         handlers_.overflow, handlers_.standardError}) {}

void StreamJsonChild::onLine(json& message, std::vector<json>& answers) {
    std::string type = stringMember(message, "type");
    if (type == "control_response") {
        auto response = message.find("response");
        if (response == message.end() || !response->is_object()) return;
        // Claude Code puts the identifier inside the response; a top-level one is taken too.
        std::string id = stringMember(*response, "request_id");
        if (id.empty()) id = stringMember(message, "request_id");
        // Responses nobody waits for are not kept, so a child cannot fill memory with them.
        if (pending_.count(id)) replies_[id] = std::move(*response);
        return;
    }
    if (type == "control_request") {
        auto request = message.find("request");
        json answer = handlers_.controlRequest
                          ? handlers_.controlRequest(request != message.end() ? *request : json::object())
                          : json{{"subtype", "error"}, {"error", "Unsupported request"}};
        auto id = message.find("request_id");
        answer["request_id"] = id != message.end() ? *id : json();
        answers.push_back(json{{"type", "control_response"}, {"response", std::move(answer)}});
        return;
    }
    if (handlers_.message) handlers_.message(type, message);
}

StreamJsonChild::Outcome StreamJsonChild::request(const std::string& subtype, const json& params,
                                                  std::chrono::duration<double> timeout) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    using Kind = Outcome::Kind;
    std::string id;
    {
        auto guard = process_.lock();
        if (process_.stoppedLocked()) return Outcome{Kind::stopped};
        if (process_.endedLocked()) return Outcome{Kind::exited};
        id = "velmora-" + std::to_string(++sequence_);
        pending_.insert(id);
    }
    json body = params.is_object() ? params : json::object();
    body["subtype"] = subtype;
    bool written = process_.write(json{{"type", "control_request"}, {"request_id", id}, {"request", std::move(body)}},
                                  deadline);
    auto guard = process_.lock();
    if (written) process_.waitUntil(guard, deadline, [&] { return replies_.count(id) != 0; });
    pending_.erase(id);
    Outcome outcome;
    auto found = replies_.find(id);
    if (found == replies_.end()) {
        if (!written) outcome.kind = Kind::writeFailed;
        else if (process_.stoppedLocked()) outcome.kind = Kind::stopped;
        else if (process_.endedLocked()) outcome.kind = Kind::exited;
        else outcome.kind = Kind::timedOut;
        return outcome;
    }
    json response = std::move(found->second);
    replies_.erase(found);
    guard.unlock();
    if (stringMember(response, "subtype") != "success") {
        outcome.kind = Kind::error;
        if (auto error = response.find("error"); error != response.end() && !error->is_null()) {
            outcome.error = error->is_string() ? error->get<std::string>() : compactJSON(*error);
        }
        return outcome;
    }
    outcome.kind = Kind::reply;
    auto inner = response.find("response");
    outcome.response = inner != response.end() && inner->is_object() ? std::move(*inner) : json::object();
    return outcome;
}

bool StreamJsonChild::send(const json& message, std::chrono::duration<double> timeout) {
    return process_.write(message, Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
}

}  // namespace velmora
