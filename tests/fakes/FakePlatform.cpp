#include "fakes/FakePlatform.hpp"

#include <algorithm>
#include <chrono>

#include "platform/Error.hpp"

namespace velmora::testing {

std::optional<std::string> FakeEnvironment::get(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = variables_.find(name);
    if (it == variables_.end()) return std::nullopt;
    return it->second;
}

EnvironmentMap FakeEnvironment::all() const {
    std::lock_guard lock(mutex_);
    return variables_;
}

std::string FakeEnvironment::homeDirectory() const {
    auto home = get("HOME");
    return home && !home->empty() ? *home : "/nonexistent-home";
}

void FakeEnvironment::set(const std::string& name, const std::string& value) {
    std::lock_guard lock(mutex_);
    variables_[name] = value;
}

void FakeEnvironment::unset(const std::string& name) {
    std::lock_guard lock(mutex_);
    variables_.erase(name);
}

std::chrono::system_clock::time_point FakeClock::now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

std::chrono::steady_clock::time_point FakeClock::monotonicNow() const {
    std::lock_guard lock(mutex_);
    return steady_;
}

void FakeClock::sleepFor(std::chrono::duration<double> duration) const {
    // Sleeping is the one way simulated time passes on its own.
    if (duration.count() > 0) {
        const_cast<FakeClock*>(this)->advance(duration);
    }
}

void FakeClock::advance(std::chrono::duration<double> by) {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
}

void FakeClock::setNow(std::chrono::system_clock::time_point time) {
    std::lock_guard lock(mutex_);
    wall_ = time;
}

void ManualTime::attach(FakeClock& clock) {
    std::lock_guard lock(mutex_);
    clock_ = &clock;
}

double ManualTime::now() const {
    std::lock_guard lock(mutex_);
    if (!clock_) return elapsed_;
    return std::chrono::duration<double>(clock_->monotonicNow().time_since_epoch()).count();
}

void ManualTime::advanceTo(double seconds) {
    std::lock_guard lock(mutex_);
    if (!clock_) {
        elapsed_ = std::max(elapsed_, seconds);
        return;
    }
    double behind = seconds - std::chrono::duration<double>(clock_->monotonicNow().time_since_epoch()).count();
    if (behind > 0) clock_->advance(std::chrono::duration<double>(behind));
}

void ManualQueue::async(Task task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
}

void ManualQueue::sync(Task task) {
    bool wasRunning = running_;
    running_ = true;
    task();
    running_ = wasRunning;
}

std::shared_ptr<WorkItem> ManualQueue::asyncAfter(double seconds, Task task) {
    auto item = std::make_shared<WorkItem>();
    double due = time_->now() + std::max(seconds, 0.0);
    std::lock_guard lock(mutex_);
    delayed_.push_back({seconds, due, item, std::move(task)});
    return item;
}

int ManualQueue::runAll() {
    int count = 0;
    for (;;) {
        Task task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) return count;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        bool wasRunning = running_;
        running_ = true;
        task();
        running_ = wasRunning;
        ++count;
    }
}

std::vector<double> ManualQueue::pendingDelays() const {
    std::lock_guard lock(mutex_);
    std::vector<double> delays;
    for (const auto& d : delayed_) {
        if (!d.item->isCancelled()) delays.push_back(d.seconds);
    }
    return delays;
}

bool ManualQueue::fireNextDelayed() {
    Delayed next;
    {
        std::lock_guard lock(mutex_);
        delayed_.erase(std::remove_if(delayed_.begin(), delayed_.end(), [](const Delayed& d) { return d.item->isCancelled(); }),
                       delayed_.end());
        if (delayed_.empty()) return false;
        // The first of equals: work due together fires in the order it was scheduled.
        auto earliest = std::min_element(delayed_.begin(), delayed_.end(),
                                         [](const Delayed& a, const Delayed& b) { return a.due < b.due; });
        next = std::move(*earliest);
        delayed_.erase(earliest);
    }
    time_->advanceTo(next.due);
    async(std::move(next.task));
    runAll();
    return true;
}

