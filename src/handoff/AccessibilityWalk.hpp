#pragma once

#include <cstddef>
#include <vector>

#include "platform/Accessibility.hpp"

namespace velmora {

// The elements under `root`, pre-order with children in their order, through
// an explicit stack: at most `maximumElements`, and elements deeper than
// `maximumExpandedDepth` are listed but not expanded, so one walk stays short
// on a large window.
std::vector<AccessibilityElementRef> accessibilityElements(const AccessibilityElementRef& root,
                                                           std::size_t maximumElements, int maximumExpandedDepth);

}  // namespace velmora
