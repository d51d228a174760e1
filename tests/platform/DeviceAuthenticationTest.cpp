#include <gio/gio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/LinuxDeviceAuthenticator.hpp"
#include "platform/PolkitStandIn.hpp"
#include "support/ResourceCounts.hpp"
#include "support/ScopedVariable.hpp"
#include "support/TestPlatform.hpp"

// libpam keeps a little memory when a service has no stack at all (the
// "missing" case below); it is libpam's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpam.so\n"; }

namespace velmora {
namespace {

using testing::FakePolkitService;
using testing::PrivateSystemBus;
using testing::TestPlatform;

const std::string kPasswordCheck = std::string(VELMORA_TEST_BINARY_DIR) + "/fakes/fake_password_check";
constexpr const char* kPassword = "correct horse";
constexpr std::chrono::seconds kDeadline{120};

TEST(PolkitVerdict, DismissalsCancelAndAnythingThatNeverAskedFallsBack) {
    using Kind = PolkitAnswer::Kind;
    auto reply = [](bool authorized, bool challenge, std::map<std::string, std::string> details = {}) {
        PolkitAnswer answer;
        answer.kind = Kind::reply;
        answer.authorized = authorized;
        answer.challenge = challenge;
        answer.details = std::move(details);
        return answer;
    };
    auto error = [](const char* name, const char* message) {
        PolkitAnswer answer;
        answer.kind = Kind::error;
        answer.errorName = name;
        answer.errorMessage = message;
        return answer;
    };
    const struct {
        const char* what;
        PolkitAnswer answer;
        PolkitVerdict verdict;
    } cases[] = {
        {"authorized", reply(true, false), PolkitVerdict::authenticated},
        {"authorized, retained", reply(true, false, {{"polkit.retains_authorization_after_challenge", "1"}}),
         PolkitVerdict::authenticated},
        {"dismissed", reply(false, false, {{"polkit.dismissed", "true"}}), PolkitVerdict::cancelled},
        {"refused after the dialog", reply(false, false), PolkitVerdict::cancelled},
        {"still a challenge: no agent", reply(false, true), PolkitVerdict::fallBack},
        {"cancelled", error("org.freedesktop.PolicyKit1.Error.Cancelled", "Authorization request was cancelled"),
         PolkitVerdict::cancelled},
        {"unknown action", error("org.freedesktop.PolicyKit1.Error.Failed", "Action app.velmora.zovovud.unlock is not registered"),
         PolkitVerdict::fallBack},
        {"no agent", error("org.freedesktop.PolicyKit1.Error.NotAuthorized", "No authentication agent found"),
         PolkitVerdict::fallBack},
        {"no polkit", error("org.freedesktop.DBus.Error.ServiceUnknown", "The name is not activatable"),
         PolkitVerdict::fallBack},
        {"no system bus", PolkitAnswer{}, PolkitVerdict::fallBack},
        {"dialog unanswered until the deadline", PolkitAnswer{Kind::timedOut}, PolkitVerdict::cancelled},
    };
    for (const auto& c : cases) EXPECT_EQ(polkitVerdict(c.answer), c.verdict) << c.what;
}

TEST(SystemPolkitAuthority, AsksForThisProcessWithInteractionAndReadsTheAnswer) {
    TestPlatform t;
    PrivateSystemBus bus(t);
    ASSERT_FALSE(bus.address.empty());
    auto authority = makeSystemPolkitAuthority();

    {
        // No polkit on the bus: an error of the bus, which falls back.
        PolkitAnswer answer = authority->check(kPolkitUnlockAction, kDeadline);
        EXPECT_EQ(answer.kind, PolkitAnswer::Kind::error);
        EXPECT_EQ(answer.errorName, "org.freedesktop.DBus.Error.ServiceUnknown");
        EXPECT_EQ(polkitVerdict(answer), PolkitVerdict::fallBack);
    }
    {
        FakePolkitService polkit(bus.address, [](GDBusMethodInvocation*) {
            return g_variant_new_parsed("((false, false, {'polkit.dismissed': 'true'}),)");
        });
        ASSERT_TRUE(polkit.owned());
        PolkitAnswer answer = authority->check(kPolkitUnlockAction, kDeadline);
        EXPECT_EQ(answer.kind, PolkitAnswer::Kind::reply);
        EXPECT_FALSE(answer.authorized);
        EXPECT_FALSE(answer.challenge);
        EXPECT_EQ(answer.details, (std::map<std::string, std::string>{{"polkit.dismissed", "true"}}));
        EXPECT_EQ(polkitVerdict(answer), PolkitVerdict::cancelled);

        GVariant* asked = polkit.parameters();
        ASSERT_NE(asked, nullptr);
        const gchar* kind = nullptr;
        GVariant* subject = nullptr;
        const gchar* action = nullptr;
        GVariant* details = nullptr;
        guint32 flags = 0;
        const gchar* cancellation = nullptr;
        g_variant_get(asked, "((&s@a{sv})&s@a{ss}u&s)", &kind, &subject, &action, &details, &flags, &cancellation);
        EXPECT_STREQ(kind, "unix-process");
        EXPECT_STREQ(action, "app.velmora.zovovud.unlock");
        EXPECT_EQ(flags, 1u) << "the agent may ask the member";
        // polkit refuses details from a caller that is neither root nor the
        // action's owner: the action's message names the purpose.
        EXPECT_EQ(g_variant_n_children(details), 0u);
        EXPECT_STRNE(cancellation, "") << "a check that can be withdrawn";
        guint32 pid = 0;
        guint64 startTime = 0;
        gint32 uid = -1;
        EXPECT_TRUE(g_variant_lookup(subject, "pid", "u", &pid));
        EXPECT_TRUE(g_variant_lookup(subject, "start-time", "t", &startTime));
        EXPECT_TRUE(g_variant_lookup(subject, "uid", "i", &uid));
        EXPECT_EQ(pid, static_cast<guint32>(::getpid()));
        EXPECT_GT(startTime, 0u);
        EXPECT_EQ(uid, static_cast<gint32>(::getuid()));
        g_variant_unref(subject);
        g_variant_unref(details);
    }
    {
        FakePolkitService polkit(bus.address, [](GDBusMethodInvocation* invocation) -> GVariant* {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.PolicyKit1.Error.Failed",
                                                       "Action app.velmora.zovovud.unlock is not registered");
            return nullptr;
        });
        ASSERT_TRUE(polkit.owned());
        PolkitAnswer answer = authority->check(kPolkitUnlockAction, kDeadline);
        EXPECT_EQ(answer.kind, PolkitAnswer::Kind::error);
        EXPECT_EQ(answer.errorName, "org.freedesktop.PolicyKit1.Error.Failed");
        EXPECT_EQ(answer.errorMessage, "Action app.velmora.zovovud.unlock is not registered");
    }
}

TEST(SystemPolkitAuthority, WithoutASystemBusItIsUnavailable) {
    testing::TempDirectory folder;
    PolkitAnswer answer;
    {
        testing::ScopedVariable bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + folder.path() + "/no-bus");
        answer = makeSystemPolkitAuthority()->check(kPolkitUnlockAction, kDeadline);
    }
    EXPECT_EQ(answer.kind, PolkitAnswer::Kind::unavailable);
    EXPECT_EQ(polkitVerdict(answer), PolkitVerdict::fallBack);
}