std::shared_ptr<Queue> ManualDispatch::makeSerialQueue(const std::string& label) {
    auto queue = std::make_shared<ManualQueue>(label, time_);
    std::lock_guard lock(mutex_);
    serial_.push_back(queue);
    return queue;
}

std::shared_ptr<ManualQueue> ManualDispatch::serialQueue(const std::string& label) const {
    std::lock_guard lock(mutex_);
    for (const auto& queue : serial_) {
        if (queue->label() == label) return queue;
    }
    return nullptr;
}

void ManualDispatch::runUntilIdle() {
    for (;;) {
        int ran = main_.runAll() + global_.runAll();
        std::vector<std::shared_ptr<ManualQueue>> serial;
        {
            std::lock_guard lock(mutex_);
            serial = serial_;
        }
        for (const auto& queue : serial) ran += queue->runAll();
        if (ran == 0) return;
    }
}

std::vector<RunningApplication> FakeApplications::runningApplications(const std::string& bundleIdentifier) {
    std::lock_guard lock(mutex_);
    std::vector<RunningApplication> running;
    for (const auto& instance : instances_) {
        if (instance.running && instance.application.bundleIdentifier == bundleIdentifier) {
            running.push_back(instance.application);
        }
    }
    return running;
}

bool FakeApplications::isRunning(const RunningApplication& application) {
    std::lock_guard lock(mutex_);
    for (const auto& instance : instances_) {
        if (instance.application.pid == application.pid) return instance.running;
    }
    return false;
}

bool FakeApplications::terminate(const RunningApplication& application) {
    std::lock_guard lock(mutex_);
    events_.push_back("terminate " + std::to_string(application.pid));
    for (auto& instance : instances_) {
        if (instance.application.pid == application.pid && instance.quitsWhenAsked) instance.running = false;
    }
    return true;
}

bool FakeApplications::forceTerminate(const RunningApplication& application) {
    std::lock_guard lock(mutex_);
    events_.push_back("force " + std::to_string(application.pid));
    for (auto& instance : instances_) {
        if (instance.application.pid == application.pid) instance.running = false;
    }
    return true;
}

std::optional<std::string> FakeApplications::applicationLocation(const std::string& bundleIdentifier) {
    std::lock_guard lock(mutex_);
    auto it = locations_.find(bundleIdentifier);
    if (it == locations_.end()) return std::nullopt;
    return it->second;
}

std::optional<ApplicationCommand> FakeApplications::launchCommand(const RunningApplication& application) {
    std::lock_guard lock(mutex_);
    auto it = commands_.find(application.pid);
    if (it == commands_.end()) return std::nullopt;
    return it->second;
}

bool FakeApplications::launchAgain(const ApplicationCommand& command) {
    std::lock_guard lock(mutex_);
    std::string event = "again " + command.executable;
    for (const auto& argument : command.arguments) event += " " + argument;
    events_.push_back(event);
    return true;
}

void FakeApplications::setCommand(pid_t pid, const ApplicationCommand& command) {
    std::lock_guard lock(mutex_);
    commands_[pid] = command;
}

bool FakeApplications::openApplication(const std::string& location) {
    std::lock_guard lock(mutex_);
    events_.push_back("open " + location);
    if (auto launched = launchedPids_.find(location); launched != launchedPids_.end()) {
        for (const auto& [bundleIdentifier, where] : locations_) {
            if (where == location) instances_.push_back({{launched->second, bundleIdentifier}, true, true});
        }
    }
    return true;
}

void FakeApplications::setLaunchedPid(const std::string& location, pid_t pid) {
    std::lock_guard lock(mutex_);
    launchedPids_[location] = pid;
}

bool FakeApplications::openURL(const std::string& url) {
    std::lock_guard lock(mutex_);
    events_.push_back("url " + url);
    return true;
}

bool FakeApplications::isActive(const RunningApplication& application) {
    std::lock_guard lock(mutex_);
    return active_.contains(application.pid);
}

