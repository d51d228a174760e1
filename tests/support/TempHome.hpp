#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velmora::testing {

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes. A process still running for it then (its HOME
// is the folder or lies in it, or it works inside it) fails the current test
// and is killed.
class TempDirectory {
public:
    TempDirectory();
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Processes other than this one whose HOME or working directory is the
// folder or lies in it; zombies are not among them.
std::vector<pid_t> processesStartedFor(const std::string& folder);

// This process's descendants, zombies left out, whose names start with
// `prefix` (the kernel keeps 15 characters of a name).
std::vector<pid_t> descendantsNamed(const std::string& prefix);

// Whether the process has ended: no such process, or a zombie nobody reaped yet.
bool processGone(pid_t pid);
// Waits until the process has ended (processGone); false after the deadline.
bool waitUntilGone(pid_t pid, double seconds = 60);
// The process identifier a script wrote to the file (echo $$ > FILE); 0 when
// there is none yet.
pid_t recordedPid(const std::string& path);

// Writes a file (creating folders), optionally executable.
void writeFile(const std::string& path, const std::string& content, bool executable = false);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
// Mode bits (e.g. 0600) of a file or folder.
unsigned fileMode(const std::string& path);

// Waits until the predicate holds, checking at pauses that grow from 1 ms to
// 100 ms; false after the deadline. For conditions reached by real processes and threads.
bool waitUntil(const std::function<bool()>& predicate, double seconds = 20);

// Seconds of the steady clock since the moment.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace velmora::testing
