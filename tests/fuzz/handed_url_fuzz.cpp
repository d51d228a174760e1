// What the window hands to the desktop for a page's address. Nothing may
// crash; what is handed on is itself handed on unchanged (a rebuilt mail
// address keeps no field but to, cc, subject and body), and only web, mail
// and telephone addresses are ever handed on.
#include <cstdint>
#include <string>

#include "FuzzCheck.hpp"
#include "platform/WebURL.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto handed = velmora::urlHandedToDesktop(text);
    if (!handed) return 0;
    FUZZ_CHECK(velmora::isHandedToDesktop(text));
    auto url = velmora::parseWebURL(*handed);
    FUZZ_CHECK(url.has_value());
    FUZZ_CHECK(url->scheme == "https" || url->scheme == "http" || url->scheme == "mailto" || url->scheme == "tel");
    FUZZ_CHECK(velmora::urlHandedToDesktop(*handed) == handed);
    if (url->scheme == "mailto") {
        FUZZ_CHECK(!url->fragment);
        std::string query = url->query.value_or("");
        for (std::size_t start = 0; start < query.size();) {
            auto end = query.find('&', start);
            if (end == std::string::npos) end = query.size();
            std::string name = query.substr(start, query.find('=', start) - start);
            FUZZ_CHECK(name == "to" || name == "cc" || name == "subject" || name == "body");
            start = end + 1;
        }
    }
    return 0;
}
