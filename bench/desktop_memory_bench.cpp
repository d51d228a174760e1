// The desktop shell's memory: proportional set size (PSS, from
// /proc/PID/smaps_rollup) of the application and of each WebKit process it
// started, with the window open on a signed-in page, after the window has
// been closed for a while, and once it is shown again (a second launch asks
// for it).
//
// Runs as root inside a private display and session bus:
//   tests/support/desktop-session build-rel/bench/desktop_memory_bench
//       [--executable PATH] [--open-seconds 30] [--closed-seconds 150] [--screenshot PREFIX]
//       [--mappings N]
//   --screenshot writes PREFIX-open.png and PREFIX-again.png (the screen with
//   the window open, then shown again); --mappings lists the application's N
//   largest mappings by PSS once the window has been closed for the last sample.
//   tests/support/desktop-session build-rel/bench/desktop_memory_bench --floor
//
// The service is a loopback HTTPS stand-in of this process (session URL,
// its redirect, a signed-in page that uses the bridge). Its self-signed
// certificate is trusted by adding it to the system's CA bundle inside a
// mount namespace of this process and its children only: the application
// (libcurl) and WebKit (GnuTLS) read that file.

#include <dirent.h>
#include <dlfcn.h>
#include <sched.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/LoopbackHttpsServer.hpp"

namespace {

using namespace velmora::testing;
using Clock = std::chrono::steady_clock;

const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// A page like the service's signed-in application: some layout, a script
// that asks the bridge for the status and follows the status events.
const char* kSignedInPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Velmora</title>
<style>
body { font: 15px system-ui, sans-serif; margin: 0; background: #fff; display: grid; grid-template-columns: 260px 1fr; height: 100vh; }
nav { background: #f4f4f6; padding: 24px; } main { padding: 32px; overflow: auto; }
.card { border: 1px solid #ddd; border-radius: 12px; padding: 16px; margin: 12px 0; box-shadow: 0 1px 3px #0001; }
</style></head>
<body><nav><h2>Velmora</h2><p>Signed in as bench</p><button data-open-settings>Settings</button></nav>
<main><h1>Integrations</h1><div id="status" class="card">Loading…</div><div id="list"></div></main>
<script>
const list = document.getElementById('list');
for (let i = 0; i < 200; i++) {
  const card = document.createElement('div');
  card.className = 'card';
  card.textContent = 'Conversation ' + i + ': ' + 'lorem ipsum dolor sit amet '.repeat(8);
  list.appendChild(card);
}
function show(detail) { document.getElementById('status').textContent = JSON.stringify(detail); }
window.addEventListener('velmora:desktop-status', (event) => show(event.detail));
if (window.VelmoraZovovud) window.VelmoraZovovud.status().then(show, (error) => show(String(error)));
</script></body></html>)HTML";

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Sizes in kB of one process, all 0 when it is gone. PSS shares each page
// among the processes that map it, so it moves when other programs map the
// same libraries (other WebKit users on the machine); USS, the pages this
// process alone maps, does not.
struct Sizes {
    long pss = 0, rss = 0, uss = 0;
};

Sizes sizesOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    Sizes sizes;
    while (std::getline(in, line)) {
        auto value = [&](const char* key) { return std::atol(line.c_str() + std::strlen(key)); };
        if (startsWith(line, "Pss:")) sizes.pss = value("Pss:");
        else if (startsWith(line, "Rss:")) sizes.rss = value("Rss:");
        else if (startsWith(line, "Private_Clean:")) sizes.uss += value("Private_Clean:");
        else if (startsWith(line, "Private_Dirty:")) sizes.uss += value("Private_Dirty:");
    }
    return sizes;
}

struct ProcessInfo {
    pid_t pid;
    pid_t parent;
    std::string name;
};

std::vector<ProcessInfo> processTable() {
    std::vector<ProcessInfo> table;
    DIR* proc = opendir("/proc");
    if (!proc) return table;
    while (dirent* entry = readdir(proc)) {
        pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        ProcessInfo info{pid, 0, stat.substr(open + 1, close - open - 1)};
        std::istringstream rest(stat.substr(close + 2));
        char state;
        rest >> state >> info.parent;
        table.push_back(info);
    }
    closedir(proc);
    return table;
}

// The application and everything below it, by role.
struct Sample {
    std::map<std::string, Sizes> byRole;
    void add(const std::string& role, const Sizes& sizes) {
        auto& sum = byRole[role];
        sum.pss += sizes.pss;
        sum.rss += sizes.rss;
        sum.uss += sizes.uss;
    }
};

std::string roleOf(const std::string& name) {
    if (startsWith(name, "WebKitWebProces")) return "WebKitWebProcess";
    if (startsWith(name, "WebKitNetworkPr")) return "WebKitNetworkProcess";
    if (startsWith(name, "WebKitGPUProces")) return "WebKitGPUProcess";
    return "other (" + name + ")";
}

Sample sample(pid_t application) {
    auto table = processTable();
    Sample result;
    result.add("application", sizesOf(application));
    std::vector<pid_t> frontier{application};
    while (!frontier.empty()) {
        pid_t parent = frontier.back();
        frontier.pop_back();
        for (const auto& process : table) {
            if (process.parent != parent) continue;
            frontier.push_back(process.pid);
            result.add(roleOf(process.name), sizesOf(process.pid));
        }
    }
    return result;
}

// The largest mappings of one process by PSS, each file (or [heap], [anon]…)
// summed over its mappings, in MB.
void printMappings(pid_t pid, std::size_t count) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, Sizes> byName;
    std::string line, name;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (!first.empty() && first.back() != ':') {
            std::string permissions, offset, device, inode;
            fields >> permissions >> offset >> device >> inode;
            std::getline(fields >> std::ws, name);
            if (name.empty()) name = "[anon]";
            continue;
        }
        long value = 0;
        fields >> value;
        if (first == "Pss:") byName[name].pss += value;
        else if (first == "Rss:") byName[name].rss += value;
        else if (first == "Private_Clean:" || first == "Private_Dirty:") byName[name].uss += value;
    }
    std::vector<std::pair<std::string, Sizes>> sorted(byName.begin(), byName.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.pss > b.second.pss; });
    std::printf("  largest mappings of the application (PSS / USS / RSS MB):\n");
    for (std::size_t i = 0; i < sorted.size() && i < count; ++i) {
        const auto& [mapping, sizes] = sorted[i];
        std::printf("    %6.1f %6.1f %6.1f  %s\n", sizes.pss / 1024.0, sizes.uss / 1024.0, sizes.rss / 1024.0,
                    mapping.c_str());
    }
    std::fflush(stdout);
}

