#include "remote/VelmoraLocalRuntime.hpp"

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/Base64.hpp"
#include "platform/Error.hpp"
#include "platform/Identifiers.hpp"
#include "platform/ProcessTable.hpp"
#include "platform/Text.hpp"
#include "remote/RuntimeReadiness.hpp"
#include "remote/VelmoraProviderConfig.hpp"
#include "platform/Json.hpp"

namespace velmora {
namespace {

constexpr const char* kDomain = "VelmoraBarRemote";
constexpr const char* kQueueLabel = "app.velmora.bar.remote-runtime";
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr const char* kServeArguments = "serve --host 127.0.0.1 --port 0";

std::string folderOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

std::string randomToken() { return base64URLUnpadded(secureRandomBytes(32)); }

bool stillExists(pid_t pid) { return probeProcess(pid) != ProcessProbe::gone; }

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

struct RuntimeRecord {
    int pid = 0;
    std::string executablePath;
    std::optional<std::string> commandLine;
};

std::optional<RuntimeRecord> decodeRecord(const std::optional<std::string>& content) {
    if (!content) return std::nullopt;
    auto json = untrustedJson(*content);
    if (!json.is_object()) return std::nullopt;
    auto pid = json.find("pid");
    auto path = json.find("executablePath");
    if (pid == json.end() || !pid->is_number_integer() || path == json.end() || !path->is_string()) return std::nullopt;
    auto pidValue = pid->get<long long>();
    if (pidValue < INT32_MIN || pidValue > INT32_MAX) return std::nullopt;
    RuntimeRecord record{static_cast<int>(pidValue), path->get<std::string>(), std::nullopt};
    auto command = json.find("commandLine");
    if (command != json.end() && !command->is_null()) {
        if (!command->is_string()) return std::nullopt;
        record.commandLine = command->get<std::string>();
    }
    return record;
}

}  // namespace

bool isOwnedVelmoraBarRuntime(const std::string& command, const std::string& recordedExecutablePath,
                              const std::optional<std::string>& recordedCommandLine, const FileSystem& files) {
    std::string shown = trimmed(command);
    auto contains = [&](const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; };
    bool argumentsMatch = contains(shown, "--provider custom:velmora") && contains(shown, "-m velmora-high") &&
                          contains(shown, kServeArguments);
    auto resolved = files.resolvedPath(recordedExecutablePath);
    bool pathMatches = (!recordedExecutablePath.empty() && contains(shown, recordedExecutablePath)) ||
                       (resolved && contains(shown, *resolved)) || contains(shown, "/pallas-agent/pallas");
    if (!recordedCommandLine) return argumentsMatch && pathMatches;
    std::string recorded = trimmed(*recordedCommandLine);
    if (recorded == shown) return argumentsMatch;
    return argumentsMatch && contains(recorded, "/.local/bin/pallas ") && contains(shown, "/pallas-agent/pallas");
}

// The running process and the ones stopped but perhaps not yet gone; shared
// with the exit handling, which may run after the runtime object went.
struct VelmoraLocalRuntime::Shared {
    std::mutex mutex;
    std::shared_ptr<ChildProcess> process;
    std::uint64_t runId = 0;
    std::vector<std::shared_ptr<ChildProcess>> stopping;
};

VelmoraLocalRuntime::VelmoraLocalRuntime(Platform& platform, Timing timing)
    : platform_(platform),
      timing_(timing),
      home_(platform.environment.homeDirectory()),
      runtimeRecordURL_(home_ + "/Library/Application Support/Velmora/bar-remote-runtime.json"),
      configURL_(home_ + "/.pallas/config.yaml"),
      shared_(std::make_shared<Shared>()),
      stateQueue_(platform.dispatch.makeSerialQueue(kQueueLabel)) {}

VelmoraLocalRuntime::~VelmoraLocalRuntime() {
    stopAndWait();
    // A record still being written uses this object.
    stateQueue_->sync([] {});
}

std::vector<std::string> VelmoraLocalRuntime::executableFolders(const std::string& homeDirectory) {
    return {homeDirectory + "/.local/bin", "/opt/homebrew/bin", "/usr/local/bin"};
}

std::optional<std::string> VelmoraLocalRuntime::executablePath(const FileSystem& files, const std::string& homeDirectory) {
    for (const auto& folder : executableFolders(homeDirectory)) {
        if (files.isExecutable(folder + "/pallas")) return folder + "/pallas";
    }
    return std::nullopt;
}

std::optional<std::string> VelmoraLocalRuntime::executablePath() const {
    return executablePath(platform_.files, home_);
}

bool VelmoraLocalRuntime::hasProcess() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->process != nullptr;
}

