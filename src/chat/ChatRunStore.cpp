#include "chat/ChatRunStore.hpp"

#include "platform/Error.hpp"
#include "platform/Text.hpp"

namespace velmora {

using nlohmann::json;

bool isChatRunIdentifier(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != 43) return false;
    for (char c : text) {
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

bool atMostCharacters(const std::string& text, std::size_t limit) {
    return text.size() <= limit || graphemeCount(text) <= limit;
}

ChatRunRules subscriptionChatRunRules(std::string domain, std::string source, std::string chooseModel) {
    constexpr std::size_t kMaxPromptCharacters = 64'000;
    constexpr std::size_t kMaxModelCharacters = 160;
    ChatRunRules rules;
    rules.domain = std::move(domain);
    rules.source = std::move(source);
    rules.busy = "Your computer is busy. Wait for the current replies to finish.";
    rules.checkPrompt = [domain = rules.domain, expired = rules.expired](const json& prompt) {
        if (!prompt.is_string() || prompt.get_ref<const std::string&>().empty() ||
            !atMostCharacters(prompt.get_ref<const std::string&>(), kMaxPromptCharacters)) {
            throw Error(domain, 1, expired);
        }
    };
    rules.checkModel = [domain = rules.domain, chooseModel = std::move(chooseModel)](const std::string& model) {
        if (!atMostCharacters(model, kMaxModelCharacters)) throw Error(domain, 1, chooseModel);
    };
    return rules;
}

ChatRunStore::ChatRunStore(ChatRunRules rules) : rules_(std::move(rules)) {}

void ChatRunStore::raise(const std::string& text) const { throw Error(rules_.domain, 1, text); }

json ChatRunStore::snapshotOf(const Run& run) const {
    return json{{"state", run.state}, {"text", run.text},          {"error", run.error},
                {"model", run.model}, {"source", rules_.source}, {"velmoraInferenceCredits", 0}};
}

ChatRunStore::Performed ChatRunStore::perform(const std::string& method, const json& params,
                                              std::chrono::steady_clock::time_point now) {
    auto runId = params.find("runId");
    if (runId == params.end() || !isChatRunIdentifier(*runId)) raise(rules_.replyNotFound);
    const std::string& identifier = runId->get_ref<const std::string&>();
    std::string model;
    if (rules_.takesModel) {
        auto given = params.find("model");
        if (given != params.end() && given->is_string()) model = given->get<std::string>();
    }
    json prompt = params.value("prompt", json());

    Performed performed;
    std::lock_guard guard(lock_);
    if (closed_) raise(rules_.connectionEnded);
    for (auto it = runs_.begin(); it != runs_.end();) {
        bool keep = it->second.state == "running" || now - it->second.created < rules_.lifetime;
        it = keep ? std::next(it) : runs_.erase(it);
    }
    if (auto existing = runs_.find(identifier); existing != runs_.end()) {
        Run& run = existing->second;
        if (method == "start") {
            if (!prompt.is_string() || prompt != run.prompt || model != run.requestedModel) raise(rules_.alreadySent);
        } else if (method == "cancel" && (!rules_.cancelsOnlyRunning || run.state == "running")) {
            performed.cancelledRunning = run.state == "running";
            run.state = "cancelled";
            performed.stopper = std::move(run.stopper);
            run.stopper = nullptr;
        }
        performed.answer = snapshotOf(run);
        return performed;
    }
    if (method != "start") raise(rules_.expired);
    if (rules_.checkPrompt) rules_.checkPrompt(prompt);
    std::size_t running = 0;
    for (const auto& [key, run] : runs_) running += run.state == "running" ? 1 : 0;
    if (running >= rules_.maxRunning || runs_.size() >= rules_.maxStored) raise(rules_.busy);
    if (rules_.checkModel) rules_.checkModel(model);

    Run run;
    run.prompt = prompt.get<std::string>();
    run.requestedModel = std::move(model);
    run.created = now;
    runs_.emplace(identifier, std::move(run));
    ++workers_;
    performed.created = identifier;
    performed.answer = json{{"state", "running"}, {"text", ""}};
    if (rules_.startAnswerCarriesSource) {
        performed.answer["source"] = rules_.source;
        performed.answer["velmoraInferenceCredits"] = 0;
    }
    return performed;
}

void ChatRunStore::checkOpen() {
    std::lock_guard guard(lock_);
    if (closed_) raise(rules_.connectionEnded);
}

std::vector<ChatRunStore::Stopper> ChatRunStore::close() {
    std::vector<Stopper> stoppers;
    std::lock_guard guard(lock_);
    closed_ = true;
    for (auto& [key, run] : runs_) {
        run.state = "cancelled";
        if (run.stopper) stoppers.push_back(std::move(run.stopper));
    }
    runs_.clear();
    for (auto& [token, stopper] : stoppers_) stoppers.push_back(std::move(stopper));
    stoppers_.clear();
    return stoppers;
}

std::uint64_t ChatRunStore::registerStopper(Stopper stopper) {
    std::lock_guard guard(lock_);
    if (closed_) raise(rules_.connectionEnded);
    stoppers_.emplace(++nextToken_, std::move(stopper));
    return nextToken_;
}

void ChatRunStore::unregisterStopper(std::uint64_t token) {
    std::lock_guard guard(lock_);
    stoppers_.erase(token);
}

std::optional<ChatRunStore::Pending> ChatRunStore::pending(const std::string& runId) {
    std::lock_guard guard(lock_);
    auto found = runs_.find(runId);
    if (found == runs_.end() || found->second.state != "running") return std::nullopt;
    return Pending{found->second.prompt, found->second.requestedModel};
}

bool ChatRunStore::isRunning(const std::string& runId) {
    std::lock_guard guard(lock_);
    auto found = runs_.find(runId);
    return found != runs_.end() && found->second.state == "running";
}

bool ChatRunStore::attach(const std::string& runId, Stopper stopper) {
    std::lock_guard guard(lock_);
    auto found = runs_.find(runId);
    if (found == runs_.end() || found->second.state != "running") return false;
    found->second.stopper = std::move(stopper);
    return true;
}

ChatRunStore::Stopper ChatRunStore::detach(const std::string& runId) {
    std::lock_guard guard(lock_);
    auto found = runs_.find(runId);
    if (found == runs_.end()) return nullptr;
    Stopper stopper = std::move(found->second.stopper);
    found->second.stopper = nullptr;
    return stopper;
}

bool ChatRunStore::setModel(const std::string& runId, const std::string& model) {
    std::lock_guard guard(lock_);
    auto found = runs_.find(runId);
    if (found == runs_.end()) return false;
    found->second.model = model;
    return found->second.state == "running";
}

void ChatRunStore::setText(const std::string& runId, const std::string& text) {
    std::lock_guard guard(lock_);
    auto found = runs_.find(runId);
    if (found != runs_.end() && found->second.state == "running") found->second.text = text;
}

bool ChatRunStore::appendText(const std::string& runId, const std::string& piece, std::size_t limit) {
    std::lock_guard guard(lock_);
    auto found = runs_.find(runId);
    if (found == runs_.end() || found->second.state != "running") return false;
    if (found->second.text.size() + piece.size() <= limit) found->second.text += piece;
    return true;
}

void ChatRunStore::complete(const std::string& runId, const std::string& text, const std::optional<std::string>& model) {
    std::lock_guard guard(lock_);
    auto found = runs_.find(runId);
    if (found == runs_.end() || found->second.state != "running") return;
    found->second.text = text;
    if (model) found->second.model = *model;
    found->second.state = "completed";
}

void ChatRunStore::fail(const std::string& runId, const std::string& message) {
    if (Stopper stopper = detach(runId)) stopper();
    std::lock_guard guard(lock_);
    auto found = runs_.find(runId);
    if (found != runs_.end() && found->second.state == "running") {
        found->second.state = "failed";
        found->second.error = message;
    }
}

void ChatRunStore::workerFinished() {
    std::lock_guard guard(lock_);
    --workers_;
}

bool ChatRunStore::idle() {
    std::lock_guard guard(lock_);
    return workers_ == 0;
}

}  // namespace velmora
