#include "chat/ChatEngine.hpp"

#include "platform/Error.hpp"

namespace velmora {

using nlohmann::json;

ChatEngine::ChatEngine(Platform& platform, ExecutableLookup executable, ChatRunRules rules,
                       std::string couldNotRespond)
    : domain_(rules.domain),
      couldNotRespond_(std::move(couldNotRespond)),
      platform_(platform),
      executable_(std::move(executable)),
      runs_(std::move(rules)) {}

json ChatEngine::perform(const std::string& method, const json& params) {
    if (method == "status") return status();
    auto performed = runs_.perform(method, params.is_object() ? params : json::object(), platform_.clock.monotonicNow());
    if (performed.stopper) performed.stopper();
    if (performed.cancelledRunning) cancelledRunning();
    if (performed.created) {
        std::weak_ptr<ChatEngine> weak = weak_from_this();
        platform_.dispatch.global().async([weak, identifier = *performed.created] {
            if (auto engine = weak.lock()) {
                engine->work(identifier);
                engine->runs_.workerFinished();
            }
        });
    }
    return std::move(performed.answer);
}

void ChatEngine::stop() {
    // Each returns at once; the processes end and their folders go in the background.
    for (auto& stopper : runs_.close()) stopper();
}

bool ChatEngine::idle() { return runs_.idle(); }

void ChatEngine::work(const std::string& runId) {
    try {
        runWorker(runId);
    } catch (const Error& error) {
        runs_.fail(runId, error.domain == domain_ ? error.message : couldNotRespond_);
    } catch (...) {
        runs_.fail(runId, couldNotRespond_);
    }
}

ChatEngine::StatusProcess::StatusProcess(ChatRunStore& runs, ChatRunStore::Stopper stopper)
    : runs_(runs), stopper_(stopper), token_(runs.registerStopper(std::move(stopper))) {}

ChatEngine::StatusProcess::~StatusProcess() {
    runs_.unregisterStopper(token_);
    stopper_();
}

std::string temporaryFolder(const Environment& environment) {
    std::string folder = environment.get("TMPDIR").value_or("");
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder.empty() ? "/tmp" : folder;
}

}  // namespace velmora