// PAM stacks in a folder of the test's own, shaped like Debian's common-auth,
// with the password checked by a small program through pam_exec.
struct PamStacks {
    PamStacks() {
        // pam_exec splits its command on spaces: the password has none here.
        testing::writeFile(folder.path() + "/velmora-zovovud",
                           "auth [success=1 default=ignore] pam_exec.so quiet expose_authtok " + kPasswordCheck +
                               " secret " + log() + "\nauth requisite pam_deny.so\nauth required pam_permit.so\n"
                               "account required pam_permit.so\n");
        testing::writeFile(folder.path() + "/locked-account",
                           "auth required pam_permit.so\naccount required pam_deny.so\n");
    }
    PamOptions options(const std::string& service = "velmora-zovovud") const { return {service, folder.path()}; }
    std::string log() const { return folder.path() + "/checks.log"; }
    std::size_t checks() const {
        if (!testing::fileExists(log())) return 0;
        std::string text = testing::readFile(log());
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    testing::TempDirectory folder;
};

SecretBuffer bytes(const std::string& text) { return SecretBuffer(text.data(), text.size()); }

TEST(PamAuthentication, ChecksThePasswordThroughTheServiceAndWipesIt) {
    ASSERT_TRUE(pamAvailable());
    PamStacks stacks;
    const struct {
        const char* what;
        std::string service;
        std::string password;
        PamOutcome outcome;
    } cases[] = {
        {"right password", "velmora-zovovud", "secret", PamOutcome::authenticated},
        {"wrong password", "velmora-zovovud", "guess", PamOutcome::rejected},
        {"empty password", "velmora-zovovud", "", PamOutcome::rejected},
        {"account refused", "locked-account", "secret", PamOutcome::unavailable},
        {"no such service here", "missing", "secret", PamOutcome::unavailable},
    };
    for (const auto& c : cases) {
        auto password = bytes(c.password);
        EXPECT_EQ(pamAuthenticate(stacks.options(c.service), "member", password), c.outcome) << c.what;
        EXPECT_TRUE(password.empty()) << c.what << ": the password was let go of";
    }
    EXPECT_EQ(stacks.checks(), 3u) << "the check program saw each password of the service";

    // Without the program's own service (a per-user install), libpam runs the
    // system's "other" stack, which on Debian is the common stacks.
    testing::TempDirectory perUser;
    testing::writeFile(perUser.path() + "/other", "auth required pam_permit.so\naccount required pam_permit.so\n");
    auto right = bytes("anything");
    EXPECT_EQ(pamAuthenticate({"velmora-zovovud", perUser.path()}, "member", right), PamOutcome::authenticated);
    auto password = bytes("secret");
    EXPECT_EQ(pamAuthenticate(stacks.options(), "", password), PamOutcome::unavailable) << "no user";
}


// A polkit that gives scripted answers at once and counts its checks.
class ScriptedPolkit final : public PolkitAuthority {
public:
    explicit ScriptedPolkit(PolkitAnswer answer) : answer_(std::move(answer)) {}
    PolkitAnswer check(const std::string& action, std::chrono::milliseconds) override {
        std::lock_guard lock(mutex_);
        actions_.push_back(action);
        return answer_;
    }
    void cancel() override {}
    std::size_t checks() {
        std::lock_guard lock(mutex_);
        return actions_.size();
    }

private:
    std::mutex mutex_;
    PolkitAnswer answer_;
    std::vector<std::string> actions_;
};

PolkitAnswer polkitReply(bool authorized, bool challenge) {
    PolkitAnswer answer;
    answer.kind = PolkitAnswer::Kind::reply;
    answer.authorized = authorized;
    answer.challenge = challenge;
    return answer;
}

// The authenticator on the real main loop, with the password dialog played
// by a script of answers (nothing: dismissed) and the PAM stacks above.
struct Unlock {
    Unlock(PolkitAnswer polkitAnswer, std::vector<std::optional<std::string>> passwords, std::string user = "member")
        : polkit(std::make_shared<ScriptedPolkit>(std::move(polkitAnswer))), passwords(std::move(passwords)) {
        LinuxDeviceAuthenticator::Options options;
        options.user = std::move(user);
        options.polkit = polkit;
        options.pam = stacks.options();
        authenticator = LinuxDeviceAuthenticator::create(
            t.dispatch,
            [this](const std::string& reason, std::function<void(std::optional<SecretBuffer>)> completion) {
                EXPECT_TRUE(t.dispatch.main().isCurrent());
                std::optional<SecretBuffer> answer;
                {
                    std::lock_guard lock(mutex);
                    reasons.push_back(reason);
                    if (next < this->passwords.size() && this->passwords[next]) answer = bytes(*this->passwords[next]);
                    ++next;
                }
                completion(std::move(answer));
            },
            std::move(options));
    }
    ~Unlock() {
        t.onMain([&] { authenticator.reset(); });
    }

