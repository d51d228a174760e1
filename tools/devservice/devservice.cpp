// velmora-devservice: a stand-in for the Velmora service on loopback.
//
//   velmora-devservice serve [--port N] [--relay-base ws[s]://HOST[:PORT]]
//       Serves the HTTP API the application calls and the relay WebSocket,
//       until interrupted. Relay tickets point to the relay base (by default
//       ws:// and the host the ticket request named).
//   velmora-devservice phone --service URL --channel C --method M [--params JSON] [--id ID] [--timeout S]
//   velmora-devservice phone --service URL --channel C --raw TEXT [--timeout S]
//       Sends one device request (or a raw payload) to the connected
//       computer on a channel and prints the payload it answers with.
//   velmora-devservice drop --service URL          closes the computer's relay connection
//   velmora-devservice ticket-status --service URL N   answers ticket requests with status N (0: normally)
//   velmora-devservice state --service URL         prints what the service saw

#include <signal.h>

#include <cstring>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "DevServer.hpp"
#include "platform/linux/CurlHttpClient.hpp"

namespace {

using json = nlohmann::json;

const char* const kUsage =
    "usage: velmora-devservice serve [--port N] [--relay-base ws[s]://HOST[:PORT]]\n"
    "       velmora-devservice phone --service URL --channel C (--method M [--params JSON] [--id ID] | --raw TEXT) [--timeout S]\n"
    "       velmora-devservice drop|state --service URL\n"
    "       velmora-devservice ticket-status --service URL N\n"
    "\n"
    "  serve          serves the service's HTTP API and relay WebSocket on 127.0.0.1 until interrupted\n"
    "  phone          sends one device request (or a raw payload) to the connected computer and prints its answer\n"
    "  drop           closes the computer's relay connection (it reconnects)\n"
    "  state          prints what the service saw\n"
    "  ticket-status  makes relay ticket requests fail with HTTP status N (0: answer them normally again)\n";

// Wrong arguments: the usage on standard error, status 2.
int usage() {
    std::cerr << kUsage;
    return 2;
}

int serve(const std::map<std::string, std::string>& options) {
    velmora::devservice::DevServerOptions serverOptions;
    if (auto it = options.find("port"); it != options.end()) serverOptions.port = std::stoi(it->second);
    if (auto it = options.find("relay-base"); it != options.end()) serverOptions.relayBase = it->second;
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    velmora::devservice::DevServer server(serverOptions);
    std::cout << "Velmora devservice listening on http://127.0.0.1:" << server.port() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
    return 0;
}

int call(const std::string& method, const std::string& url, const json& body, double timeout) {
    velmora::CurlHttpClient http;
    velmora::HttpRequest request;
    request.method = method;
    request.url = url;
    request.headers["Content-Type"] = "application/json";
    if (!body.is_null()) request.body = body.dump();
    request.timeoutSeconds = timeout;
    auto response = http.send(request);
    if (response.status == 0) {
        std::cerr << "The devservice did not answer: " << response.transportError << "\n";
        return 1;
    }
    json reply = json::parse(response.body, nullptr, false);
    if (response.status >= 300) {
        std::cerr << (reply.is_object() && reply["error"].is_string() ? reply["error"].get<std::string>() : response.body) << "\n";
        return 1;
    }
    if (reply.is_object() && reply.contains("payload") && reply["payload"].is_string()) {
        json payload = json::parse(reply["payload"].get<std::string>(), nullptr, false);
        std::cout << (payload.is_discarded() ? reply["payload"].get<std::string>() : payload.dump(2)) << "\n";
    } else {
        std::cout << (reply.is_discarded() ? response.body : reply.dump(2)) << "\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::cout << kUsage;
        return 0;
    }
    std::map<std::string, std::string> options;
    std::vector<std::string> positional;
    for (int i = 2; i < argc; ++i) {
        if (std::strncmp(argv[i], "--", 2) == 0 && i + 1 < argc) {
            options[argv[i] + 2] = argv[i + 1];
            ++i;
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (command == "serve") return serve(options);
    auto service = options.find("service");
    if (service == options.end()) return usage();
    std::string base = service->second;
    if (command == "phone") {
        if (!options.count("channel")) return usage();
        std::string payload;
        if (options.count("raw")) {
            payload = options["raw"];
        } else if (options.count("method")) {
            json params = options.count("params") ? json::parse(options["params"], nullptr, false) : json::object();
            if (params.is_discarded()) {
                std::cerr << "--params is not JSON.\n";
                return 2;
            }
            json id = options.count("id") ? json::parse(options["id"], nullptr, false) : json(1);
            if (id.is_discarded()) id = options["id"];
            payload = json{{"id", id}, {"method", options["method"]}, {"params", params}}.dump();
        } else {
            return usage();
        }
        double timeout = options.count("timeout") ? std::stod(options["timeout"]) : 30.0;
        return call("POST", base + "/_dev/phone",
                    {{"channel", options["channel"]}, {"payload", payload}, {"timeout", timeout}}, timeout + 5);
    }
    if (command == "drop") return call("POST", base + "/_dev/drop", json::object(), 10);
    if (command == "state") return call("GET", base + "/_dev/state", nullptr, 10);
    if (command == "ticket-status" && positional.size() == 1) {
        return call("POST", base + "/_dev/ticket-status", {{"status", std::stoi(positional[0])}}, 10);
    }
    return usage();
}
