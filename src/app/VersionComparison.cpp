#include "app/VersionComparison.hpp"

#include <vector>

namespace velmora {
namespace {

std::optional<std::vector<long>> components(const std::string& version) {
    std::vector<long> result;
    std::size_t start = 0;
    while (true) {
        auto dot = version.find('.', start);
        std::string part = version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        result.push_back(std::stol(part));
        if (result.size() > 8) return std::nullopt;
        if (dot == std::string::npos) return result;
        start = dot + 1;
    }
}

}  // namespace

std::optional<int> compareDottedVersions(const std::string& a, const std::string& b) {
    auto left = components(a), right = components(b);
    if (!left || !right) return std::nullopt;
    for (std::size_t i = 0; i < std::max(left->size(), right->size()); ++i) {
        long x = i < left->size() ? (*left)[i] : 0, y = i < right->size() ? (*right)[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

std::string firstVersionWord(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool wordStart = i == 0 || text[i - 1] == ' ';
        if (!wordStart || text[i] < '0' || text[i] > '9') continue;
        std::size_t end = text.find_first_not_of("0123456789.", i);
        return text.substr(i, end == std::string::npos ? std::string::npos : end - i);
    }
    return {};
}

}  // namespace velmora
