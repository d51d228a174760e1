#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velmora {

// The desktop's Secret Service read in-process: what `secret-tool lookup
// NAME VALUE…` prints, without starting that program.
class SecretStore {
public:
    enum class Outcome {
        found,        // `secret` holds the item's secret, its bytes as stored
        notFound,     // the service answered: no such item
        failed,       // no service reachable, an error, or no answer within the time-out
        unsupported,  // cannot be read in-process here: run secret-tool instead
    };
    struct Lookup {
        Outcome outcome = Outcome::failed;
        std::string secret;
    };

    virtual ~SecretStore() = default;
    // The first item whose attributes include all of `attributes`. Blocks the
    // calling thread for at most `timeoutSeconds`, so never the thread of a
    // running main loop. Never throws.
    virtual Lookup lookup(const std::vector<std::pair<std::string, std::string>>& attributes,
                          double timeoutSeconds) = 0;
};

}  // namespace velmora