bool VelmoraLocalRuntime::start(const std::string& accessToken, ReadyHandler onReady, ExitHandler onExit) {
    if (hasProcess()) return false;
    reclaimStaleRuntime();
    auto executable = executablePath();
    if (!executable) throw Error(kDomain, 1, "Zovovud components are not installed");
    configureVelmoraProvider();
    std::string sessionToken = randomToken();

    ProcessSpec spec;
    spec.executable = *executable;
    spec.arguments = {"--provider", "custom:velmora", "-m", "velmora-high", "serve", "--host", "127.0.0.1", "--port", "0"};
    auto environment = platform_.environment.all();
    environment["VELMORA_PALLAS_API_KEY"] = accessToken;
    environment["PALLAS_DASHBOARD_SESSION_TOKEN"] = sessionToken;
    environment["PALLAS_ZOVOVUD"] = "1";
    environment["TERMINAL_CWD"] = home_;
    spec.environment = environment;
    spec.workingDirectory = home_;
    spec.mergeStandardError = true;

    std::uint64_t runId = 0;
    {
        std::lock_guard lock(shared_->mutex);
        runId = ++shared_->runId;
    }
    auto readiness = std::make_shared<RuntimeReadiness>(sessionToken);
    std::weak_ptr<Queue> queue = stateQueue_;
    std::weak_ptr<Shared> weakShared = shared_;
    FileSystem* files = &platform_.files;
    std::string recordURL = runtimeRecordURL_;
    auto launchedPid = std::make_shared<std::atomic<pid_t>>(0);
    // Set when `start` throws after the launch: the caller was told it failed,
    // so the hooks of that process are never called.
    auto abandoned = std::make_shared<std::atomic<bool>>(false);

    // Readiness is announced only once the record is written: a runtime
    // nobody could identify later must not start hosting. Touched only on
    // the runtime's queue.
    struct Announcement {
        bool recorded = false;
        std::optional<std::string> pendingURL;
    };
    auto announcement = std::make_shared<Announcement>();
    auto announce = [announcement, onReady](const std::string& url) {
        if (!onReady) return;
        if (announcement->recorded) {
            onReady(url);
        } else {
            announcement->pendingURL = url;
        }
    };

    ProcessCallbacks callbacks;
    callbacks.onOutput = [queue, readiness, announce, abandoned](const std::string& chunk, OutputStream) {
        if (chunk.empty()) return;
        if (auto q = queue.lock()) {
            q->async([queue, readiness, announce, abandoned, chunk] {
                if (abandoned->load()) return;
                if (auto url = readiness->consume(chunk)) announce(*url);
                if (!readiness->awaitsQuiet()) return;
                auto q = queue.lock();
                if (!q) return;
                q->asyncAfter(RuntimeReadiness::kQuietTime, [readiness, announce, abandoned, chunks = readiness->chunks()] {
                    if (abandoned->load() || readiness->chunks() != chunks) return;
                    if (auto url = readiness->settle()) announce(*url);
                });
            });
        }
    };
    // Why a launched process was ended by this object before its time, on the
    // runtime's queue: its exit then says so.
    auto endedBecause = std::make_shared<std::string>();
    callbacks.onExit = [queue, weakShared, files, recordURL, runId, launchedPid, abandoned, endedBecause,
                        onExit](const ExitStatus& status) {
        auto q = queue.lock();
        if (!q) return;
        q->async([weakShared, files, recordURL, runId, launchedPid, abandoned, endedBecause, onExit, status] {
            pid_t pid = launchedPid->load();
            auto record = decodeRecord(files->readFile(recordURL));
            if (record && pid > 0 && record->pid == pid) files->removeFile(recordURL);
            if (auto shared = weakShared.lock()) {
                std::lock_guard lock(shared->mutex);
                if (shared->runId == runId) shared->process = nullptr;
                std::erase_if(shared->stopping, [](const auto& child) { return !child->isRunning(); });
            }
            if (onExit && !abandoned->load()) {
                onExit(!endedBecause->empty() ? *endedBecause
                                              : "The local Velmora host stopped (" +
                                                    std::to_string(status.terminationStatus()) + ").");
            }
        });
    };

    std::shared_ptr<ChildProcess> child;
    {
        // Stored under the lock, so an exit that comes at once finds it.
        std::lock_guard lock(shared_->mutex);
        child = platform_.processes.launch(spec, std::move(callbacks));
        launchedPid->store(child->pid());
        shared_->process = child;
    }
    // The record waits for a launcher to hand over to the runtime (up to about
    // two seconds of process-list calls): on the runtime's queue, so the
    // caller (the main thread) never waits for it. The destructor lets it finish.
    std::string executableFile = *executable;
    stateQueue_->async([this, child, executableFile, endedBecause, announcement, onReady, abandoned] {
        try {
            auto commandLine = awaitRuntimeCommand(child->pid());
            auto resolved = platform_.files.resolvedPath(executableFile);
            writeRuntimeRecord(child->pid(), resolved.value_or(executableFile), commandLine);
            // Gone meanwhile: its exit handling may have looked for the record already.
            if (!child->isRunning()) removeRecordIfFor(child->pid());
            announcement->recorded = true;
            if (announcement->pendingURL && onReady && !abandoned->load() && child->isRunning()) {
                onReady(*announcement->pendingURL);
            }
            announcement->pendingURL.reset();
        } catch (const Error& error) {
            *endedBecause = error.message;
            {
                std::lock_guard lock(shared_->mutex);
                if (shared_->process == child) shared_->process = nullptr;
            }
            removeRecordIfFor(child->pid());
            // Without a record nobody could identify it later: it must not stay.
            if (child->isRunning()) terminateLater(child);
        }
    });
    return true;
}

