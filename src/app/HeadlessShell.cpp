#include "app/HeadlessShell.hpp"

#include "app/IntegrationStatus.hpp"
#include "app/OnboardingURL.hpp"

namespace velmora {

void HeadlessShell::render(const ShellModel& model) {
    auto line = [](const nlohmann::json& value) {
        return value["state"].get<std::string>() + ": " + value["detail"].get<std::string>();
    };
    std::lock_guard lock(mutex_);
    printIfChanged("codex", line(codexStatusValue(model.codex, false)), lastCodex_);
    printIfChanged("claude", line(claudeStatusValue(model.claude, false)), lastClaude_);
}

void HeadlessShell::showWindow() {
    std::lock_guard lock(mutex_);
    out_ << "window: none (headless)" << std::endl;
}

void HeadlessShell::openChatGPTOnboarding(const std::string& url) {
    std::lock_guard lock(mutex_);
    openedURLs_.push_back(url);
    // A sign-in link carries its one-time code in the query, and standard
    // output may well be kept in a journal: the code is never printed.
    out_ << "opened: " << url.substr(0, url.find_first_of("?#")) << std::endl;
}

std::optional<std::string> HeadlessShell::onboardingURL(const std::string& url) {
    return velmora::onboardingURL(url, serviceBaseURL_);
}

std::vector<std::string> HeadlessShell::openedURLs() const {
    std::lock_guard lock(mutex_);
    return openedURLs_;
}

void HeadlessShell::printRemote(const nlohmann::json& value) {
    std::lock_guard lock(mutex_);
    printIfChanged("remote", value["state"].get<std::string>() + ": " + value["detail"].get<std::string>(), lastRemote_);
}

void HeadlessShell::printIfChanged(const char* integration, const std::string& line, std::string& last) {
    if (line == last) return;
    last = line;
    out_ << integration << ": " << line << std::endl;
}

}  // namespace velmora
