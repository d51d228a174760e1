#include "FakeWebView.hpp"

namespace velmora::testing {
namespace {

// The JSON between `prefix` and `suffix` of each script that has them.
std::vector<nlohmann::json> argumentsOf(const std::vector<std::string>& scripts, const std::string& prefix,
                                        const std::string& suffix) {
    std::vector<nlohmann::json> values;
    for (const auto& script : scripts) {
        if (script.rfind(prefix, 0) != 0 || script.size() < prefix.size() + suffix.size() ||
            script.compare(script.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        values.push_back(nlohmann::json::parse(script.substr(prefix.size(), script.size() - prefix.size() - suffix.size())));
    }
    return values;
}

}  // namespace

void FakeWebView::evaluateJavaScript(const std::string& script,
                                     std::function<void(std::optional<nlohmann::json>)> completion) {
    scripts.push_back(script);
    auto answer = answers_.find(script);
    if (completion) completion(answer == answers_.end() ? std::nullopt : answer->second);
}

void FakeWebView::finishNavigation(const std::string& url) {
    url_ = url;
    events_.didFinishNavigation();
}

std::vector<nlohmann::json> FakeWebView::replies() const {
    return argumentsOf(scripts, "window.__velmoraZovovudResolve(", ");");
}

std::vector<nlohmann::json> FakeWebView::statusEvents() const {
    return argumentsOf(scripts, "window.dispatchEvent(new CustomEvent('velmora:desktop-status',{detail:", "}));");
}

}  // namespace velmora::testing
