#include "platform/Json.hpp"

namespace velmora {

bool jsonTextNestedDeeperThan(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

std::optional<nlohmann::json> parseUntrustedJson(std::string_view text) {
    // The scan runs first so that a too-deep document is never built at all.
    if (jsonTextNestedDeeperThan(text)) return std::nullopt;
    auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

nlohmann::json untrustedJson(std::string_view text) {
    auto value = parseUntrustedJson(text);
    return value ? std::move(*value) : nlohmann::json(nlohmann::json::value_t::discarded);
}

std::optional<nlohmann::json> parseUntrustedJsonObject(std::string_view text) {
    auto value = parseUntrustedJson(text);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

}  // namespace velmora
