#pragma once

#include "platform/Http.hpp"

namespace velmora {

// One curl easy handle per request: no cookie engine, no cache, redirects
// not followed, the system's certificate store.
class CurlHttpClient final : public HttpClient {
public:
    CurlHttpClient();
    HttpResponse send(const HttpRequest& request) override;
};

}  // namespace velmora