void takeScreenshot(const std::string& file) {
    std::string command = "import -window root '" + file + "'";
    if (std::system(command.c_str()) != 0) std::cerr << "no screenshot\n";
}

void print(const std::string& title, const Sample& s) {
    std::printf("%s\n", title.c_str());
    Sizes total;
    std::string largest;
    long most = -1;
    for (auto& [role, sizes] : s.byRole) {
        std::printf("  %-30s PSS %6.1f MB  USS %6.1f MB  RSS %6.1f MB\n", role.c_str(), sizes.pss / 1024.0,
                    sizes.uss / 1024.0, sizes.rss / 1024.0);
        total.pss += sizes.pss;
        total.uss += sizes.uss;
        if (sizes.pss > most) most = sizes.pss, largest = role;
    }
    std::printf("  %-30s PSS %6.1f MB  USS %6.1f MB  (largest: %s)\n", "total", total.pss / 1024.0,
                total.uss / 1024.0, largest.c_str());
    std::fflush(stdout);
}

// Sends the window manager's close request to the window named "Velmora",
// as a click on its close button does.
bool closeWindow() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned count = 0;
    bool sent = false;
    Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    if (XQueryTree(display, root, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !sent; ++i) {
            char* name = nullptr;
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
            if (XFetchName(display, children[i], &name) && name && std::strcmp(name, "Velmora") == 0) {
                XEvent event{};
                event.xclient.type = ClientMessage;
                event.xclient.window = children[i];
                event.xclient.message_type = protocols;
                event.xclient.format = 32;
                event.xclient.data.l[0] = static_cast<long>(deleteWindow);
                event.xclient.data.l[1] = CurrentTime;
                XSendEvent(display, children[i], False, NoEventMask, &event);
                sent = true;
            }
            if (name) XFree(name);
        }
        if (children) XFree(children);
    }
    XFlush(display);
    XCloseDisplay(display);
    return sent;
}

