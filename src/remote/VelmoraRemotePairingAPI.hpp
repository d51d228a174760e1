#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "platform/Error.hpp"
#include "platform/Platform.hpp"
#include "remote/BarRemoteAccountStatus.hpp"

namespace velmora {

// The two account calls of "/api/remote/account". Each runs its request on
// the global queue and calls its completion on the main thread exactly once.
// The task uses the platform's HTTP client and main queue, so the platform
// must outlive the global queue's tasks (the application cuts requests short
// and drains the queue when it quits).
// Errors are in the domain "VelmoraBarRemotePairing" with the HTTP status as
// their code, except transport failures, which come as the HTTP client's.
class VelmoraRemotePairingAPI {
public:
    using AccountStatusResult = std::variant<BarRemoteAccountStatus, Error>;
    using AccountStatusCompletion = std::function<void(const AccountStatusResult&)>;
    // None on success.
    using SignOutCompletion = std::function<void(const std::optional<Error>&)>;

    static void accountStatus(Platform& platform, const std::string& accessToken, AccountStatusCompletion completion);
    // The same request, answered on the calling thread (blocks; never on the main thread).
    static AccountStatusResult accountStatusNow(HttpClient& http, const std::string& serviceBaseURL,
                                                const std::string& accessToken);
    static void signOut(Platform& platform, const std::string& accessToken, const std::string& deviceId,
                        SignOutCompletion completion);
};

}  // namespace velmora
