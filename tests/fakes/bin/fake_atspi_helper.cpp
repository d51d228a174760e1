// Stands in for the accessibility helper (velmora-zovovud-accessibility): it
// speaks the helper's line protocol over a made-up tree. The window of
// process 1 hangs it for good, as an application that never answers would
// hang a real helper in the middle of a call; other processes' windows are
// elements numbered pid × 10, each with two children (n + 1, n + 2), all push
// buttons titled "Send" at (10, 20), 30 × 40, whose description is the
// helper's own process id. Before each text it writes a line that is not
// JSON and an answer to a request nobody made.
#include <unistd.h>

#include <iostream>
#include <string>

#include "platform/linux/AtspiProtocol.hpp"

using namespace velmora;

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        auto request = parseAtspiRequest(line);
        if (!request) continue;
        nlohmann::json result = nullptr;
        switch (request->operation) {
            case AtspiOperation::trusted: result = true; break;
            case AtspiOperation::focusedWindow:
                if (request->pid == 1) {
                    for (;;) ::pause();
                }
                result = request->pid * 10;
                break;
            case AtspiOperation::role: result = "AXButton"; break;
            case AtspiOperation::text:
                std::cout << "not json\n" << atspiReplyLine(999999, "stray");
                if (request->attribute == AccessibilityText::title) result = "Send";
                if (request->attribute == AccessibilityText::description) result = std::to_string(::getpid());
                break;
            case AtspiOperation::extents: result = {{"x", 10}, {"y", 20}, {"width", 30}, {"height", 40}}; break;
            case AtspiOperation::children: result = {request->element + 1, request->element + 2}; break;
            case AtspiOperation::release: continue;
            default: result = false; break;
        }
        std::cout << atspiReplyLine(request->id, result) << std::flush;
    }
    return 0;
}
