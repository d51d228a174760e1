#include "remote/VelmoraProviderConfig.hpp"

#include <optional>
#include <vector>

namespace velmora {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool isBlank(const std::string& line) {
    for (char c : line) {
        if (!isSpace(c)) return false;
    }
    return true;
}

// `line` is `key` followed by optional white space and an optional comment.
bool isKeyLine(const std::string& line, const std::string& key) {
    if (line.compare(0, key.size(), key) != 0) return false;
    std::size_t i = key.size();
    while (i < line.size() && isSpace(line[i])) ++i;
    return i == line.size() || line[i] == '#';
}

// A non-blank line that starts in the first column: the next top-level key.
bool isTopLevel(const std::string& line) { return !isBlank(line) && !isSpace(line[0]); }

std::vector<std::string> providerBlock(const std::string& serviceBaseURL) {
    return {"  velmora:", "    api: \"" + serviceBaseURL + "/api/cli/v1/pallas\"",
            "    key_env: \"VELMORA_PALLAS_API_KEY\"", "    transport: chat_completions"};
}

// Lines without their endings. Besides "\r\n", any carriage returns that end
// a line are taken as part of its ending: kept, a lone one would come back
// before a line feed and read as a different line break on the next edit.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        auto end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

bool isBlankOfSpacesAndTabs(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }

enum class ProvidersValue { block, emptyInline, otherInline };

struct ProvidersKey {
    std::size_t line;
    ProvidersValue value;
    std::string comment;  // from "#" on, or empty
};

// The first top-level "providers" key, and what follows its colon on the same
// line. In YAML a key's colon is followed by white space or the line's end.
std::optional<ProvidersKey> findProvidersKey(const std::vector<std::string>& lines) {
    const std::string key = "providers:";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        if (line.compare(0, key.size(), key) != 0) continue;
        std::size_t at = key.size();
        if (at < line.size() && !isSpace(line[at]) && line[at] != '#') continue;
        while (at < line.size() && isSpace(line[at])) ++at;
        if (at == line.size() || line[at] == '#') return ProvidersKey{i, ProvidersValue::block, line.substr(at)};
        if (line[at] == '[' || line[at] == '{') {
            char close = line[at] == '[' ? ']' : '}';
            std::size_t inner = at + 1;
            while (inner < line.size() && isSpace(line[inner])) ++inner;
            if (inner < line.size() && line[inner] == close) {
                std::size_t rest = inner + 1;
                while (rest < line.size() && isSpace(line[rest])) ++rest;
                if (rest == line.size() || (line[rest] == '#' && rest > inner + 1)) {
                    return ProvidersKey{i, ProvidersValue::emptyInline, line.substr(rest)};
                }
            }
        }
        return ProvidersKey{i, ProvidersValue::otherInline, {}};
    }
    return std::nullopt;
}

}  // namespace

bool canUpsertVelmoraProvider(const std::string& text) {
    auto key = findProvidersKey(splitLines(text));
    return !key || key->value != ProvidersValue::otherInline;
}

std::string upsertVelmoraProvider(const std::string& text, const std::string& serviceBaseURL) {
    auto lines = splitLines(text);
    auto block = providerBlock(serviceBaseURL);

    auto key = findProvidersKey(lines);
    if (key && key->value == ProvidersValue::otherInline) return text;
    if (key && key->value == ProvidersValue::emptyInline) {
        lines[key->line] = key->comment.empty() ? "providers:" : "providers: " + key->comment;
    }
    std::size_t providers = key ? key->line : lines.size();

    if (providers == lines.size()) {
        while (!lines.empty() && isBlankOfSpacesAndTabs(lines.back())) lines.pop_back();
        if (!lines.empty()) lines.emplace_back();
        lines.emplace_back("providers:");
        lines.insert(lines.end(), block.begin(), block.end());
    } else {
        std::size_t sectionEnd = providers + 1;
        while (sectionEnd < lines.size() && !isTopLevel(lines[sectionEnd])) ++sectionEnd;
        std::size_t entry = providers + 1;
        while (entry < sectionEnd && !isKeyLine(lines[entry], "  velmora:")) ++entry;
        if (entry == sectionEnd) {
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd), block.begin(), block.end());
        } else {
            std::size_t entryEnd = entry + 1;
            while (entryEnd < sectionEnd && (isBlank(lines[entryEnd]) || lines[entryEnd].rfind("   ", 0) == 0)) {
                ++entryEnd;
            }
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(entry),
                        lines.begin() + static_cast<std::ptrdiff_t>(entryEnd));
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(entry), block.begin(), block.end());
        }
    }

    std::string result;
    for (const auto& line : lines) {
        result += line;
        result += '\n';
    }
    return result;
}

}  // namespace velmora
