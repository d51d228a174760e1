#include "app/IntegrationStatus.hpp"

namespace velmora {

nlohmann::json codexStatusValue(const VelmoraState& state, bool wrapperInstalled) {
    auto value = [](bool installed, bool enabled, bool busy, const char* name, const std::string& detail) {
        return nlohmann::json{{"installed", installed}, {"enabled", enabled}, {"busy", busy}, {"state", name}, {"detail", detail}};
    };
    using K = VelmoraState::Kind;
    switch (state.kind) {
        case K::working: return value(true, false, true, "working", state.text);
        case K::error: return value(wrapperInstalled, false, false, "error", state.text);
        case K::checking: return value(wrapperInstalled, false, true, "checking", "Checking Codex…");
        case K::notInstalled: return value(false, false, false, "not-installed", "Set up Codex to use Velmora.");
        case K::installing: return value(false, false, true, "installing", "Setting up Codex…");
        case K::on: return value(true, true, false, "on", "Velmora is the intelligence layer.");
        case K::off: return value(true, false, false, "off", "Using your OpenAI or ChatGPT login.");
    }
    return value(false, false, false, "checking", "Checking Codex…");
}

nlohmann::json claudeStatusValue(const ClaudeZovovudState& state, bool applicationFound) {
    auto value = [](bool installed, bool enabled, bool busy, bool managed, const char* name, const std::string& detail) {
        return nlohmann::json{{"installed", installed}, {"enabled", enabled}, {"busy", busy},
                              {"managed", managed},     {"state", name},      {"detail", detail}};
    };
    using K = ClaudeZovovudState::Kind;
    switch (state.kind) {
        case K::working: return value(true, false, true, false, "working", state.text);
        case K::error: return value(applicationFound, false, false, false, "error", state.text);
        case K::checking: return value(applicationFound, false, true, false, "checking", "Checking Claude Zovovud…");
        case K::notInstalled:
            return value(false, false, false, false, "not-installed", "Install Claude Zovovud to use Velmora.");
        case K::on: return value(true, true, false, false, "on", "Velmora is the intelligence layer.");
        case K::off: return value(true, false, false, false, "off", "Using your Claude account.");
        case K::managed: return value(true, false, false, true, "managed", "Managed by your organisation.");
    }
    return value(false, false, false, false, "checking", "Checking Claude Zovovud…");
}

}  // namespace velmora
