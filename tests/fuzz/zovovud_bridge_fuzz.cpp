// What the window reads from outside: a script message body from the page,
// and the service's replies to the session and device-link requests. Nothing
// may crash; a parsed request must come back in its reply unchanged; a
// session URL accepted must be on the service's origin.
#include <cstdint>
#include <string>

#include "FuzzCheck.hpp"
#include "platform/Json.hpp"
#include "platform/WebURL.hpp"
#include "window/ZovovudBridgeMessage.hpp"
#include "window/ZovovudSessionRequests.hpp"

namespace {

constexpr const char* kService = "https://service.example:8443";

// Answers every request with the fuzzer's bytes as the body.
class ReplyingClient final : public velmora::HttpClient {
public:
    ReplyingClient(long status, std::string body) : status_(status), body_(std::move(body)) {}
    velmora::HttpResponse send(const velmora::HttpRequest&) override {
        velmora::HttpResponse response;
        response.status = status_;
        response.body = body_;
        return response;
    }

private:
    long status_;
    std::string body_;
};

void checkReplyCarriesTheId(const std::optional<std::string>& script, const std::string& id) {
    if (!script) return;
    const std::string prefix = "window.__velmoraZovovudResolve(";
    FUZZ_CHECK(script->rfind(prefix, 0) == 0 && script->ends_with(");"));
    auto message = velmora::parseUntrustedJsonObject(script->substr(prefix.size(), script->size() - prefix.size() - 2));
    FUZZ_CHECK(message && (*message)["id"] == id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    if (size == 0) return 0;
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            auto message = parseZovovudBridgeMessage(body);
            if (!message) return 0;
            FUZZ_CHECK(message->payload.is_object());
            checkReplyCarriesTheId(zovovudReplyScript(message->id, message->payload), message->id);
            checkReplyCarriesTheId(zovovudRejectScript(message->id, message->action, message->action), message->id);
            return 0;
        }
        case 1: {
            long status = data[0] < 128 ? 200 : 409;
            ReplyingClient http(status, body);
            auto result = requestZovovudSessionURL(http, kService, "session", "", "vlm_guest_fuzz");
            if (const auto* url = std::get_if<std::string>(&result)) {
                FUZZ_CHECK(status == 200 && isServiceHTTPSURL(*url, kService));
                FUZZ_CHECK(parseWebURL(*url)->path == "/api/zovovud/session");
            } else {
                FUZZ_CHECK(!std::get<ZovovudSessionFailure>(result).error.message.empty());
            }
            return 0;
        }
        default: {
            ReplyingClient http(201, body);
            auto code = requestZovovudDeviceLinkCode(http, kService, "vlm_guest_fuzz");
            FUZZ_CHECK(!code || (code->size() == 24 && isZovovudAppSession(*code)));
            return 0;
        }
    }
}
