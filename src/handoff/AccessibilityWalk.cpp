#include "handoff/AccessibilityWalk.hpp"

#include <cmath>
#include <utility>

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

std::optional<std::string> clickCentre(Accessibility& accessibility, AccessibilityElement& element,
                                       const CentreClickFailures& failures) {
    auto position = element.position();
    auto size = element.size();
    if (!position || !size) return failures.unverified;
    bool usable = std::isfinite(position->x) && std::isfinite(position->y) && std::isfinite(size->width) &&
                  std::isfinite(size->height) && size->width > 0 && size->height > 0;
    if (!usable) return failures.invalid;
    AccessibilityPoint centre{position->x + size->width * 0.5, position->y + size->height * 0.5};
    if (!accessibility.leftClick(centre)) return failures.notClicked;
    return std::nullopt;
}

}  // namespace velmora
