#pragma once

// What every fake executable in tests/fakes/bin shares: the folder it keeps
// its scenario, markers and transcript in, the launch record, line-framed
// reading and writing on its standard streams. Each fake keeps only its
// tool's protocol.

#include <string>

#include <nlohmann/json.hpp>

namespace velmora::fakes {

using nlohmann::json;

// The folder named by the environment variable `variable` (when given and
// set), else `name` in $HOME (in `noHome` without a HOME).
std::string toolFolder(const std::string& name, const char* variable = nullptr, const std::string& noHome = "/tmp");

// A fake's folder and the transcript file in it, which tests read back:
// {"launch": {...}} when it started, {"received": message} for each line read.
class FakeTool {
public:
    FakeTool(std::string folder, std::string transcriptName);

    const std::string& folder() const { return folder_; }
    std::string path(const std::string& name) const { return folder_ + "/" + name; }
    bool has(const std::string& name) const;
    // The first line of a file in the folder; `fallback` when it is missing or that line is empty.
    std::string firstLine(const std::string& name, const std::string& fallback = "") const;
    // Writes a file in the folder (a marker a test waits for, a pid).
    void mark(const std::string& name, const std::string& content) const;

    // Appends one entry as one line, in a single write on an appending
    // descriptor, so the entries of fakes running at once never interleave.
    void record(const json& entry) const;
    // Records {"launch": {"arguments", "cwd", "environment", "pid"}}.
    void recordLaunch(int argc, char** argv) const;
    // With a file "fake-helper" in the folder, starts a helper process of its
    // own that waits to be ended, recorded as {"helper": pid}.
    void startHelper() const;
    // Reads one line of standard input and records it as {"received": the
    // message, or the text when it is not JSON} plus the members of `extra`.
    // False at the end of the input.
    bool readLine(std::string& line, const json& extra = json::object()) const;
    // Reads and records lines until the input ends, then exits 0.
    [[noreturn]] void readUntilEnd() const;

private:
    std::string folder_;
    std::string transcript_;
};

// Writes all of it to standard output; exits 0 once the reader has gone.
void writeAll(const std::string& data);
// One compact JSON object and a line feed.
void sendLine(const json& message);
// A JSON file's value; `fallback` when it is missing or not JSON.
json readJSONFile(const std::string& path, json fallback);
// Waits for a signal for ever.
[[noreturn]] void pauseForever();

}  // namespace velmora::fakes
