#include "handoff/AccessibilityWalk.hpp"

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

}  // namespace velmora
