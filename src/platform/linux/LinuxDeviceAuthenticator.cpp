#include "platform/linux/LinuxDeviceAuthenticator.hpp"

#include "platform/linux/GioLibrary.hpp"
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace velmora {
namespace {

constexpr const char* kUnavailableMessage = "Set up Touch ID or a Mac login password to unlock Velmora.";
constexpr const char* kCancelledMessage = "Unlock was cancelled.";
constexpr const char* kRetryNote = "\n\nThat password was not accepted. Try again.";

constexpr guint32 kAllowUserInteraction = 1;

// The start time of this process in clock ticks since boot, as polkit reads it.
guint64 processStartTime() {
    std::ifstream file("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // Field 3 (state) is the first after the name; the start time is field 22.
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 22) return std::strtoull(field.c_str(), nullptr, 10);
    }
    return 0;
}

class SystemPolkitAuthority final : public PolkitAuthority {
public:
    // Without GIO there is no bus to ask: every check is unanswered.
    SystemPolkitAuthority() : gio_(GioLibrary::get()), cancellable_(gio_ ? gio_->cancellable_new() : nullptr) {}
    ~SystemPolkitAuthority() override {
        if (cancellable_) gio_->object_unref(cancellable_);
    }

    PolkitAnswer check(const std::string& action) override {
        PolkitAnswer answer;
        if (!gio_) return answer;
        GError* error = nullptr;
        gchar* address = gio_->dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancellable_, &error);
        if (!address) {
            g_clear_error(&error);
            return answer;
        }
        // A private connection: the shared system bus connection would end
        // the process when the bus goes away.
        GDBusConnection* connection = gio_->dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable_, &error);
        g_free(address);
        if (!connection) {
            g_clear_error(&error);
            return answer;
        }
        GVariantBuilder subject;
        g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&subject, "{sv}", "pid", g_variant_new_uint32(static_cast<guint32>(::getpid())));
        g_variant_builder_add(&subject, "{sv}", "start-time", g_variant_new_uint64(processStartTime()));
        g_variant_builder_add(&subject, "{sv}", "uid", g_variant_new_int32(static_cast<gint32>(::getuid())));
        GVariantBuilder details;
        g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
        GVariant* parameters = g_variant_new("((sa{sv})sa{ss}us)", "unix-process", &subject, action.c_str(), &details,
                                             kAllowUserInteraction, "");
        // No time-out: the member may take their time with the dialog; a
        // cancel ends the wait.
        GVariant* reply = gio_->dbus_connection_call_sync(
            connection, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
            "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization", parameters, G_VARIANT_TYPE("((bba{ss}))"),
            G_DBUS_CALL_FLAGS_NONE, G_MAXINT, cancellable_, &error);
        if (reply) {
            answer.kind = PolkitAnswer::Kind::reply;
            gboolean authorized = FALSE, challenge = FALSE;
            GVariantIter* iterator = nullptr;
            g_variant_get(reply, "((bba{ss}))", &authorized, &challenge, &iterator);
            answer.authorized = authorized;
            answer.challenge = challenge;
            const gchar* key = nullptr;
            const gchar* value = nullptr;
            while (g_variant_iter_next(iterator, "{&s&s}", &key, &value)) answer.details[key] = value;
            g_variant_iter_free(iterator);
            g_variant_unref(reply);
        } else if (error && !g_error_matches(error, gio_->io_error_quark(), G_IO_ERROR_CANCELLED)) {
            answer.kind = PolkitAnswer::Kind::error;
            if (gchar* name = gio_->dbus_error_get_remote_error(error)) {
                answer.errorName = name;
                g_free(name);
            }
            gio_->dbus_error_strip_remote_error(error);
            answer.errorMessage = error->message ? error->message : "";
        }
        g_clear_error(&error);
        gio_->dbus_connection_close_sync(connection, nullptr, nullptr);
        gio_->object_unref(connection);
        return answer;
    }

    void cancel() override {
        if (cancellable_) gio_->cancellable_cancel(cancellable_);
    }

private:
    const GioLibrary* gio_;
    GCancellable* cancellable_;
};

}  // namespace

PolkitVerdict polkitVerdict(const PolkitAnswer& answer) {
    switch (answer.kind) {
    case PolkitAnswer::Kind::reply:
        if (answer.authorized) return PolkitVerdict::authenticated;
        // Still a challenge after an interactive check: no agent was there to
        // ask. Otherwise the agent asked and the member dismissed it or failed.
        return answer.challenge ? PolkitVerdict::fallBack : PolkitVerdict::cancelled;
    case PolkitAnswer::Kind::error:
        if (answer.errorName == "org.freedesktop.PolicyKit1.Error.Cancelled") return PolkitVerdict::cancelled;
        // No polkit on the bus, an action it does not know (a per-user
        // install has none), no agent, or a call it refused: it never asked.
        return PolkitVerdict::fallBack;
    case PolkitAnswer::Kind::unavailable:
        return PolkitVerdict::fallBack;
    }
    return PolkitVerdict::fallBack;
}

