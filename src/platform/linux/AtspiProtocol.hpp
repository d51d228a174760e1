#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Accessibility.hpp"

namespace velmora {

// The line protocol between the program and its accessibility helper
// (velmora-zovovud-accessibility, a child process without GTK that owns the
// libatspi connection): one compact JSON object per line in each direction.
//   request  {"id": N, "op": NAME, ...its arguments}
//   reply    {"id": N, "result": VALUE}
// Every request but "release" gets exactly one reply, in order. Elements are
// numbers the helper hands out; "release" gives them back. Each side treats
// what it reads as untrusted: lines, texts and lists are bounded, and a line
// that does not parse is dropped (the helper answers null to a request it
// refuses whose id it can read).
enum class AtspiOperation {
    trusted,             // -> bool
    hasApplication,      // pid -> bool
    focusedWindow,       // pid -> element or null
    applicationElement,  // pid -> element or null
    role,                // element -> text ("" when none)
    text,                // element, attribute -> text or null
    extents,             // element -> {"x","y","width","height"} or null
    children,            // element -> [element…] or null
    press,               // element -> bool
    isValueSettable,     // element -> bool
    setValue,            // element, value -> bool
    focus,               // element -> bool
    hasKeyboardFocus,    // element -> bool (focused, in the active window)
    mouse,               // element, x, y, value "press"|"release" (left
                         // button) -> bool: pressed only while the element's
                         // window is active and (x, y) is its frame's centre
    key,                 // element -> bool: Return down and up, only while
                         // the element has the keyboard focus
    screenIsLocked,      // -> bool
    isActive,            // pid -> bool
    activate,            // pid, value (the app's D-Bus name, or "") -> bool
    release,             // elements; no reply
};

struct AtspiRequest {
    std::uint64_t id = 0;
    AtspiOperation operation = AtspiOperation::trusted;
    std::uint64_t element = 0;
    std::int64_t pid = 0;
    AccessibilityText attribute = AccessibilityText::value;
    std::string value;
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::vector<std::uint64_t> elements;

    bool operator==(const AtspiRequest&) const = default;
};

struct AtspiExtents {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// Longest request line the helper reads (a prompt written into a field is the
// long one), and longest reply line the program reads.
constexpr std::size_t kAtspiMaximumRequestLine = 8 * 1024 * 1024;
constexpr std::size_t kAtspiMaximumReplyLine = 4 * 1024 * 1024;
// Bytes of one text the helper sends; longer texts are cut at a character boundary.
constexpr std::size_t kAtspiMaximumText = 1024 * 1024;
// Children listed for one element, and elements one "release" names.
constexpr std::size_t kAtspiMaximumChildren = 20000;
constexpr std::size_t kAtspiMaximumReleased = 20000;
// Coordinates beyond any screen.
constexpr std::int64_t kAtspiMaximumCoordinate = 1000000;

// Whether the text is a well-formed well-known D-Bus name (as a D-Bus
// activatable application's desktop file ID is).
bool isApplicationBusName(const std::string& name);

// Ends with a line feed.
std::string atspiRequestLine(const AtspiRequest& request);
// Nullopt for anything but a well-formed request within the limits.
std::optional<AtspiRequest> parseAtspiRequest(std::string_view line);
// The id of a line that is a JSON object with an id, whatever else it holds.
std::optional<std::uint64_t> atspiRequestId(std::string_view line);

// Ends with a line feed. Strings that are not UTF-8 are repaired.
std::string atspiReplyLine(std::uint64_t id, const nlohmann::json& result);
struct AtspiReply {
    std::uint64_t id = 0;
    nlohmann::json result;
};
std::optional<AtspiReply> parseAtspiReply(std::string_view line);

// A reply's result read as what its request returns; anything else reads as
// unreadable (false, nullopt).
bool atspiResultBool(const nlohmann::json& result);
std::optional<std::string> atspiResultText(const nlohmann::json& result);
std::optional<std::uint64_t> atspiResultElement(const nlohmann::json& result);
std::optional<std::vector<std::uint64_t>> atspiResultElements(const nlohmann::json& result);
std::optional<AtspiExtents> atspiResultRect(const nlohmann::json& result);

// `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cutUtf8(std::string text, std::size_t limit);

// Splits a byte stream into lines ended by a line feed, holding at most
// `limit` bytes of a partial line: a longer line is dropped whole.
class AtspiLineBuffer {
public:
    explicit AtspiLineBuffer(std::size_t limit) : limit_(limit) {}
    void append(std::string_view chunk, const std::function<void(std::string_view line)>& onLine);
    std::size_t buffered() const { return buffer_.size(); }

private:
    std::size_t limit_;
    std::string buffer_;
    bool skipping_ = false;
};

}  // namespace velmora