    // The outcome, once the completion ran (on the main thread, once).
    std::optional<Error> run() {
        t.onMain([&] {
            authenticator->authenticate("Unlock Velmora", [this](std::optional<Error> error) {
                EXPECT_TRUE(t.dispatch.main().isCurrent());
                std::lock_guard lock(mutex);
                ++completions;
                outcome = std::move(error);
            });
        });
        EXPECT_TRUE(testing::waitUntil([&] {
            std::lock_guard lock(mutex);
            return completions > 0;
        }, 60));
        t.dispatch.main().sync([] {});
        std::lock_guard lock(mutex);
        EXPECT_EQ(completions, 1);
        return outcome;
    }
    std::vector<std::string> asked() {
        std::lock_guard lock(mutex);
        return reasons;
    }

    TestPlatform t;
    PamStacks stacks;
    std::shared_ptr<ScriptedPolkit> polkit;
    std::vector<std::optional<std::string>> passwords;
    std::shared_ptr<LinuxDeviceAuthenticator> authenticator;
    std::mutex mutex;
    std::size_t next = 0;
    std::vector<std::string> reasons;
    int completions = 0;
    std::optional<Error> outcome;
};

TEST(LinuxDeviceAuthenticator, UnlocksThroughPolkitOrThePasswordAndNeverAsksTwiceAfterADismissal) {
    const Error cancelled("VelmoraZovovudAuthentication", 2, "Unlock was cancelled.");
    const std::string retry = "Unlock Velmora\n\nThat password was not accepted. Try again.";
    PolkitAnswer noPolkit;
    const struct {
        const char* what;
        PolkitAnswer polkit;
        std::vector<std::optional<std::string>> passwords;
        std::optional<Error> outcome;
        std::vector<std::string> prompts;
    } cases[] = {
        {"polkit authorized", polkitReply(true, false), {}, std::nullopt, {}},
        {"polkit dialog dismissed", polkitReply(false, false), {"secret"}, cancelled, {}},
        {"no agent: the password", polkitReply(false, true), {"secret"}, std::nullopt, {"Unlock Velmora"}},
        {"no polkit: the password", noPolkit, {"secret"}, std::nullopt, {"Unlock Velmora"}},
        {"password dialog dismissed", noPolkit, {std::nullopt}, cancelled, {"Unlock Velmora"}},
        {"wrong, then right", noPolkit, {"guess", "secret"}, std::nullopt, {"Unlock Velmora", retry}},
        {"wrong, then dismissed", noPolkit, {"guess", std::nullopt}, cancelled, {"Unlock Velmora", retry}},
        {"wrong three times", noPolkit, {"a", "b", "c", "secret"}, cancelled, {"Unlock Velmora", retry, retry}},
    };
    for (const auto& c : cases) {
        Unlock unlock(c.polkit, c.passwords);
        EXPECT_EQ(unlock.run(), c.outcome) << c.what;
        EXPECT_EQ(unlock.asked(), c.prompts) << c.what;
        EXPECT_EQ(unlock.polkit->checks(), 1u) << c.what;
    }
}

TEST(LinuxDeviceAuthenticator, WithoutAUsablePasswordStackNothingCanUnlock) {
    const Error unavailable("VelmoraZovovudAuthentication", 1, "Set up a login password or fingerprint on this computer to unlock Velmora.");
    {
        Unlock unlock(PolkitAnswer{}, {"secret"}, "");
        EXPECT_EQ(unlock.run(), unavailable);
        EXPECT_TRUE(unlock.asked().empty());
    }
    {
        // PAM refuses the account: the right password does not unlock.
        Unlock unlock(PolkitAnswer{}, {"secret"});
        testing::writeFile(unlock.stacks.folder.path() + "/velmora-zovovud",
                           "auth required pam_permit.so\naccount required pam_deny.so\n");
        EXPECT_EQ(unlock.run(), unavailable);
    }
}

TEST(LinuxDeviceAuthenticator, ReleasedOrStoppedWhilePolkitAsksItEndsTheWaitAndAnswersNothing) {
    const struct {
        const char* what;
        void (*end)(std::shared_ptr<LinuxDeviceAuthenticator>&);
    } cases[] = {
        {"released", [](std::shared_ptr<LinuxDeviceAuthenticator>& a) { a.reset(); }},
        // Quitting with the desktop's dialog open: the authenticator lives on.
        {"stopped", [](std::shared_ptr<LinuxDeviceAuthenticator>& a) { a->stop(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestPlatform t;
        PrivateSystemBus bus(t);
        // An authority that never answers, as while the member looks at the dialog.
        FakePolkitService polkit(bus.address, nullptr);
        ASSERT_TRUE(polkit.owned());
        LinuxDeviceAuthenticator::Options options;
        options.user = "member";
        auto authenticator = LinuxDeviceAuthenticator::create(t.dispatch, {}, options);
        std::atomic<int> completions{0};
        t.onMain([&] { authenticator->authenticate("Unlock Velmora", [&](std::optional<Error>) { ++completions; }); });
        ASSERT_TRUE(testing::waitUntil([&] { return polkit.parameters() != nullptr; }, 60));
        t.onMain([&] { c.end(authenticator); });
        // The check ended: the global queue drains although polkit never answered.
        EXPECT_TRUE(t.dispatch.quit(std::chrono::seconds(60)));
        EXPECT_EQ(completions.load(), 0);
    }
}

TEST(LinuxDeviceAuthenticator, OnceStoppedAnUnlockIsCancelledWithoutAsking) {
    Unlock unlock(polkitReply(true, false), {"secret"});
    unlock.t.onMain([&] { unlock.authenticator->stop(); });
    EXPECT_EQ(unlock.run(), LinuxDeviceAuthenticator::cancelledError());
    EXPECT_EQ(unlock.polkit->checks(), 0u);
    EXPECT_TRUE(unlock.asked().empty());
}
TEST(LinuxDeviceAuthenticator, APageAskingInALoopGetsOnePromptAndTheRestAreCancelled) {
    TestPlatform t;
    PrivateSystemBus bus(t);
    // An authority that never answers: the member ignores the desktop's dialog.
    FakePolkitService polkit(bus.address, nullptr);
    ASSERT_TRUE(polkit.owned());
    LinuxDeviceAuthenticator::Options options;
    options.user = "member";
    // Short, so the ignored dialog is withdrawn within the test.
    options.polkitDeadline = std::chrono::seconds(2);
    auto authenticator = LinuxDeviceAuthenticator::create(t.dispatch, {}, options);

    constexpr int kRequests = 8;
    std::mutex mutex;
    std::vector<std::optional<Error>> outcomes;
    auto record = [&](std::optional<Error> error) {
        std::lock_guard lock(mutex);
        outcomes.push_back(std::move(error));
    };
    auto answered = [&] {
        std::lock_guard lock(mutex);
        return outcomes.size();
    };
    const int threadsBefore = testing::threadCount();
    t.onMain([&] {
        for (int i = 0; i < kRequests; ++i) authenticator->authenticate("Unlock Velmora", record);
    });
    ASSERT_TRUE(testing::waitUntil([&] { return polkit.checks() == 1 && answered() >= kRequests - 1; }, 60));
    {
        std::lock_guard lock(mutex);
        for (const auto& outcome : outcomes) EXPECT_EQ(outcome, LinuxDeviceAuthenticator::cancelledError());
    }
    // One check waits on one thread; the cancels took none.
    EXPECT_LE(testing::threadCount(), threadsBefore + 1);

    // Past the deadline the check is withdrawn and counts as a cancel.
    ASSERT_TRUE(testing::waitUntil([&] { return answered() == kRequests; }, 60));
    EXPECT_EQ(outcomes.back(), LinuxDeviceAuthenticator::cancelledError());
    EXPECT_EQ(polkit.withdrawn().size(), 1u);
    EXPECT_EQ(polkit.checks(), 1);

    // Then the next unlock asks again.
    t.onMain([&] { authenticator->authenticate("Unlock Velmora", record); });
    ASSERT_TRUE(testing::waitUntil([&] { return polkit.checks() == 2; }, 60));
    t.onMain([&] { authenticator->stop(); });
    EXPECT_TRUE(t.dispatch.quit(std::chrono::seconds(60)));
    GVariant* asked = polkit.parameters();
    ASSERT_NE(asked, nullptr);
    const gchar* cancellation = nullptr;
    g_variant_get_child(asked, 4, "&s", &cancellation);
    auto withdrawn = polkit.withdrawn();
    ASSERT_EQ(withdrawn.size(), 2u) << "stopping withdraws the check too";
    EXPECT_EQ(withdrawn[1], cancellation);
    EXPECT_NE(withdrawn[0], withdrawn[1]) << "each check has its own cancellation id";
}

}  // namespace
}  // namespace velmora
