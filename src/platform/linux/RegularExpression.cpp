#include "platform/RegularExpression.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "platform/Error.hpp"
#include "platform/Text.hpp"

namespace velmora {

struct RegularExpression::Compiled {
    pcre2_code* code = nullptr;
    ~Compiled() { pcre2_code_free(code); }
};

namespace {

struct MatchData {
    explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
    ~MatchData() { pcre2_match_data_free(data); }
    pcre2_match_data* data;
};

}  // namespace

RegularExpression::RegularExpression(const std::string& pattern, Options options)
    : compiled_(std::make_unique<Compiled>()) {
    uint32_t flags = PCRE2_UTF | PCRE2_UCP;
    if (options == Options::caseInsensitive) flags |= PCRE2_CASELESS;
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    compiled_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &errorCode,
                                    &errorOffset, nullptr);
    if (!compiled_->code) throw Error("VelmoraRegularExpression", errorCode, "The pattern " + pattern + " is invalid.");
}

RegularExpression::~RegularExpression() = default;

bool RegularExpression::matches(const std::string& text) const {
    if (!isValidUTF8(text)) return false;
    MatchData match(compiled_->code);
    if (!match.data) return false;
    int result = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                             match.data, nullptr);
    return result >= 0;
}

std::string RegularExpression::replacingMatches(const std::string& text, const std::string& replacement) const {
    if (!isValidUTF8(text)) return text;
    MatchData match(compiled_->code);
    if (!match.data) return text;
    std::string result;
    std::size_t offset = 0;
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    while (offset <= text.size()) {
        int found = pcre2_match(compiled_->code, subject, text.size(), offset, 0, match.data, nullptr);
        if (found < 0) break;
        const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(match.data);
        std::size_t start = vector[0], end = vector[1];
        result.append(text, offset, start - offset);
        result += replacement;
        if (end > start) {
            offset = end;
            continue;
        }
        // An empty match: keep the next character and search on after it.
        if (start >= text.size()) {
            offset = text.size() + 1;
            break;
        }
        std::size_t next = start + 1;
        while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
        result.append(text, start, next - start);
        offset = next;
    }
    if (offset < text.size()) result.append(text, offset, std::string::npos);
    return result;
}

std::optional<std::vector<std::string>> RegularExpression::firstMatch(const std::string& text) const {
    if (!isValidUTF8(text)) return std::nullopt;
    MatchData match(compiled_->code);
    if (!match.data) return std::nullopt;
    int found = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                            match.data, nullptr);
    if (found < 0) return std::nullopt;
    uint32_t groups = 0;
    pcre2_pattern_info(compiled_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
    const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(match.data);
    std::vector<std::string> texts;
    for (uint32_t group = 0; group <= groups; ++group) {
        PCRE2_SIZE start = vector[2 * group], end = vector[2 * group + 1];
        bool tookPart = group < static_cast<uint32_t>(found) && start != PCRE2_UNSET && end >= start;
        texts.push_back(tookPart ? text.substr(start, end - start) : std::string());
    }
    return texts;
}

}  // namespace velmora