// A private copy of the system bundle with the certificate added, over the
// real one for this process and its children.
void trustInThisNamespace(const std::string& certificatePEM, const std::string& folder) {
    if (unshare(CLONE_NEWNS) != 0) {
        std::perror("unshare (run as root)");
        std::exit(2);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("mount --make-rprivate /");
        std::exit(2);
    }
    std::string bundle = folder + "/ca-certificates.crt";
    std::ofstream(bundle) << readFile(kSystemBundle) << "\n" << certificatePEM;
    if (mount(bundle.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0) {
        std::perror("bind mount of the CA bundle");
        std::exit(2);
    }
}

// The floor: a process that only initialises GTK (what the tray needs), and
// one that also maps WebKitGTK without making a view. Measured 10 s after
// start, alone.
int measureFloor() {
    struct Variant {
        const char* title;
        bool webKit;
    };
    for (Variant variant : {Variant{"floor: GTK initialised", false},
                            Variant{"floor: GTK initialised, WebKitGTK loaded, no view", true}}) {
        pid_t child = fork();
        if (child == 0) {
            void* gtk = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_GLOBAL);
            auto init = gtk ? reinterpret_cast<int (*)(int*, char***)>(dlsym(gtk, "gtk_init_check")) : nullptr;
            if (!init || !init(nullptr, nullptr)) _exit(1);
            if (variant.webKit && !dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_GLOBAL)) _exit(1);
            pause();
            _exit(0);
        }
        std::this_thread::sleep_for(std::chrono::seconds(10));
        print(variant.title, sample(child));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string executable = VELMORA_EXECUTABLE;
    int openSeconds = 30;
    int closedSeconds = 150;
    std::string screenshot;  // prefix of the screen's pictures (ImageMagick's import)
    std::size_t mappings = 0;
    if (argc == 2 && std::string(argv[1]) == "--floor") return measureFloor();
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--executable") executable = argv[i + 1];
        else if (option == "--open-seconds") openSeconds = std::atoi(argv[i + 1]);
        else if (option == "--closed-seconds") closedSeconds = std::atoi(argv[i + 1]);
        else if (option == "--screenshot") screenshot = argv[i + 1];
        else if (option == "--mappings") mappings = static_cast<std::size_t>(std::atoi(argv[i + 1]));
    }
    if (!std::getenv("DISPLAY")) {
        std::cerr << "Run inside tests/support/desktop-session.\n";
        return 2;
    }

    char folderTemplate[] = "/tmp/velmora-memory-bench.XXXXXX";
    std::string home = mkdtemp(folderTemplate);
    SelfSignedCertificate certificate;
    trustInThisNamespace(certificate.certificatePEM(), home);

    std::atomic<int> sessions{0};
    std::atomic<int> signedInPages{0};
    std::string base;
    LoopbackHttpsServer service(certificate, [&](const RecordedRequest& request) -> CannedResponse {
        const std::string& path = request.path;
        if (path == "/api/cli/v1/usage") return {200, "{}"};
        if (path == "/api/remote/account") return {200, R"({"signedIn":true,"username":"bench"})"};
        if (path == "/api/zovovud/session" && request.method == "POST") {
            return {200, nlohmann::json{{"url", base + "/api/zovovud/session?token=t" + std::to_string(++sessions)}}.dump()};
        }
        if (startsWith(path, "/api/zovovud/session?")) {
            return {302, "", {{"Location", "/home"}, {"Set-Cookie", "session=bench; Secure; HttpOnly; Path=/"}}};
        }
        if (path == "/home") {
            ++signedInPages;
            return {200, kSignedInPage, {{"Content-Type", "text/html; charset=utf-8"}}};
        }
        return {404, ""};
    });
    base = service.baseURL();

    std::string velmoraFolder = home + "/.velmora";
    mkdir(velmoraFolder.c_str(), 0700);
    std::ofstream(velmoraFolder + "/credentials") << "vlm_guest_memorybench0000000000\n";

    auto launch = [&](const std::string& logName) {
        pid_t child = fork();
        if (child == 0) {
            setpgid(0, 0);
            setenv("HOME", home.c_str(), 1);
            setenv("VELMORA_SERVICE_URL", base.c_str(), 1);
            setenv("VELMORA_CLI_GATEWAY_URL", base.c_str(), 1);
            std::string log = home + "/" + logName;
            int output = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            dup2(output, 1);
            dup2(output, 2);
            execl(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return child;
    };
    pid_t application = launch("app.log");
    auto stop = [&] {
        kill(-application, SIGTERM);
        for (int i = 0; i < 100 && waitpid(application, nullptr, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(-application, SIGKILL);
        waitpid(application, nullptr, 0);
        std::string command = "rm -rf '" + home + "'";
        if (std::system(command.c_str()) != 0) std::cerr << "could not remove " << home << "\n";
    };

    std::printf("executable: %s\n", executable.c_str());
    auto deadline = Clock::now() + std::chrono::seconds(120);
    while (signedInPages == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (signedInPages == 0) {
        std::cerr << "The window never asked for the signed-in page. The application said:\n"
                  << readFile(home + "/app.log");
        stop();
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(openSeconds));
    print("window open on the signed-in page (" + std::to_string(openSeconds) + " s after it loaded)", sample(application));
    if (!screenshot.empty()) takeScreenshot(screenshot + "-open.png");

    if (!closeWindow()) {
        std::cerr << "No window named Velmora to close.\n";
        stop();
        return 1;
    }
    auto closedAt = Clock::now();
    for (int elapsed = 30; elapsed <= closedSeconds; elapsed += 30) {
        std::this_thread::sleep_until(closedAt + std::chrono::seconds(elapsed));
        print("window closed for " + std::to_string(elapsed) + " s", sample(application));
        if (mappings && elapsed + 30 > closedSeconds) printMappings(application, mappings);
    }

    // Shown again, as a second launch asks the running application to.
    int loadsBefore = signedInPages;
    pid_t again = launch("again.log");
    waitpid(again, nullptr, 0);
    deadline = Clock::now() + std::chrono::seconds(120);
    while (signedInPages == loadsBefore && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (signedInPages > loadsBefore) {
        std::this_thread::sleep_for(std::chrono::seconds(openSeconds));
        print("window shown again (" + std::to_string(openSeconds) + " s after the page loaded)", sample(application));
        if (!screenshot.empty()) takeScreenshot(screenshot + "-again.png");
    } else {
        std::printf("window shown again: no new page within 120 s\n");
    }
    std::printf("session bootstraps: %d, signed-in page loads: %d\n", sessions.load(), signedInPages.load());
    stop();
    return 0;
}
