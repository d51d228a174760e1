#include "handoff/AccessibilityWalk.hpp"

#include <cmath>
#include <utility>

#include "platform/Text.hpp"

namespace velmora {

std::vector<AccessibilityElementRef> accessibilityElements(const AccessibilityElementRef& root,
                                                           std::size_t maximumElements, int maximumExpandedDepth) {
    std::vector<AccessibilityElementRef> result;
    if (!root) return result;
    std::vector<std::pair<AccessibilityElementRef, int>> stack{{root, 0}};
    while (!stack.empty()) {
        auto [element, depth] = std::move(stack.back());
        stack.pop_back();
        result.push_back(element);
        if (result.size() >= maximumElements) break;
        if (depth > maximumExpandedDepth) continue;
        auto children = element->children();
        if (!children) continue;
        // Pushed last to first, so the first child is visited next.
        for (auto child = children->rbegin(); child != children->rend(); ++child) {
            if (*child) stack.emplace_back(*child, depth + 1);
        }
    }
    return result;
}

std::string withoutPlaceholders(const std::string& text) {
    static constexpr const char* kPlaceholders[] = {
        "\xEF\xBF\xBC",  // U+FFFC object replacement
        "\xEF\xBF\xBD",  // U+FFFD replacement
        "\xE2\x80\x8B",  // U+200B zero-width space
        "\xE2\x80\x8C",  // U+200C zero-width non-joiner
        "\xE2\x80\x8D",  // U+200D zero-width joiner
        "\xE2\x81\xA0",  // U+2060 word joiner
        "\xEF\xBB\xBF",  // U+FEFF byte order mark
    };
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool placeholder = false;
        for (const char* candidate : kPlaceholders) {
            if (text.compare(i, 3, candidate) == 0) {
                placeholder = true;
                break;
            }
        }
        if (placeholder) {
            i += 3;
        } else {
            result += text[i++];
        }
    }
    return result;
}

std::string accessibilityTextValue(AccessibilityElement& element) {
    std::string role = element.role();
    bool named = role == "AXButton" || role == "AXLink";
    static constexpr AccessibilityText kContentFirst[] = {AccessibilityText::value, AccessibilityText::title,
                                                          AccessibilityText::description};
    static constexpr AccessibilityText kNameFirst[] = {AccessibilityText::title, AccessibilityText::description,
                                                       AccessibilityText::value};
    for (auto attribute : named ? kNameFirst : kContentFirst) {
        auto text = element.text(attribute);
        if (text && !trimmed(withoutPlaceholders(*text)).empty()) return *text;
    }
    return {};
}

std::optional<std::string> clickCentre(Accessibility& accessibility, AccessibilityElement& element,
                                       const CentreClickFailures& failures) {
    auto position = element.position();
    auto size = element.size();
    if (!position || !size) return failures.unverified;
    bool usable = std::isfinite(position->x) && std::isfinite(position->y) && std::isfinite(size->width) &&
                  std::isfinite(size->height) && size->width > 0 && size->height > 0;
    if (!usable) return failures.invalid;
    AccessibilityPoint centre{position->x + size->width * 0.5, position->y + size->height * 0.5};
    if (!accessibility.leftClick(element, centre)) return failures.notClicked;
    return std::nullopt;
}

}  // namespace velmora