void FakeApplications::activate(const RunningApplication& application) {
    std::lock_guard lock(mutex_);
    events_.push_back("activate " + std::to_string(application.pid));
    active_.insert(application.pid);
}

void FakeApplications::setActive(pid_t pid, bool active) {
    std::lock_guard lock(mutex_);
    if (active) {
        active_.insert(pid);
    } else {
        active_.erase(pid);
    }
}

bool FakeApplications::openURLWithApplication(const std::string& url, const std::string& location) {
    std::lock_guard lock(mutex_);
    events_.push_back("url " + url + " with " + location);
    return true;
}

void FakeApplications::addRunning(const std::string& bundleIdentifier, pid_t pid, bool quitsWhenAsked) {
    std::lock_guard lock(mutex_);
    instances_.push_back({{pid, bundleIdentifier}, quitsWhenAsked, true});
}

void FakeApplications::setLocation(const std::string& bundleIdentifier, const std::string& location) {
    std::lock_guard lock(mutex_);
    locations_[bundleIdentifier] = location;
}

std::vector<std::string> FakeApplications::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

ShellResult FakeCommandRunner::runShell(const std::string& command, double timeoutSeconds) {
    Responder responder;
    {
        std::lock_guard lock(mutex_);
        calls_.emplace_back(command, timeoutSeconds);
        responder = responder_;
    }
    return responder ? responder(command, timeoutSeconds) : ShellResult{"", 127};
}

std::vector<std::pair<std::string, double>> FakeCommandRunner::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

HttpResponse FakeHttpClient::send(const HttpRequest& request) {
    Responder responder;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        responder = responder_;
    }
    if (responder) return responder(request);
    HttpResponse none;
    none.transportError = "No server.";
    return none;
}

std::vector<HttpRequest> FakeHttpClient::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FailingFileSystem::writeFileAtomically(const std::string& path, const std::string& data, mode_t fileMode,
                                            mode_t folderMode, WriteDurability durability) {
    if (path == failing_) throw Error("VelmoraFileSystem", 28, "Could not write “" + path + "”: No space left on device.");
    real_.writeFileAtomically(path, data, fileMode, folderMode, durability);
}

void RecordingFileSystem::record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

std::vector<std::string> RecordingFileSystem::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> RecordingFileSystem::callsFor(const std::string& path) const {
    std::vector<std::string> found;
    for (const auto& call : calls()) {
        if (call.ends_with(" " + path) || call.find(" " + path + " -> ") != std::string::npos) found.push_back(call);
    }
    return found;
}

void RecordingFileSystem::createDirectories(const std::string& path, mode_t mode) {
    record("mkdir " + path);
    real_.createDirectories(path, mode);
}

void RecordingFileSystem::writeFileAtomically(const std::string& path, const std::string& data, mode_t fileMode,
                                              mode_t folderMode, WriteDurability durability) {
    record("write " + path);
    real_.writeFileAtomically(path, data, fileMode, folderMode, durability);
}

void RecordingFileSystem::setPermissions(const std::string& path, mode_t mode) {
    record("chmod " + path);
    real_.setPermissions(path, mode);
}

bool RecordingFileSystem::removeFile(const std::string& path) {
    record("remove " + path);
    return real_.removeFile(path);
}

void RecordingFileSystem::moveFile(const std::string& from, const std::string& to) {
    record("move " + from + " -> " + to);
    real_.moveFile(from, to);
}

ExclusiveCreation RecordingFileSystem::createFileExclusively(const std::string& path, const std::string& data, mode_t mode) {
    record("create " + path);
    return real_.createFileExclusively(path, data, mode);
}

void RecordingFileSystem::createPrivateDirectory(const std::string& path, mode_t mode) {
    record("mkdir " + path);
    real_.createPrivateDirectory(path, mode);
}

bool RecordingFileSystem::removeRecursively(const std::string& path) {
    record("remove-all " + path);
    return real_.removeRecursively(path);
}

}  // namespace velmora::testing
