#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// A compiled regular expression in UTF mode with Unicode properties (so "\s"
// and "\d" take in every Unicode space and digit). Text that is not valid
// UTF-8 never matches.
class RegularExpression {
public:
    enum class Options { none, caseInsensitive };

    // Throws Error for a pattern that does not compile.
    explicit RegularExpression(const std::string& pattern, Options options = Options::none);
    ~RegularExpression();
    RegularExpression(const RegularExpression&) = delete;
    RegularExpression& operator=(const RegularExpression&) = delete;

    bool matches(const std::string& text) const;
    // Every non-overlapping match replaced by the literal replacement.
    std::string replacingMatches(const std::string& text, const std::string& replacement) const;

    // The first match's groups: element 0 the whole match, then each capture
    // group in order (empty for a group that took no part). Nullopt when
    // nothing matches.
    std::optional<std::vector<std::string>> firstMatch(const std::string& text) const;

private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

}  // namespace velmora
