#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/Accessibility.hpp"

namespace velmora {

// The elements under `root`, pre-order with children in their order, through
// an explicit stack: at most `maximumElements`, and elements deeper than
// `maximumExpandedDepth` are listed but not expanded, so one walk stays short
// on a large window.
std::vector<AccessibilityElementRef> accessibilityElements(const AccessibilityElementRef& root,
                                                           std::size_t maximumElements, int maximumExpandedDepth);

// The text with the characters removed that stand for something else than
// text: the object replacement and replacement characters, zero-width spaces
// and joiners, and the byte order mark (Chromium shows an element's children
// in its text as U+FFFC).
std::string withoutPlaceholders(const std::string& text);

// An element's text as the drivers compare it: the first of "AXValue",
// "AXTitle", "AXDescription" that holds more than white space and
// placeholders; for buttons and links the name comes first ("AXTitle",
// "AXDescription", then "AXValue"), since their content may be an icon's
// placeholder. Empty when none.
std::string accessibilityTextValue(AccessibilityElement& element);

// What a driver says when a click on a control's centre fails.
struct CentreClickFailures {
    // The control's position or size could not be read.
    const char* unverified;
    // Its frame is not finite or has no area.
    const char* invalid;
    // The click's events could not be made.
    const char* notClicked;
};

// Clicks the centre of the element's frame, while its window is the active
// one and the element is still there. Nothing when it was clicked, else the
// failure's text; never clicks an unverified or invalid frame.
std::optional<std::string> clickCentre(Accessibility& accessibility, AccessibilityElement& element,
                                       const CentreClickFailures& failures);

}  // namespace velmora
