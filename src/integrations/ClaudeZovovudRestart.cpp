// The quit-and-reopen sequence of ClaudeZovovudRouter.

#include <chrono>
#include <future>
#include <memory>

#include "integrations/ClaudeZovovudRouter.hpp"
#include "platform/Constants.hpp"

namespace velmora {
namespace {

// How often the running instances are tested, and how long they get.
constexpr double kPollSeconds = 0.2;
constexpr auto kPoliteWait = std::chrono::seconds(8);
constexpr auto kPoliteWaitBeforeForce = std::chrono::seconds(4);
constexpr auto kForcedWait = std::chrono::seconds(8);
// An off-main caller waits for the whole sequence (at most 12 s of waits)
// with room for a busy main loop; a main loop that never gets to it must
// not hold the caller for ever.
constexpr auto kCallerWait = std::chrono::seconds(60);

// One restart in progress. Lives in the timers that carry it; runs only on
// the main queue.
class RestartRun : public std::enable_shared_from_this<RestartRun> {
public:
    RestartRun(Applications& applications, Clock& clock, Queue& mainQueue, bool force,
               std::function<void()> reopen, std::function<void()> done)
        : applications_(applications), clock_(clock), mainQueue_(mainQueue), force_(force),
          reopen_(std::move(reopen)), done_(std::move(done)) {}

    void begin() {
        instances_ = applications_.runningApplications(constants::kClaudeBundleIdentifier);
        for (const auto& instance : instances_) applications_.terminate(instance);
        deadline_ = clock_.monotonicNow() + (force_ ? kPoliteWaitBeforeForce : kPoliteWait);
        poll();
    }

private:
    bool anyRunning() {
        for (const auto& instance : instances_) {
            if (applications_.isRunning(instance)) return true;
        }
        return false;
    }

    void poll() {
        if (!anyRunning() || clock_.monotonicNow() >= deadline_) return waitEnded();
        auto self = shared_from_this();
        mainQueue_.asyncAfter(kPollSeconds, [self] { self->poll(); });
    }

    void waitEnded() {
        if (force_ && !forced_ && anyRunning()) {
            forced_ = true;
            for (const auto& instance : instances_) {
                if (applications_.isRunning(instance)) applications_.forceTerminate(instance);
            }
            deadline_ = clock_.monotonicNow() + kForcedWait;
            return poll();
        }
        if (reopen_) reopen_();
        if (done_) done_();
    }

    Applications& applications_;
    Clock& clock_;
    Queue& mainQueue_;
    bool force_;
    bool forced_ = false;
    std::function<void()> reopen_;
    std::function<void()> done_;
    std::vector<RunningApplication> instances_;
    std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

void ClaudeZovovudRouter::restart(Queue& mainQueue, bool force, bool reopen, std::function<void()> done) {
    // The sequence holds only what the platform owns and a copy of this
    // router (which keeps no state of its own), never the router itself: it
    // may run on after its caller's router is gone.
    std::function<void()> reopenApplication;
    if (reopen) {
        reopenApplication = [router = *this] {
            if (auto location = router.applicationURL()) router.facilities_.applications.openApplication(*location);
        };
    }
    auto start = [&applications = facilities_.applications, &clock = facilities_.clock, &mainQueue, force,
                  reopenApplication](std::function<void()> finished) {
        std::make_shared<RestartRun>(applications, clock, mainQueue, force, reopenApplication, std::move(finished))
            ->begin();
    };
    if (mainQueue.isCurrent()) return start(std::move(done));

    // The caller waits for the end of the sequence. A main loop that ends
    // first drops the sequence with its promise, which ends the wait too.
    auto finished = std::make_shared<std::promise<void>>();
    auto outcome = finished->get_future();
    mainQueue.async([start, finished, done = std::move(done)] {
        start([finished, done] {
            if (done) done();
            finished->set_value();
        });
    });
    outcome.wait_for(kCallerWait);
}

}  // namespace velmora
