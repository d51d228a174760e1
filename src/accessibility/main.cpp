// velmora-zovovud-accessibility: the program's accessibility client, in a
// process of its own so that another application that is slow or hung holds
// up only this process, never the program's GTK thread. It speaks the line
// protocol of platform/linux/AtspiProtocol.hpp on its standard input and
// output, and ends as soon as its input closes (the program quit or died),
// even in the middle of a call.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "accessibility/AtspiAgent.hpp"
#include "platform/linux/AtspiProtocol.hpp"

namespace {

using velmora::AtspiRequest;

// Requests read and not yet served, at most; the reader waits for room. The
// program waits for each answer, so only a few are ever queued.
constexpr std::size_t kMaximumQueued = 256;

struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> lines;
};

void writeAll(const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t written = ::write(STDOUT_FILENO, data, left);
        if (written < 0 && errno == EINTR) continue;
        // Nobody reads the answers any more.
        if (written <= 0) ::_exit(0);
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

// Reads standard input into the inbox; ends the process when it closes.
void readRequests(Inbox& inbox) {
    velmora::AtspiLineBuffer buffer(velmora::kAtspiMaximumRequestLine);
    char chunk[64 * 1024];
    for (;;) {
        ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) ::_exit(0);
        buffer.append(std::string_view(chunk, static_cast<std::size_t>(count)), [&](std::string_view line) {
            std::unique_lock lock(inbox.mutex);
            inbox.changed.wait(lock, [&] { return inbox.lines.size() < kMaximumQueued; });
            inbox.lines.emplace_back(line);
            inbox.changed.notify_all();
        });
    }
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    Inbox inbox;
    std::thread(readRequests, std::ref(inbox)).detach();
    velmora::AtspiAgent agent;
    for (;;) {
        std::string line;
        {
            std::unique_lock lock(inbox.mutex);
            inbox.changed.wait(lock, [&] { return !inbox.lines.empty(); });
            line = std::move(inbox.lines.front());
            inbox.lines.pop_front();
            inbox.changed.notify_all();
        }
        auto request = velmora::parseAtspiRequest(line);
        if (!request) {
            // Refused, but answered when it can be, so nobody waits for it.
            if (auto id = velmora::atspiRequestId(line)) writeAll(velmora::atspiReplyLine(*id, nullptr));
            continue;
        }
        nlohmann::json result;
        try {
            result = agent.serve(*request);
        } catch (...) {
            result = nullptr;
        }
        if (request->operation != velmora::AtspiOperation::release) {
            writeAll(velmora::atspiReplyLine(request->id, result));
        }
    }
}
