// Every file-system call of one operation, interrupted in turn: the real
// program (or a small executable running one of its writes) is run under
// strace once to count its calls, then once per call killed just before it,
// and once per write-like call failing as a full or broken disk would make it
// fail. After each point the files must be whole, the next run must succeed,
// and a reported failure must say why and leave nothing half in effect.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/Base64.hpp"
#include "platform/linux/LinuxProcesses.hpp"
#include "crashpoints/ChildRun.hpp"
#include "support/TempHome.hpp"

namespace velmora {
namespace {

using testing::ChildRun;
using testing::fileExists;
using testing::plain;
using testing::traced;
using testing::readFile;
using testing::TempDirectory;
using testing::writeFile;

const std::string kFakes = VELMORA_TEST_BINARY_DIR "/fakes";

// The calls that change what is on disk.
const std::vector<std::string> kChangingCalls = {
    "write",  "pwrite64", "writev", "fsync",  "fdatasync", "rename", "renameat", "renameat2", "unlink", "unlinkat",
    "link",   "linkat",   "mkdir",  "mkdirat", "fchmod",   "chmod",  "fchmodat", "ftruncate"};

// A failure worth trying for each call: a full disk where the call can
// report one, a broken disk where syncing is the first to know, a read-only
// file system where removing is.
const std::vector<std::pair<std::string, int>> kFailures = {
    {"write", ENOSPC}, {"pwrite64", ENOSPC}, {"writev", ENOSPC}, {"fsync", ENOSPC},    {"fdatasync", ENOSPC},
    {"rename", ENOSPC}, {"renameat", ENOSPC}, {"renameat2", ENOSPC}, {"mkdir", ENOSPC}, {"mkdirat", ENOSPC},
    {"link", ENOSPC},  {"linkat", ENOSPC},  {"fsync", EIO},     {"fdatasync", EIO},   {"unlink", EROFS},
    {"unlinkat", EROFS}};

std::string joined(const std::vector<std::string>& names) {
    std::string all;
    for (const auto& name : names) all += (all.empty() ? "" : ",") + name;
    return all;
}

struct TraceLine {
    std::string call;
    std::vector<std::string> quoted;  // the quoted arguments, in order
    std::string firstPath;            // the path strace shows for the first descriptor argument
};

std::vector<TraceLine> parseTrace(const std::string& text) {
    static const std::regex start(R"(^\d+ +([a-z0-9_]+)\((.*)$)");
    static const std::regex quoted(R"re("((?:[^"\\]|\\.)*)")re");
    static const std::regex descriptor(R"(^-?\d+<([^>]*)>)");
    std::vector<TraceLine> lines;
    std::istringstream in(text);
    std::string line;
    std::smatch match;
    while (std::getline(in, line)) {
        if (!std::regex_match(line, match, start)) continue;
        TraceLine entry{match[1], {}, {}};
        std::string arguments = match[2];
        for (std::sregex_iterator it(arguments.begin(), arguments.end(), quoted), end; it != end; ++it) {
            entry.quoted.push_back((*it)[1]);
        }
        std::smatch fd;
        if (std::regex_search(arguments, fd, descriptor)) entry.firstPath = fd[1];
        lines.push_back(std::move(entry));
    }
    return lines;
}

// The invocations worth interrupting, per call, numbered as strace counts
// `when=` (per call and per thread): those that name a path or work on a
// descriptor of a file. The sanitizer's own probes write to pipes.
std::map<std::string, std::set<int>> fileInvocations(const std::string& text) {
    static const std::regex start(R"(^(\d+) +([a-z0-9_]+)\()");
    std::map<std::pair<std::string, std::string>, int> perThread;
    std::map<std::string, std::set<int>> points;
    std::istringstream in(text);
    std::string line;
    std::smatch match;
    while (std::getline(in, line)) {
        if (!std::regex_search(line, match, start)) continue;
        int number = ++perThread[{match[2], match[1]}];
        auto parsed = parseTrace(line);
        if (parsed.empty()) continue;
        static const std::set<std::string> onDescriptor = {"write",     "pwrite64", "writev",
                                                            "fsync",     "fdatasync", "fchmod", "ftruncate"};
        const auto& call = parsed[0];
        bool onFile = onDescriptor.count(call.call) ? call.firstPath.rfind('/', 0) == 0
                                                    : !call.quoted.empty() && call.quoted[0].rfind('/', 0) == 0;
        if (onFile) points[match[2]].insert(number);
    }
    return points;
}

std::string folderOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// The file reached its name only after its content was synced, and its
// folder was synced after that.
std::string durabilityProblem(const std::vector<TraceLine>& trace, const std::string& target) {
    for (std::size_t i = 0; i < trace.size(); ++i) {
        const auto& line = trace[i];
        bool placing = line.call.rfind("rename", 0) == 0 || line.call.rfind("link", 0) == 0;
        if (!placing || line.quoted.size() < 2 || line.quoted[1] != target) continue;
        const std::string& source = line.quoted[0];
        bool dataSynced = false;
        for (std::size_t j = 0; j < i; ++j) {
            if ((trace[j].call == "fsync" || trace[j].call == "fdatasync") && trace[j].firstPath == source) dataSynced = true;
        }
        bool folderSynced = false;
        for (std::size_t j = i + 1; j < trace.size(); ++j) {
            if (trace[j].call == "fsync" && trace[j].firstPath == folderOf(target)) folderSynced = true;
        }
        if (!dataSynced) return target + ": placed before its data was synced";
        if (!folderSynced) return target + ": its folder was not synced after it was placed";
        return {};
    }
    return target + ": never placed by a rename or link";
}

// A JSON object, or nothing when the text is not one.
std::optional<nlohmann::json> object(const std::string& text) {
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// What a point left behind, judged by the operation.
struct Point {
    std::string call;
    int invocation = 0;
    int error = 0;  // 0: killed before the call
    std::string name() const {
        return call + " #" + std::to_string(invocation) + (error ? std::string(" failing with ") + strerrorname_np(error) : " killed");
    }
};

struct Problems {
    std::vector<std::string> list;
    void operator()(bool ok, const std::string& what) {
        if (!ok) list.push_back(what);
    }
};

struct Operation {
    std::string name;
    // The state of the home before the operation.
    std::function<void(const std::string& home)> prepare;
    std::function<std::vector<std::string>(const std::string& home)> command;
    std::function<EnvironmentMap(const std::string& home)> environment;
    // The files whose loss would lose the member's data or the identity.
    std::function<std::vector<std::string>(const std::string& home)> durableFiles;
    // The checks after one point; `cleanHome` is where the operation ran uninterrupted.
    std::function<void(const std::string& home, const Point&, const ChildRun& run, const std::string& cleanHome, Problems&)>
        check;
};

// A failure the operation reports names the cause on standard error; one it
// does not report left the operation done.
bool reportedFailure(const Point& point, const ChildRun& run) {
    return run.exitCode != 0 && run.err.find(std::strerror(point.error)) != std::string::npos;
}

// ---- the Claude Zovovud router, run as the program's router test mode ----

const char* kRouterId = "b6a3d40e-47fa-4d16-8e4a-5f4c2da4c0de";
const std::string kMemberMeta =
    R"({"appliedId": "member-1", "entries": [{"id": "member-1", "name": "Mine"}], "theme": "dark"})";
const std::string kMemberConfiguration = "{\"inferenceProvider\": \"bedrock\", \"note\": \"mine\"}\n";

EnvironmentMap routerEnvironment(const std::string& home, const std::string& action) {
    return {{"HOME", home},
            {"PATH", "/usr/bin:/bin"},
            {"VELMORA_SERVICE_URL", "http://127.0.0.1:9"},
            {"VELMORA_ROUTER_TEST_ACTION", action},
            {"VELMORA_ROUTER_TEST_CLAUDE_INSTALLED", "1"},
            {"VELMORA_ROUTER_TEST_TOKEN", "vlm_guest_crash"},
            {"VELMORA_ROUTER_TEST_EXECUTABLE", "/opt/velmora/helper"},
            {"VELMORA_ROUTER_TEST_CONFIG_LIBRARY", home + "/library"},
            {"VELMORA_ROUTER_TEST_SUPPORT", home + "/support"}};
}

ChildRun router(const std::string& home, const std::string& action) {
    return plain({VELMORA_EXECUTABLE}, routerEnvironment(home, action));
}

std::vector<std::string> visibleFiles(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (auto* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void prepareMember(const std::string& home) {
    writeFile(home + "/library/_meta.json", kMemberMeta);
    writeFile(home + "/library/member-1.json", kMemberConfiguration);
}

// Every file the router writes is absent or a whole JSON object; the
// member's own configuration is never touched.
void checkRouterFiles(const std::string& home, Problems& problems) {
    for (const auto& folder : {home + "/library", home + "/support"}) {
        for (const auto& name : visibleFiles(folder)) {
            problems(object(readFile(folder + "/" + name)).has_value(), folder + "/" + name + " is not whole");
        }
    }
    problems(readFile(home + "/library/member-1.json") == kMemberConfiguration, "the member's configuration changed");
}

// Status answers, and switching off brings back the member's list alone.
void checkRouterRecovers(const std::string& home, Problems& problems) {
    auto status = router(home, "status");
    problems(status.exitCode == 0, "status failed afterwards: " + status.err);
    auto off = router(home, "off");
    problems(off.exitCode == 0 && off.line() == "off", "switching off failed afterwards: " + off.out + off.err);
    problems(object(readFile(home + "/library/_meta.json")) == object(kMemberMeta), "the member's list was not brought back");
    problems(visibleFiles(home + "/library") == std::vector<std::string>{"_meta.json", "member-1.json"},
             "the library holds more than the member's own files");
    problems(visibleFiles(home + "/support").empty(), "the receipt outlived switching off");
    checkRouterFiles(home, problems);
}

std::vector<std::string> routerDurableFiles(const std::string& home) {
    return {home + "/library/_meta.json", home + "/library/" + kRouterId + ".json",
            home + "/support/claude-router-state.json"};
}

Operation routerOn() {
    return {"router on", prepareMember, [](const std::string&) { return std::vector<std::string>{VELMORA_EXECUTABLE}; },
            [](const std::string& home) { return routerEnvironment(home, "on"); }, routerDurableFiles,
            [](const std::string& home, const Point& point, const ChildRun& run, const std::string&, Problems& problems) {
                checkRouterFiles(home, problems);
                if (point.error) {
                    auto status = router(home, "status").line();
                    if (run.exitCode == 0) {
                        problems(status == "on", "reported on, but the state is " + status);
                    } else {
                        problems(reportedFailure(point, run), "the failure was not reported clearly: " + run.err);
                        problems(status == "off", "reported as failed, but the state is " + status);
                    }
                }
                checkRouterRecovers(home, problems);
            }};
}

Operation routerOff() {
    return {"router off",
            [](const std::string& home) {
                prepareMember(home);
                auto on = router(home, "on");
                ASSERT_EQ(on.exitCode, 0) << on.err;
            },
            [](const std::string&) { return std::vector<std::string>{VELMORA_EXECUTABLE}; },
            [](const std::string& home) { return routerEnvironment(home, "off"); },
            [](const std::string& home) { return std::vector<std::string>{home + "/library/_meta.json"}; },
            [](const std::string& home, const Point& point, const ChildRun& run, const std::string&, Problems& problems) {
                checkRouterFiles(home, problems);
                if (point.error && run.exitCode != 0) {
                    problems(reportedFailure(point, run), "the failure was not reported clearly: " + run.err);
                } else if (point.error) {
                    problems(object(readFile(home + "/library/_meta.json")) == object(kMemberMeta) &&
                                 visibleFiles(home + "/support").empty(),
                             "reported off, but the switch is not undone");
                }
                checkRouterRecovers(home, problems);
            }};
}

// ---- the program's own files, written by the small operation executable ----

EnvironmentMap bareEnvironment(const std::string& home) { return {{"HOME", home}, {"PATH", "/usr/bin:/bin"}}; }

std::vector<std::string> operationCommand(const std::string& operation, const std::string& home) {
    return {kFakes + "/file_operation", operation, home};
}

std::string velmoraFolder(const std::string& home) { return home + "/Library/Application Support/Velmora"; }

Operation identityCreation() {
    return {"identity", [](const std::string&) {},
            [](const std::string& home) { return operationCommand("identity", home); }, bareEnvironment,
            [](const std::string& home) { return std::vector<std::string>{velmoraFolder(home) + "/remote-device.json"}; },
            [](const std::string& home, const Point& point, const ChildRun& run, const std::string&, Problems& problems) {
                std::string path = velmoraFolder(home) + "/remote-device.json";
                auto stored = [&]() -> std::string {
                    if (!fileExists(path)) return {};
                    auto json = object(readFile(path));
                    bool whole = json && json->value("deviceId", "") != "" && json->value("publicKey", "") != "";
                    problems(whole, "the identity file is not whole");
                    return whole ? json->value("deviceId", "") : "";
                };
                std::string kept = stored();
                std::string reported = run.line();
                if (!reported.empty()) problems(kept == reported, "the identity reported is not the one stored");
                if (point.error && run.exitCode != 0) {
                    problems(reportedFailure(point, run), "the failure was not reported clearly: " + run.err);
                    problems(kept.empty(), "reported as failed, but an identity was stored");
                }
                auto next = plain(operationCommand("identity", home), bareEnvironment(home));
                problems(next.exitCode == 0 && !next.line().empty(), "the next run failed: " + next.err);
                if (!reported.empty()) problems(next.line() == reported, "the identity once reported was replaced");
                problems(stored() == next.line(), "the next run's identity is not the one stored");
            }};
}

std::string leasePath(const std::string& home) { return velmoraFolder(home) + "/remote-host-lease.json"; }

Operation leaseTakeOver() {
    return {"lease take-over",
            [](const std::string& home) {
                // Pid 0 never names a live holder: the lease is stale.
                writeFile(leasePath(home), R"({"owner":"Velmora Other","pid":0,"token":"stale"})");
            },
            [](const std::string& home) { return operationCommand("lease", home); }, bareEnvironment,
            [](const std::string& home) { return std::vector<std::string>{leasePath(home)}; },
            [](const std::string& home, const Point& point, const ChildRun& run, const std::string&, Problems& problems) {
                auto whole = [&] {
                    if (!fileExists(leasePath(home))) return true;
                    auto json = object(readFile(leasePath(home)));
                    return json && json->contains("owner") && json->contains("token") && json->contains("pid") &&
                           (*json)["pid"].is_number_integer();
                };
                problems(whole(), "the lease file is not whole");
                if (point.error && run.line() == "held") {
                    auto json = object(readFile(leasePath(home)));
                    problems(json && json->value("token", "") != "stale", "reported held, but the lease is not ours");
                }
                auto next = plain(operationCommand("lease", home), bareEnvironment(home));
                problems(next.exitCode == 0 && next.line() == "held", "the next run did not take the lease: " + next.out + next.err);
                problems(whole(), "the lease file is not whole after the next run");
            }};
}

std::vector<std::string> taskFiles(const std::string& home) {
    return {velmoraFolder(home) + "/codex-task.json",
            velmoraFolder(home) + "/codex-tasks/" + base64URLUnpadded(std::string("crash-point")) + ".json"};
}

Operation taskRecord() {
    return {"task record", [](const std::string&) {},
            [](const std::string& home) { return operationCommand("task-record", home); }, bareEnvironment,
            [](const std::string&) { return std::vector<std::string>{}; },
            [](const std::string& home, const Point& point, const ChildRun& run, const std::string&, Problems& problems) {
                auto check = [&](bool mustExist) {
                    for (const auto& path : taskFiles(home)) {
                        if (!fileExists(path)) {
                            problems(!mustExist, path + " is missing");
                            continue;
                        }
                        auto json = object(readFile(path));
                        problems(json && json->value("status", "") == "working", path + " is not whole");
                    }
                };
                check(point.error && run.exitCode == 0);
                if (point.error && run.exitCode != 0) {
                    problems(reportedFailure(point, run), "the failure was not reported clearly: " + run.err);
                }
                auto next = plain(operationCommand("task-record", home), bareEnvironment(home));
                problems(next.exitCode == 0 && next.line() == "written", "the next run failed: " + next.err);
                check(true);
            }};
}

const std::string kMemberPallas = "model: mine\nproviders:\n  other:\n    url: https://other.example\n";

Operation pallasConfiguration() {
    return {"pallas configuration",
            [](const std::string& home) { writeFile(home + "/.pallas/config.yaml", kMemberPallas); },
            [](const std::string& home) { return operationCommand("pallas", home); }, bareEnvironment,
            [](const std::string& home) {
                return std::vector<std::string>{home + "/.pallas/config.yaml",
                                                home + "/.pallas/config.yaml.pre-velmora-bar.bak"};
            },
            [](const std::string& home, const Point& point, const ChildRun& run, const std::string& cleanHome, Problems& problems) {
                std::string configured = readFile(cleanHome + "/.pallas/config.yaml");
                std::string config = home + "/.pallas/config.yaml";
                std::string backup = config + ".pre-velmora-bar.bak";
                std::string record = velmoraFolder(home) + "/bar-remote-runtime.json";
                auto check = [&] {
                    auto text = readFile(config);
                    problems(text == kMemberPallas || text == configured, "the Pallas settings are not whole");
                    problems(!fileExists(backup) || readFile(backup) == kMemberPallas, "the backup is not whole");
                    problems(!fileExists(record) || object(readFile(record)).has_value(), "the runtime record is not whole");
                };
                check();
                if (point.error && run.exitCode != 0) {
                    problems(reportedFailure(point, run), "the failure was not reported clearly: " + run.err);
                }
                auto next = plain(operationCommand("pallas", home), bareEnvironment(home));
                problems(next.exitCode == 0 && next.line() == "configured", "the next run failed: " + next.err);
                check();
                problems(readFile(config) == configured, "the next run did not configure Pallas");
                problems(readFile(backup) == kMemberPallas, "the member's settings were not kept");
            }};
}

void PrintTo(const Operation& operation, std::ostream* out) { *out << operation.name; }

class CrashPointTest : public ::testing::TestWithParam<Operation> {};

TEST_P(CrashPointTest, EveryCallInterruptedLeavesWholeFilesAndARunThatSucceeds) {
    const Operation& operation = GetParam();

    // The uninterrupted run: its calls, their order, and its outcome.
    TempDirectory counting;
    operation.prepare(counting.path());
    std::string tracePath = counting.path() + "/.trace";
    auto clean = traced(operation.command(counting.path()), operation.environment(counting.path()),
                        {"-y", "-o", tracePath, "-e", "trace=" + joined(kChangingCalls)});
    ASSERT_EQ(clean.exitCode, 0) << clean.err;
    std::string trace = readFile(tracePath);

    auto lines = parseTrace(trace);
    for (const auto& path : operation.durableFiles(counting.path())) {
        EXPECT_EQ(durabilityProblem(lines, path), "") << trace;
    }

    std::vector<Point> points;
    for (const auto& [call, numbers] : fileInvocations(trace)) {
        for (int n : numbers) points.push_back({call, n, 0});
        for (const auto& [failing, error] : kFailures) {
            if (failing != call) continue;
            for (int n : numbers) points.push_back({call, n, error});
        }
    }
    ASSERT_FALSE(points.empty()) << trace;
    std::cout << operation.name << ": " << points.size() << " points\n" << std::flush;

    std::vector<std::string> failures;
    for (const auto& point : points) {
        TempDirectory home;
        operation.prepare(home.path());
        std::string when = point.call + ":" +
                           (point.error ? std::string("error=") + strerrorname_np(point.error) : std::string("signal=SIGKILL")) +
                           ":when=" + std::to_string(point.invocation);
        auto run = traced(operation.command(home.path()), operation.environment(home.path()),
                          {"-o", "/dev/null", "-e", "trace=" + point.call, "-e", "inject=" + when});
        Problems problems;
        if (!point.error) problems(run.killed || run.exitCode == 0, "ended otherwise than killed: " + run.err);
        operation.check(home.path(), point, run, counting.path(), problems);
        for (const auto& problem : problems.list) failures.push_back(point.name() + ": " + problem);
    }
    std::string all;
    for (const auto& failure : failures) all += failure + "\n";
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << points.size() << " points failed:\n" << all;
}

INSTANTIATE_TEST_SUITE_P(Operations, CrashPointTest,
                         ::testing::Values(routerOn(), routerOff(), identityCreation(), leaseTakeOver(), taskRecord(),
                                           pallasConfiguration()),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace velmora