void VelmoraLocalRuntime::stop() {
    std::shared_ptr<ChildProcess> child;
    {
        std::lock_guard lock(shared_->mutex);
        child = std::move(shared_->process);
        shared_->process = nullptr;
    }
    if (child && child->isRunning()) terminateLater(child);
}

void VelmoraLocalRuntime::terminateLater(const std::shared_ptr<ChildProcess>& child) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping.push_back(child);
    }
    child->terminate();
    stateQueue_->asyncAfter(timing_.killGrace, [child] {
        if (child->isRunning()) child->forceTerminate();
    });
}

void VelmoraLocalRuntime::waitFor(const std::shared_ptr<ChildProcess>& child, double grace) {
    child->terminate();
    if (child->waitForExit(std::chrono::milliseconds(static_cast<long>(grace * 1000)))) return;
    child->forceTerminate();
    child->waitForExit(std::chrono::seconds(10));
}

void VelmoraLocalRuntime::stopAndWait() {
    std::vector<std::shared_ptr<ChildProcess>> children;
    {
        std::lock_guard lock(shared_->mutex);
        children = std::move(shared_->stopping);
        shared_->stopping.clear();
        if (shared_->process) children.push_back(std::move(shared_->process));
        shared_->process = nullptr;
    }
    for (const auto& child : children) waitFor(child, timing_.killGrace);
    // The exit handling was queued before the wait ended: let it run.
    if (!children.empty()) stateQueue_->sync([] {});
}

void VelmoraLocalRuntime::configureVelmoraProvider() {
    // The user's own settings live in this file: anything this edit cannot
    // read or extend safely is left exactly as it is.
    auto raw = platform_.files.readFile(configURL_);
    // A folder in the file's place reads as empty text on some systems.
    bool unreadable = platform_.files.exists(configURL_) && (!raw || platform_.files.isDirectory(configURL_));
    if (unreadable) {
        throw Error(kDomain, 1, "The Pallas settings file ~/.pallas/config.yaml could not be read. "
                                "It was left as it is; check that it is a file you can read.");
    }
    std::string text = raw.value_or(std::string());
    if (!isValidUTF8(text)) {
        throw Error(kDomain, 1, "The Pallas settings file ~/.pallas/config.yaml is not UTF-8 text. "
                                "It was left as it is; save it as UTF-8 to connect this computer.");
    }
    if (!canUpsertVelmoraProvider(text)) {
        throw Error(kDomain, 1, "The Pallas settings file ~/.pallas/config.yaml lists its providers on one line. "
                                "It was left as it is; write \"providers:\" as a block to connect this computer.");
    }
    std::string updated = upsertVelmoraProvider(text, platform_.config.serviceBaseURL);
    if (updated == text) return;
    std::string folder = folderOf(configURL_);
    platform_.files.createDirectories(folder, kFolderMode);
    std::string backup = configURL_ + ".pre-velmora-bar.bak";
    if (!text.empty() && !platform_.files.exists(backup)) {
        platform_.files.writeFileAtomically(backup, text, kFileMode, kFolderMode);
    }
    // Renamed over the old file in one step, synced: Pallas never finds it
    // missing, and the member's settings survive a power cut.
    platform_.files.writeFileAtomically(configURL_, updated, kFileMode, kFolderMode);
}

