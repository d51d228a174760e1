#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/WebView.hpp"

namespace velmora::testing {

// A web view that records what the window asks of it and lets the test play
// the page: finish a navigation at a URL, post a script message, answer scripts.
// Main thread (the test thread) only.
class FakeWebView final : public WebView {
public:
    struct Load {
        std::string url;
        bool ignoreCache = false;
        std::chrono::seconds timeout{0};
        bool operator==(const Load&) const = default;
    };

    FakeWebView(WebViewEvents& events, WebViewSettings settings) : events_(events), settings_(std::move(settings)) {}
    ~FakeWebView() override {
        if (onDestroy) onDestroy();
    }

    void load(const std::string& url, bool ignoreCache, std::chrono::seconds timeout) override {
        loads.push_back({url, ignoreCache, timeout});
    }
    void loadHTML(const std::string& html, const std::string& baseURL) override {
        htmlPages.push_back(html);
        url_ = baseURL;
    }
    void evaluateJavaScript(const std::string& script,
                            std::function<void(std::optional<nlohmann::json>)> completion) override;
    std::string url() const override { return url_; }
    void setHidden(bool hidden) override { hidden_ = hidden; }
    void show() override { ++shown; }
    void confirm(const std::string& message, std::function<void(bool)> answer) override {
        confirmations.push_back(message);
        pendingConfirm = std::move(answer);
    }

    // The page: the view now shows `url` (without a navigation).
    void setURL(std::string url) { url_ = std::move(url); }
    // The page finished loading `url`.
    void finishNavigation(const std::string& url);
    // The page could not be loaded.
    void failNavigation() { events_.didFailNavigation(); }
    // The script `script` evaluates to `value` (nothing: the script fails).
    void answerScript(const std::string& script, std::optional<nlohmann::json> value) { answers_[script] = value; }

    // The bridge's replies so far, as the objects handed to __velmoraZovovudResolve.
    std::vector<nlohmann::json> replies() const;
    // The details of the "velmora:desktop-status" events dispatched so far.
    std::vector<nlohmann::json> statusEvents() const;

    bool hidden() const { return hidden_; }
    const WebViewSettings& settings() const { return settings_; }
    WebViewEvents& events() { return events_; }

    std::vector<Load> loads;
    std::vector<std::string> htmlPages;
    std::vector<std::string> scripts;
    std::vector<std::string> confirmations;
    std::function<void(bool)> pendingConfirm;
    int shown = 0;
    std::function<void()> onDestroy;

private:
    WebViewEvents& events_;
    WebViewSettings settings_;
    std::string url_;
    bool hidden_ = false;
    std::map<std::string, std::optional<nlohmann::json>> answers_;
};

}  // namespace velmora::testing
