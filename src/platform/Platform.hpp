#pragma once

// platform/: interfaces over the operating system; their Linux implementations are in platform/linux/.
// How the folders fit together: docs/architecture.md.

#include "platform/Applications.hpp"
#include "platform/Clock.hpp"
#include "platform/CommandRunner.hpp"
#include "platform/Config.hpp"
#include "platform/Dispatch.hpp"
#include "platform/Environment.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Http.hpp"
#include "platform/NetworkEvents.hpp"
#include "platform/Process.hpp"
#include "platform/ToolSearch.hpp"
#include "platform/WebSocket.hpp"

namespace velmora {

class RunningTasks;

// The operating-system facilities, handed to every component by reference.
// The composition root fills it with the Linux implementations; tests with
// fakes or with the real ones pointed at temporary folders.
struct Platform {
    Dispatch& dispatch;
    Clock& clock;
    Processes& processes;
    FileSystem& files;
    Applications& applications;
    Environment& environment;
    CommandRunner& commands;
    HttpClient& http;
    WebSocketConnector& webSockets;
    Config config;
    // Network and sleep events; none unless the composition root watches them.
    NetworkEvents& networkEvents = NetworkEvents::none();
    // Shared by the tool lookups (locateTool) of this platform.
    std::shared_ptr<LoginShellPathCache> loginShellPath = std::make_shared<LoginShellPathCache>();
    // Hears of every task from the phone while it runs (platform/RunningTasks.hpp);
    // none unless the composition root keeps one.
    std::shared_ptr<RunningTasks> runningTasks;
};

}  // namespace velmora
