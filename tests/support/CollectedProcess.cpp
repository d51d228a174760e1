#include "support/CollectedProcess.hpp"

#include <signal.h>

#include "support/TempHome.hpp"

namespace velmora::testing {

CollectedProcess::CollectedProcess(const std::string& executable, std::vector<std::string> arguments,
                                   EnvironmentMap environment) {
    ProcessSpec spec;
    spec.executable = executable;
    spec.arguments = std::move(arguments);
    spec.environment = std::move(environment);
    child = processes_.launch(spec, {[this](const std::string& chunk, OutputStream stream) {
                                         std::lock_guard lock(mutex_);
                                         (stream == OutputStream::standardOutput ? out_ : err_) += chunk;
                                     },
                                     {}});
}

CollectedProcess::~CollectedProcess() { stop(*child); }

void CollectedProcess::stop(ChildProcess& child) {
    if (!child.isRunning()) return;
    child.terminate();
    if (child.waitForExit(std::chrono::seconds(30))) return;
    child.forceTerminate();
    child.waitForExit(std::chrono::seconds(30));
}

std::string CollectedProcess::output() {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string CollectedProcess::errors() {
    std::lock_guard lock(mutex_);
    return err_;
}

int CollectedProcess::count(const std::string& line) {
    std::string text = output();
    int found = 0;
    for (std::size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1)) {
        if (at == 0 || text[at - 1] == '\n') ++found;
    }
    return found;
}

bool CollectedProcess::waitForLine(const std::string& line, int times, double seconds) {
    return waitUntil([&] { return count(line) >= times; }, seconds);
}

std::optional<ExitStatus> CollectedProcess::terminate() {
    ::kill(child->pid(), SIGTERM);
    return child->waitForExit(std::chrono::seconds(60));
}

}  // namespace velmora::testing
