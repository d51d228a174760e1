#include "FakeTool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

extern char** environ;

namespace velmora::fakes {

std::string toolFolder(const std::string& name, const char* variable, const std::string& noHome) {
    if (variable) {
        if (const char* named = std::getenv(variable)) return named;
    }
    const char* home = std::getenv("HOME");
    return (home ? std::string(home) : noHome) + "/" + name;
}

FakeTool::FakeTool(std::string folder, std::string transcriptName)
    : folder_(std::move(folder)), transcript_(folder_ + "/" + transcriptName) {}

bool FakeTool::has(const std::string& name) const { return ::access(path(name).c_str(), F_OK) == 0; }

std::string FakeTool::firstLine(const std::string& name, const std::string& fallback) const {
    std::ifstream file(path(name));
    std::string line;
    std::getline(file, line);
    return line.empty() ? fallback : line;
}

void FakeTool::mark(const std::string& name, const std::string& content) const { std::ofstream(path(name)) << content; }

void FakeTool::record(const json& entry) const {
    std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    int fd = ::open(transcript_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
}

void FakeTool::recordLaunch(int argc, char** argv) const {
    json arguments = json::array();
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    json environment = json::object();
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        auto equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    char cwd[4096] = {0};
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    record({{"launch", {{"arguments", arguments}, {"cwd", cwd}, {"environment", environment}, {"pid", ::getpid()}}}});
}

void FakeTool::startHelper() const {
    if (!has("fake-helper")) return;
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        pauseForever();
    }
    if (pid > 0) record({{"helper", pid}});
}

bool FakeTool::readLine(std::string& line, const json& extra) const {
    if (!std::getline(std::cin, line)) return false;
    json parsed = json::parse(line, nullptr, false);
    json entry = extra;
    entry["received"] = parsed.is_discarded() ? json(line) : parsed;
    record(entry);
    return true;
}

void FakeTool::readUntilEnd() const {
    std::string line;
    while (readLine(line)) {
    }
    std::exit(0);
}

void writeAll(const std::string& data) {
    std::size_t offset = 0;
    while (offset < data.size()) {
        ssize_t n = ::write(STDOUT_FILENO, data.data() + offset, data.size() - offset);
        if (n <= 0) std::_Exit(0);
        offset += static_cast<std::size_t>(n);
    }
}

void sendLine(const json& message) { writeAll(message.dump() + "\n"); }

json readJSONFile(const std::string& path, json fallback) {
    std::ifstream in(path);
    if (!in) return fallback;
    std::stringstream text;
    text << in.rdbuf();
    json value = json::parse(text.str(), nullptr, false);
    return value.is_discarded() ? fallback : value;
}

void pauseForever() {
    for (;;) ::pause();
}

}  // namespace velmora::fakes