std::shared_ptr<PolkitAuthority> makeSystemPolkitAuthority() { return std::make_shared<SystemPolkitAuthority>(); }

Error LinuxDeviceAuthenticator::unavailableError() { return Error(kDomain, 1, kUnavailableMessage); }
Error LinuxDeviceAuthenticator::cancelledError() { return Error(kDomain, 2, kCancelledMessage); }

std::shared_ptr<LinuxDeviceAuthenticator> LinuxDeviceAuthenticator::create(Dispatch& dispatch, PasswordPrompt askPassword,
                                                                           Options options) {
    return std::shared_ptr<LinuxDeviceAuthenticator>(
        new LinuxDeviceAuthenticator(dispatch, std::move(askPassword), std::move(options)));
}

LinuxDeviceAuthenticator::LinuxDeviceAuthenticator(Dispatch& dispatch, PasswordPrompt askPassword, Options options)
    : dispatch_(dispatch), askPassword_(std::move(askPassword)), options_(std::move(options)) {
    if (!options_.polkit) options_.polkit = makeSystemPolkitAuthority();
}

// A check waiting on the desktop's dialog ends; its outcome finds no owner.
LinuxDeviceAuthenticator::~LinuxDeviceAuthenticator() { options_.polkit->cancel(); }

void LinuxDeviceAuthenticator::stop() {
    stopped_ = true;
    options_.polkit->cancel();
}

void LinuxDeviceAuthenticator::authenticate(const std::string& reason,
                                            std::function<void(std::optional<Error>)> completion) {
    if (stopped_) return completion(cancelledError());
    std::weak_ptr<LinuxDeviceAuthenticator> weak = weak_from_this();
    // The check holds the authority, never the authenticator, so releasing
    // the authenticator cancels a check that waits.
    dispatch_.global().async([weak, polkit = options_.polkit, action = options_.polkitAction, reason,
                              completion = std::move(completion), &dispatch = dispatch_]() mutable {
        PolkitVerdict verdict = polkitVerdict(polkit->check(action));
        dispatch.main().async([weak, verdict, reason, completion = std::move(completion)]() mutable {
            auto self = weak.lock();
            if (!self || self->stopped_) return;
            switch (verdict) {
            case PolkitVerdict::authenticated:
                return completion(std::nullopt);
            case PolkitVerdict::cancelled:
                return completion(cancelledError());
            case PolkitVerdict::fallBack:
                return self->askPassword(reason, 1, std::move(completion));
            }
        });
    });
}

void LinuxDeviceAuthenticator::askPassword(const std::string& reason, int attempt,
                                           std::function<void(std::optional<Error>)> completion) {
    if (stopped_) return;
    if (!pamAvailable() || !askPassword_ || options_.user.empty()) return completion(unavailableError());
    std::weak_ptr<LinuxDeviceAuthenticator> weak = weak_from_this();
    std::string shown = attempt > 1 ? reason + kRetryNote : reason;
    askPassword_(shown, [weak, reason, attempt, completion = std::move(completion)](
                            std::optional<std::string> password) mutable {
        auto self = weak.lock();
        if (!self || self->stopped_) return;
        if (!password) return completion(cancelledError());
        // Wiped when the check is done, or when it never runs.
        std::shared_ptr<std::vector<char>> secret(new std::vector<char>(password->begin(), password->end()),
                                                  [](std::vector<char>* bytes) {
                                                      if (!bytes->empty()) ::explicit_bzero(bytes->data(), bytes->size());
                                                      delete bytes;
                                                  });
        ::explicit_bzero(password->data(), password->capacity());
        password.reset();
        self->dispatch_.global().async([weak, secret, pam = self->options_.pam, user = self->options_.user, reason,
                                        attempt, completion = std::move(completion),
                                        &dispatch = self->dispatch_]() mutable {
            PamOutcome outcome = pamAuthenticate(pam, user, *secret);
            dispatch.main().async([weak, outcome, reason, attempt, completion = std::move(completion)]() mutable {
                auto self = weak.lock();
                if (!self || self->stopped_) return;
                switch (outcome) {
                case PamOutcome::authenticated:
                    return completion(std::nullopt);
                case PamOutcome::rejected:
                    if (attempt < self->options_.passwordAttempts) {
                        return self->askPassword(reason, attempt + 1, std::move(completion));
                    }
                    return completion(cancelledError());
                case PamOutcome::unavailable:
                    return completion(unavailableError());
                }
            });
        });
    });
}

}  // namespace velmora