void VelmoraLocalRuntime::reclaimStaleRuntime() {
    auto record = decodeRecord(platform_.files.readFile(runtimeRecordURL_));
    if (!record) {
        platform_.files.removeFile(runtimeRecordURL_);
        return;
    }
    auto removeRecord = [&] {
        if (!platform_.files.removeFile(runtimeRecordURL_)) {
            throw Error(kDomain, 1, "The record of a previous Zovovud host could not be removed.");
        }
    };
    pid_t pid = record->pid;
    if (auto own = stoppingChild(pid)) {
        // Launched and stopped by this object: ours without asking the process
        // list (which shows it as defunct until it is reaped), and gone once
        // reaped.
        own->terminate();
        auto wait = std::chrono::duration<double>(timing_.reclaimCheckInterval * timing_.reclaimChecks);
        if (!own->waitForExit(std::chrono::duration_cast<std::chrono::milliseconds>(wait))) {
            throw Error(kDomain, 5, "A previous Zovovud host is still shutting down.");
        }
        return removeRecord();
    }
    if (pid < 1 || !stillExists(pid)) return removeRecord();
    if (!isOwnedVelmoraBarRuntime(processCommand(pid), record->executablePath, record->commandLine, platform_.files)) {
        throw Error(kDomain, 4, "A previous Zovovud host could not be identified safely.");
    }
    sendSignal(pid, SIGTERM);
    for (int check = 0; check < timing_.reclaimChecks && stillExists(pid); ++check) pause(timing_.reclaimCheckInterval);
    if (stillExists(pid)) throw Error(kDomain, 5, "A previous Zovovud host is still shutting down.");
    removeRecord();
}

std::string VelmoraLocalRuntime::processCommand(pid_t pid) const {
    struct Collected {
        std::mutex mutex;
        std::string output;
    };
    auto collected = std::make_shared<Collected>();
    ProcessSpec spec;
    spec.executable = "/bin/ps";
    spec.arguments = {"-p", std::to_string(pid), "-o", "command="};
    ProcessCallbacks callbacks;
    callbacks.onOutput = [collected](const std::string& chunk, OutputStream stream) {
        if (stream != OutputStream::standardOutput) return;
        std::lock_guard lock(collected->mutex);
        collected->output += chunk;
    };
    try {
        auto ps = platform_.processes.launch(spec, std::move(callbacks));
        auto deadline = std::chrono::milliseconds(static_cast<long>(timing_.commandDeadline * 1000));
        if (!ps->waitForExit(deadline)) {
            // Killed and left to the process reader, which reaps it: the
            // caller does not wait for a stuck `ps` any longer.
            ps->forceTerminate();
            return {};
        }
    } catch (const Error&) {
        return {};
    }
    std::lock_guard lock(collected->mutex);
    return isValidUTF8(collected->output) ? collected->output : std::string();
}

std::optional<std::string> VelmoraLocalRuntime::awaitRuntimeCommand(pid_t pid) const {
    std::string last;
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(timing_.commandWaitLimit);
    for (int check = 0; check < timing_.commandChecks; ++check) {
        if (check > 0) {
            if (std::chrono::steady_clock::now() >= giveUp) break;
            pause(timing_.commandCheckInterval);
        }
        last = trimmed(processCommand(pid));
        bool handedOver = last.find(kServeArguments) != std::string::npos &&
                          last.find("/usr/bin/env bash") == std::string::npos &&
                          last.find("/.local/bin/pallas ") == std::string::npos;
        if (handedOver) return last;
    }
    if (last.empty()) return std::nullopt;
    return last;
}

void VelmoraLocalRuntime::writeRuntimeRecord(pid_t pid, const std::string& executablePath,
                                             const std::optional<std::string>& commandLine) {
    nlohmann::json record{{"pid", static_cast<int>(pid)}, {"executablePath", executablePath}};
    if (commandLine) record["commandLine"] = *commandLine;
    platform_.files.createDirectories(folderOf(runtimeRecordURL_), kFolderMode);
    // It names a process that a power cut ends: not worth waiting for the disk.
    platform_.files.writeFileAtomically(runtimeRecordURL_, record.dump(), kFileMode, kFolderMode,
                                        WriteDurability::survivesCrash);
}

std::shared_ptr<ChildProcess> VelmoraLocalRuntime::stoppingChild(pid_t pid) const {
    std::lock_guard lock(shared_->mutex);
    for (const auto& child : shared_->stopping) {
        if (child->pid() == pid && child->isRunning()) return child;
    }
    return nullptr;
}

std::optional<pid_t> VelmoraLocalRuntime::recordedPid() const {
    auto record = decodeRecord(platform_.files.readFile(runtimeRecordURL_));
    if (!record) return std::nullopt;
    return record->pid;
}

void VelmoraLocalRuntime::removeRecordIfFor(pid_t pid) {
    if (recordedPid() == pid) platform_.files.removeFile(runtimeRecordURL_);
}

}  // namespace velmora
