#pragma once

#include "platform/Environment.hpp"
#include "platform/SecretStore.hpp"

namespace velmora {

// Reads the Secret Service through libsecret, opened with dlopen on the first
// look-up that needs it, in place of starting Debian's secret-tool (a program
// of its own loading libsecret, GIO and libgcrypt on every call). It answers
// only where secret-tool would be that program: when the secret-tool our PATH
// names is another one (a wrapper), or libsecret cannot be opened, the look-up
// is `unsupported` and the caller runs secret-tool as before. Without a
// session bus it fails at once, before opening anything.
class LibsecretStore final : public SecretStore {
public:
    // `environment` is the process's own: libsecret reaches the session bus
    // named there (GDBus reads the process's variables); it is read here for
    // the PATH and to fail fast without a bus.
    explicit LibsecretStore(const Environment& environment);
    Lookup lookup(const std::vector<std::pair<std::string, std::string>>& attributes,
                  double timeoutSeconds) override;
    // Opens libsecret now if a look-up would use it. The dynamic loader opens
    // one library at a time, whatever the thread: a caller that also opens
    // other libraries in the background starts them after this, so that they
    // load while the look-up waits for the service instead of holding it up.
    void prepare() const;

private:
    bool readsLikeSecretTool() const;
    bool sessionBusReachable() const;

    const Environment& environment_;
};

}  // namespace velmora
