#include "platform/linux/LinuxDeviceAuthenticator.hpp"

#include "platform/linux/GioLibrary.hpp"
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velmora {
namespace {

constexpr const char* kUnavailableMessage = "Set up a login password or fingerprint on this computer to unlock Velmora.";
constexpr const char* kCancelledMessage = "Unlock was cancelled.";
constexpr const char* kRetryNote = "\n\nThat password was not accepted. Try again.";

constexpr guint32 kAllowUserInteraction = 1;
constexpr const char* kPolkitName = "org.freedesktop.PolicyKit1";
constexpr const char* kPolkitPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kPolkitInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr int kWithdrawTimeoutMs = 2000;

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

    PolkitAnswer check(const std::string& action, std::chrono::milliseconds deadline) override {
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
        // No details: polkit refuses them from a caller that is neither root
        // nor the action's owner, so the action's own message names the purpose.
        GVariantBuilder details;
        g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
        std::string cancellationId = "velmora-" + std::to_string(::getpid()) + "-" + std::to_string(++checks_);
        GVariant* parameters = g_variant_new("((sa{sv})sa{ss}us)", "unix-process", &subject, action.c_str(), &details,
                                             kAllowUserInteraction, cancellationId.c_str());
        // The member may take their time with the dialog, up to the deadline;
        // a cancel ends the wait sooner.
        int timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(deadline.count(), 1, G_MAXINT));
        GVariant* reply = gio_->dbus_connection_call_sync(
            connection, kPolkitName, kPolkitPath, kPolkitInterface, "CheckAuthorization", parameters,
            G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE, timeout, cancellable_, &error);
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
        } else if (error && (g_error_matches(error, gio_->io_error_quark(), G_IO_ERROR_TIMED_OUT) ||
                             g_error_matches(error, gio_->io_error_quark(), G_IO_ERROR_CANCELLED))) {
            // Past the deadline or ended by `cancel`: the desktop's dialog goes too.
            if (g_error_matches(error, gio_->io_error_quark(), G_IO_ERROR_TIMED_OUT)) {
                answer.kind = PolkitAnswer::Kind::timedOut;
            }
            withdraw(connection, cancellationId);
        } else if (error) {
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
    // Asks polkit to end the check and dismiss its dialog. Not cancellable
    // (the check's cancellable may be what ended it); a short time-out keeps
    // quitting quick when polkit does not answer.
    void withdraw(GDBusConnection* connection, const std::string& cancellationId) {
        GError* error = nullptr;
        GVariant* reply = gio_->dbus_connection_call_sync(
            connection, kPolkitName, kPolkitPath, kPolkitInterface, "CancelCheckAuthorization",
            g_variant_new("(s)", cancellationId.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kWithdrawTimeoutMs, nullptr,
            &error);
        if (reply) g_variant_unref(reply);
        g_clear_error(&error);
    }

    const GioLibrary* gio_;
    GCancellable* cancellable_;
    std::atomic<unsigned> checks_{0};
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
    case PolkitAnswer::Kind::timedOut:
        // The dialog stood unanswered until the deadline.
        return PolkitVerdict::cancelled;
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
    if (stopped_ || busy_) return completion(cancelledError());
    busy_ = true;
    std::weak_ptr<LinuxDeviceAuthenticator> weak = weak_from_this();
    // Every way this authentication ends passes through here, once.
    auto finish = [weak, completion = std::move(completion)](std::optional<Error> outcome) {
        if (auto self = weak.lock()) self->busy_ = false;
        completion(std::move(outcome));
    };
    // The check holds the authority, never the authenticator, so releasing
    // the authenticator cancels a check that waits.
    dispatch_.global().async([weak, polkit = options_.polkit, action = options_.polkitAction,
                              deadline = options_.polkitDeadline, reason, finish = std::move(finish),
                              &dispatch = dispatch_]() mutable {
        PolkitVerdict verdict = polkitVerdict(polkit->check(action, deadline));
        dispatch.main().async([weak, verdict, reason, finish = std::move(finish)]() mutable {
            auto self = weak.lock();
            if (!self || self->stopped_) return;
            switch (verdict) {
            case PolkitVerdict::authenticated:
                return finish(std::nullopt);
            case PolkitVerdict::cancelled:
                return finish(cancelledError());
            case PolkitVerdict::fallBack:
                return self->askPassword(reason, 1, std::move(finish));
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
                            std::optional<SecretBuffer> password) mutable {
        auto self = weak.lock();
        if (!self || self->stopped_) return;
        if (!password) return completion(cancelledError());
        // Wiped when the check is done, or when it never runs.
        auto secret = std::make_shared<SecretBuffer>(std::move(*password));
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
