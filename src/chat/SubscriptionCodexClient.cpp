#include "chat/SubscriptionCodexClient.hpp"

#include "platform/ToolSearch.hpp"

namespace velmora {

using nlohmann::json;

namespace {

// Enough for a few configuration warnings; older text goes first.
constexpr std::size_t kWarningLimit = 16 * 1024;

std::string stringAt(const json& object, const char* key) {
    if (!object.is_object()) return {};
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

const char* const SubscriptionCodexClient::kWaitingForNetwork = "Codex is waiting for the network to reconnect.";

SubscriptionCodexClient::SubscriptionCodexClient(Processes& processes, FileSystem& files, Options options)
    : options_(std::move(options)),
      child_(processes, files,
             JsonRpcChild::Handlers{
                 [this](const std::string& method, const json& params) { onNotification(method, params); },
                 [this](const std::string& method, const json& params) {
                     if (options_.answerServerRequest) return options_.answerServerRequest(method, params);
                     return json{{"error", {{"code", -32601}, {"message", "Unsupported request"}}}};
                 },
                 [this] { finishTurn("failed"); },
                 {}}) {}

SubscriptionCodexClient::~SubscriptionCodexClient() { child_.stop(); }

bool SubscriptionCodexClient::start() {
    JsonLineProcess::Options launch;
    launch.spec.executable = options_.executable;
    launch.spec.arguments = options_.leadingArguments;
    launch.spec.arguments.push_back("app-server");
    launch.spec.arguments.push_back("--stdio");
    launch.spec.environment = options_.environment;
    launch.spec.workingDirectory = options_.workingDirectory;
    // Whatever Codex starts ends with it.
    launch.spec.newProcessGroup = true;
    launch.bufferLimit = options_.bufferLimit;
    launch.privateDirectory = options_.privateDirectory;
    child_.launch(std::move(launch));
    if (!request("initialize", json{{"clientInfo", options_.clientInfo}}) ||
        !child_.notify("initialized", json::object(), options_.requestTimeout)) {
        stop();
        return false;
    }
    return true;
}

JsonRpcChild::Outcome SubscriptionCodexClient::request(const std::string& method, const json& params) {
    auto outcome = child_.request(method, params, options_.requestTimeout);
    if (outcome.kind == JsonRpcChild::Outcome::Kind::error && !outcome.error.empty()) {
        auto lock = child_.process().lock();
        keepWarning(outcome.error);
    }
    return outcome;
}

bool SubscriptionCodexClient::reported(const std::string& text) {
    auto lock = child_.process().lock();
    return warnings_.find(text) != std::string::npos;
}

void SubscriptionCodexClient::keepWarning(const std::string& text) {
    warnings_ += text;
    warnings_ += '\n';
    if (warnings_.size() > kWarningLimit) warnings_.erase(0, warnings_.size() - kWarningLimit);
}

void SubscriptionCodexClient::finishTurn(const std::string& status) {
    // The first ending counts: a turn failed by an overflow stays failed.
    if (terminal_.empty()) terminal_ = status;
}

void SubscriptionCodexClient::onNotification(const std::string& method, const json& params) {
    if (method == "item/agentMessage/delta") {
        auto delta = params.find("delta");
        if (delta == params.end() || !delta->is_string() || !terminal_.empty()) return;
        const auto& piece = delta->get_ref<const std::string&>();
        // A new agent message (a "commentary" note, then the answer) starts the text again.
        std::string item = stringAt(params, "itemId");
        if (!item.empty() && item != textItem_) {
            text_.clear();
            textItem_ = item;
        }
        if (text_.size() + piece.size() > options_.textLimit) {
            finishTurn("failed");
            return;
        }
        text_ += piece;
        ++textVersion_;
        retryingSince_.reset();
    } else if (method == "error") {
        // Codex retries a lost connection without ending the turn; an error it
        // does not retry is followed by the turn's end.
        auto retry = params.find("willRetry");
        if (retry != params.end() && *retry == true && !retryingSince_) retryingSince_ = std::chrono::steady_clock::now();
    } else if (method == "configWarning") {
        keepWarning(stringAt(params, "summary") + " " + stringAt(params, "details"));
    } else if (method == "item/completed") {
        retryingSince_.reset();
        auto item = params.find("item");
        if (item == params.end() || !item->is_object()) return;
        auto type = item->find("type");
        if (type == item->end() || *type != "agentMessage") return;
        auto text = item->find("text");
        finalText_ = text != item->end() && text->is_string() ? text->get<std::string>() : std::string();
    } else if (method == "turn/completed") {
        auto turn = params.find("turn");
        std::string status = "failed";
        if (turn != params.end() && turn->is_object()) {
            auto value = turn->find("status");
            if (value != turn->end() && value->is_string()) status = value->get<std::string>();
        }
        finishTurn(status);
    }
}

SubscriptionCodexClient::Turn SubscriptionCodexClient::waitForTurn(
    std::chrono::steady_clock::time_point deadline, const std::function<void(const std::string& text)>& progress) {
    constexpr auto kProgressInterval = std::chrono::milliseconds(300);
    auto lock = child_.process().lock();
    std::uint64_t reportedVersion = 0;
    bool reportedWaiting = false;
    while (terminal_.empty() && !child_.process().finishedLocked() && std::chrono::steady_clock::now() < deadline) {
        if (retryingSince_ && std::chrono::steady_clock::now() - *retryingSince_ >= options_.networkWait) {
            return Turn{"failed", finalText_.empty() ? text_ : finalText_, true};
        }
        bool waiting = retryingSince_.has_value();
        if (textVersion_ != reportedVersion || waiting != reportedWaiting) {
            std::string copy = waiting ? std::string(kWaitingForNetwork) : text_;
            reportedVersion = textVersion_;
            reportedWaiting = waiting;
            lock.unlock();
            progress(copy);
            lock.lock();
        }
        // Deltas wake the reader's waiters; the text is handed on at most every 0.3 s.
        child_.process().waitUntil(lock, std::min(std::chrono::steady_clock::now() + kProgressInterval, deadline),
                         [&] { return !terminal_.empty(); });
    }
    return Turn{terminal_, finalText_.empty() ? text_ : finalText_};
}

void SubscriptionCodexClient::stop() { child_.stop(); }

std::optional<std::string> codexExecutableLocation(Platform& platform) {
    std::string home = platform.environment.homeDirectory();
    return locateTool(platform, "codex",
                      {"/Applications/ChatGPT.app/Contents/Resources/codex",
                       "/Applications/Codex.app/Contents/Resources/codex", home + "/.local/bin/codex",
                       "/opt/homebrew/bin/codex", "/usr/local/bin/codex"});
}

}  // namespace velmora
