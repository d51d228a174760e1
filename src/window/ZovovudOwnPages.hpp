#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace velmora {

// The window's own pages, loaded from strings. Each paints an opaque
// background with text colours that follow the desktop's light or dark style.

// The account link did not finish.
std::string zovovudReconnectPage();
// The service's page could not be loaded; the window tries again by itself.
std::string zovovudUnreachablePage();

// The service's address is not https, so the window shows none of its pages:
// the page says so, names the address and shows this computer's connection.
// `remote` is the connection's {"state", "detail"} (anything else: not known).
std::string zovovudPlainServicePage(const std::string& serviceBaseURL, const nlohmann::json& remote);

}  // namespace velmora
