#include "device/CodexIntelligenceControl.hpp"

#include <future>
#include <memory>
#include <mutex>

#include "chat/JsonLineProcess.hpp"
#include "chat/SubscriptionCodexClient.hpp"
#include "device/CodexRestart.hpp"
#include "platform/Error.hpp"
#include "platform/Text.hpp"

namespace velmora {

using nlohmann::json;

namespace {

constexpr const char* kDomain = "VelmoraBarCodexControl";
constexpr const char* kMiddleDot = "\xC2\xB7";
constexpr const char* kStatusPrefix = "codex default:";
// The wrapper prints a line or two; more than this is not kept.
constexpr std::size_t kOutputLimit = 1'000'000;
// Between the polite end of a timed-out wrapper's group and the kill.
constexpr auto kKillGrace = std::chrono::seconds(2);
// How soon a wait for the wrapper notices a stop.
constexpr auto kWaitStep = std::chrono::milliseconds(50);

const std::pair<const char*, const char*> kLabels[] = {
    {"low", "Low"}, {"medium", "Medium"}, {"high", "High"}, {"extra-high", "Extra High"}, {"pro", "Pro"}};

[[noreturn]] void fail(const std::string& message) { throw Error(kDomain, 1, graphemePrefix(message, 300)); }

std::string asciiLower(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool startsWithCaseInsensitive(const std::string& text, const std::string& lowerPrefix) {
    return text.size() >= lowerPrefix.size() && asciiLower(text.substr(0, lowerPrefix.size())) == lowerPrefix;
}

// A value's text form: strings as they are, other JSON values as written.
std::string textForm(const json& value) { return value.is_string() ? value.get<std::string>() : compactJSON(value); }

}  // namespace

std::string CodexIntelligenceControl::label(const std::string& intensity) {
    for (const auto& [key, text] : kLabels) {
        if (intensity == key) return text;
    }
    return "High";
}

std::string CodexIntelligenceControl::normaliseIntensity(const json* value) {
    if (!value || value->is_null()) return "high";
    std::string text = lowercased(trimmed(textForm(*value)));
    for (auto& c : text) {
        if (c == '_' || c == ' ' || c == '\t') c = '-';
    }
    if (text == "xhigh") text = "extra-high";
    for (const auto& [key, name] : kLabels) {
        if (text == key) return text;
    }
    fail("Choose Low, Medium, High, Extra High or Pro.");
}

std::string CodexIntelligenceControl::normaliseIntelligenceSource(const json* value) {
    if (!value || value->is_null()) return "native";
    std::string text = lowercased(trimmed(textForm(*value)));
    if (text == "claude-desktop" || text == "zovovud") return "claude-desktop";
    if (text == "velmora") return "velmora";
    return "native";
}

CodexIntelligenceControl::ParsedStatus CodexIntelligenceControl::parseStatus(const std::string& output) {
    std::string value;
    std::size_t start = 0;
    while (start <= output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        if (startsWithCaseInsensitive(line, kStatusPrefix)) {
            value = trimmed(line.substr(std::string(kStatusPrefix).size()));
            break;
        }
        start = end + 1;
    }
    ParsedStatus parsed;
    if (!startsWithCaseInsensitive(value, "velmora") || isWordCharacterAt(value, 7)) return parsed;
    std::string rest;
    if (auto dot = value.find(kMiddleDot); dot != std::string::npos) rest = value.substr(dot + 2);
    if (rest.empty()) rest = "high";
    parsed.enabled = true;
    try {
        json intensity = rest;
        parsed.intensity = normaliseIntensity(&intensity);
    } catch (const Error&) {
        parsed.intensity = "high";
    }
    parsed.label = "Velmora " + label(parsed.intensity);
    return parsed;
}

std::string CodexIntelligenceControl::wrapperPath() const {
    return platform_.environment.homeDirectory() + "/.local/bin/codex-velmora";
}

bool CodexIntelligenceControl::wrapperInstalled() const { return platform_.files.isExecutable(wrapperPath()); }

ShellResult CodexIntelligenceControl::runWrapper(const std::vector<std::string>& arguments, double timeoutSeconds) {
    auto home = platform_.environment.homeDirectory();
    ProcessSpec spec;
    spec.executable = wrapperPath();
    spec.arguments = arguments;
    spec.environment = velmoraCommandEnvironment(platform_.environment.all(), home);
    (*spec.environment)["VELMORA_CODEX_DISABLE_SELF_UPDATE"] = "1";
    // The wrapper runs Codex by name: one installed by npm or nvm is on its PATH too.
    if (auto codex = codexExecutableLocation(platform_)) addToolFolder(*spec.environment, *codex);
    spec.mergeStandardError = true;
    // Whatever the wrapper starts belongs to its group and ends with it.
    spec.newProcessGroup = true;
    struct Output {
        std::mutex mutex;
        std::string text;
    };
    auto output = std::make_shared<Output>();
    std::shared_ptr<ChildProcess> process;
    if (stop_.isStopped()) return {StopSignal::kStoppedText, 1};
    try {
        process = platform_.processes.launch(spec, {[output](const std::string& chunk, OutputStream) {
                                                        std::lock_guard guard(output->mutex);
                                                        if (output->text.size() < kOutputLimit) {
                                                            output->text.append(chunk, 0, kOutputLimit - output->text.size());
                                                        }
                                                    },
                                                    {}});
    } catch (const Error& error) {
        return {error.message, 1};
    }
    StopSignal::Registration ending = stop_.registerStopper([process] { process->terminateThenKill(kKillGrace); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(timeoutSeconds));
    std::optional<ExitStatus> status;
    while (!status && !stop_.isStopped() && std::chrono::steady_clock::now() < deadline) {
        status = process->waitForExit(kWaitStep);
    }
    // Stopped: the stopper has already ended the group.
    if (!status && stop_.isStopped()) return {StopSignal::kStoppedText, 1};
    if (!status) {
        process->terminateThenKill(kKillGrace);
        return {"Codex control timed out.", 1};
    }
    std::lock_guard guard(output->mutex);
    return {isValidUTF8(output->text) ? trimmed(output->text) : std::string(), status->terminationStatus()};
}

json CodexIntelligenceControl::status() {
    if (!wrapperInstalled()) {
        return json{{"supported", true},
                    {"installed", false},
                    {"enabled", false},
                    {"intensity", "high"},
                    {"label", "Velmora Zovovud required"},
                    {"reason", "Install Velmora Zovovud on this computer to control Codex from your phone."}};
    }
    ShellResult result = runWrapper({"status"}, 20);
    if (result.exitCode != 0) fail(result.output.empty() ? "Codex status could not be checked." : result.output);
    ParsedStatus parsed = parseStatus(result.output);
    return json{{"supported", true},
                {"installed", true},
                {"enabled", parsed.enabled},
                {"intensity", parsed.intensity},
                {"label", parsed.label}};
}

json CodexIntelligenceControl::switchIntelligence(const json& params) {
    if (!wrapperInstalled()) fail("Install Velmora Zovovud on this computer first.");
    const json* enabledValue = params.is_object() && params.contains("enabled") ? &params["enabled"] : nullptr;
    bool enable = enabledValue && enabledValue->is_boolean() && enabledValue->get<bool>();
    const json* intensityValue = params.is_object() && params.contains("intensity") ? &params["intensity"] : nullptr;
    std::string intensity = normaliseIntensity(intensityValue);

    auto matches = [&](const json& status) {
        return status["enabled"] == enable && (!enable || status["intensity"] == intensity);
    };
    json current = status();
    if (matches(current)) {
        current["restarted"] = false;
        return current;
    }
    ShellResult result = runWrapper(enable ? std::vector<std::string>{"on", intensity} : std::vector<std::string>{"off"}, 120);
    if (result.exitCode != 0) fail(result.output.empty() ? "Codex could not be switched." : result.output);
    bool restarted = restartCodexIfRunning();
    json after = status();
    if (!matches(after)) {
        fail(enable ? "Velmora intelligence did not attach to Codex. Try the switch again."
                    : "Codex did not restore its previous intelligence setting.");
    }
    after["restarted"] = restarted;
    return after;
}

bool CodexIntelligenceControl::restartCodexIfRunning() {
    Queue& main = platform_.dispatch.main();
    if (main.isCurrent() || stop_.isStopped()) return false;
    auto done = std::make_shared<std::promise<bool>>();
    auto outcome = done->get_future();
    auto restart = std::make_shared<CodexRestart>(platform_.applications, main, platform_.clock,
                                                  [done](bool reopened) { done->set_value(reopened); });
    main.async([restart] { restart->begin(); });
    // The restart takes at most about 12 seconds of main-loop time; a main
    // loop that never gets to it must not hold the worker for ever.
    // A stop ends the wait; the restart itself goes on on the main loop.
    if (!stop_.waitFor(outcome, std::chrono::seconds(60))) return false;
    return outcome.get();
}

}  // namespace velmora
