#pragma once

// accessibility/: the libatspi helper process.
// How the folders fit together: docs/architecture.md.

#include <cstdint>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "platform/linux/AtspiProtocol.hpp"

typedef struct _AtspiAccessible AtspiAccessible;

namespace velmora {

// The accessibility helper's side of the protocol: answers requests with
// libatspi. libatspi is not thread-safe and, in a process that shows GTK
// windows, shares its bus connection with GTK's own bridge; this process
// shows none, and every call is made on the one thread that calls `serve`.
//
// Use is allowed when the session's accessibility bus answers and its
// org.a11y.Status IsEnabled property is true; that switch belongs to the
// member (the desktop's accessibility settings), the helper only reads it.
// Applications are found on the bus by process id; push buttons read as
// "AXButton", frames as "AXWindow"; the name is the title, the description
// the description, the text content the value; screen extents give position
// and size; the "click"/"press" action (else "activate") is "AXPress";
// clicks and keys are synthesised by the AT-SPI registry, and Return only for
// an element that has the focus in the active window. Menu bar entries read as
// "AXMenuBarItem" and the entries of their menus as "AXMenuItem"; single-line
// text fields as "AXTextField", multi-line ones as "AXTextArea". "AXURL" is a
// link's target, else a document's "DocURL". A value is settable when the
// element is editable and offers editable text.
//
// The screen counts as locked when the login manager's session says so
// (LockedHint) or a screen saver on the session bus is active; a question
// nobody answers counts as unlocked.
class AtspiAgent {
public:
    // Elements handed out and not yet released, at most; past that new ones
    // read as unreadable.
    static constexpr std::size_t kMaximumElements = 200000;

    AtspiAgent() = default;
    ~AtspiAgent();
    AtspiAgent(const AtspiAgent&) = delete;
    AtspiAgent& operator=(const AtspiAgent&) = delete;

    // The result of the request (null for "release").
    nlohmann::json serve(const AtspiRequest& request);

    std::size_t elementCount() const { return elements_.size(); }

private:
    // A number for the element, taking over its reference; null for none.
    nlohmann::json handOut(AtspiAccessible* accessible);
    AtspiAccessible* element(std::uint64_t id) const;
    nlohmann::json serveElement(const AtspiRequest& request, AtspiAccessible* accessible);

    std::unordered_map<std::uint64_t, AtspiAccessible*> elements_;
    std::uint64_t nextElement_ = 1;
};

}  // namespace velmora
