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
    ~LibsecretStore() override;
    LibsecretStore(const LibsecretStore&) = delete;
    LibsecretStore& operator=(const LibsecretStore&) = delete;
    Lookup lookup(const std::vector<std::pair<std::string, std::string>>& attributes,
                  double timeoutSeconds) override;
    // Opens libsecret and connects to the session bus now if a look-up would
    // use them. While a library is being opened (on any thread) glibc starts
    // no thread and opens no other library, and both connecting and libsecret
    // need that: a caller that also opens libraries in the background starts
    // them after this, so that they load while the look-up waits for the
    // service instead of holding it up.
    void prepare();

private:
    bool readsLikeSecretTool() const;
    bool sessionBusReachable() const;

    const Environment& environment_;
    void* connection_ = nullptr;  // the session bus, kept from prepare()
};

}  // namespace velmora
