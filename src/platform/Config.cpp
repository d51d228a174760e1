#include "platform/Config.hpp"

#include "platform/Constants.hpp"
#include "platform/Environment.hpp"

namespace velmora {
namespace {

std::string withoutTrailingSlash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

Config Config::fromEnvironment(const Environment& environment) {
    Config config;
    auto service = environment.get(constants::kServiceURLVariable);
    auto gateway = environment.get(constants::kCLIGatewayURLVariable);
    config.serviceBaseURL =
        withoutTrailingSlash(service && !service->empty() ? *service : constants::kDefaultServiceBaseURL);
    config.cliGatewayBaseURL =
        withoutTrailingSlash(gateway && !gateway->empty() ? *gateway : constants::kDefaultCLIGatewayBaseURL);
    return config;
}

std::string Config::installScriptURL() const { return serviceBaseURL + "/codex/install.sh"; }

}  // namespace velmora
