#pragma once

#include "platform/Platform.hpp"

#include <functional>
#include <string>
#include <vector>

#include "app/Doctor.hpp"
#include "platform/Applications.hpp"
#include "platform/CodeSignature.hpp"
#include "platform/CommandRunner.hpp"
#include "platform/Config.hpp"
#include "platform/Environment.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Http.hpp"
#include "platform/Process.hpp"
#include "platform/ProxyResolver.hpp"
#include "platform/SessionBus.hpp"

namespace velmora {

// What the doctor's checks look at. They only read: no file is written, no
// lease or lock taken, nothing installed or switched. Everything here must
// outlive the process's remaining work (a late check still runs).
struct DoctorFacilities {
    Environment& environment;
    FileSystem& files;
    CommandRunner& commands;
    Processes& processes;
    HttpClient& http;
    Applications& applications;
    SessionBus& bus;
    const CodeSignature& tavikSignature;
    Config config;
    // The tools' lookup (npm, nvm, Homebrew, the login shell's PATH) runs on
    // a platform; without one the tools count as not found.
    Platform* platform = nullptr;
    // The program's proxy decision, and a CONNECT through a proxy to
    // host:port (empty when the tunnel opened, else why not); without them
    // the proxy row is not checked.
    const ProxyResolver* proxies = nullptr;
    std::function<std::string(const ProxyServer& proxy, const std::string& host, int port)> probeTunnel;
};

// Every integration, end to end, in the order the table shows them.
std::vector<DoctorCheck> doctorChecks(DoctorFacilities& facilities);

}  // namespace velmora
