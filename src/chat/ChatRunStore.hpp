#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora {

// What an engine's "start", "read" and "cancel" differ in. Texts are thrown
// as Error(domain, 1, text).
struct ChatRunRules {
    std::string domain;
    // The snapshot's "source".
    std::string source;
    std::size_t maxRunning = 2;
    std::size_t maxStored = 64;
    std::chrono::seconds lifetime{1200};
    // Whether "start" takes a "model" that a repeated "start" must match.
    bool takesModel = true;
    // Whether "cancel" changes only a run that is still "running" (otherwise
    // any stored run becomes "cancelled").
    bool cancelsOnlyRunning = false;
    // Whether the answer to a new "start" carries "source" and the credits.
    bool startAnswerCarriesSource = false;

    std::string replyNotFound = "Reply not found.";
    std::string connectionEnded = "This computer connection has ended.";
    std::string alreadySent = "This message was already sent. Send a new message.";
    std::string expired = "This reply has expired. Send your message again.";
    std::string busy;
    // Checks the prompt of a new run (a JSON value of any type); throws.
    std::function<void(const nlohmann::json& prompt)> checkPrompt;
    // Checks the requested model of a new run, after the busy rule; throws.
    std::function<void(const std::string& model)> checkModel;
};

// The runs of one chat engine, kept in memory under identifiers the caller
// chooses, with the engine's closed flag and its count of workers. Every
// member takes the store's own lock, so no engine lock is held while a
// process is stopped: stoppers are handed back and called by the caller.
//
// A run may hold a stopper (ending its process); cancelling or stopping the
// store hands it back and drops it.
class ChatRunStore {
public:
    using Stopper = std::function<void()>;

    explicit ChatRunStore(ChatRunRules rules);

    struct Performed {
        nlohmann::json answer;
        // The run a "start" created; its worker is now counted.
        std::optional<std::string> created;
        // Whether "cancel" ended a run that was still "running".
        bool cancelledRunning = false;
        // The cancelled run's stopper, to call outside any lock.
        Stopper stopper;
    };

    // "start", "read" or "cancel" with the request's parameters (an object).
    // `now` is monotonic: a step of the wall clock neither keeps a finished
    // run past its lifetime nor drops it early.
    Performed perform(const std::string& method, const nlohmann::json& params,
                      std::chrono::steady_clock::time_point now);

    // Throws "This computer connection has ended." once closed.
    void checkOpen();
    // Marks every run "cancelled", forgets them, refuses later requests and
    // returns every stopper (runs' and registered ones) to call.
    std::vector<Stopper> close();

    // A stopper that `close` calls although it belongs to no run (a status
    // query's process). Throws when closed.
    std::uint64_t registerStopper(Stopper stopper);
    void unregisterStopper(std::uint64_t token);

    struct Pending {
        std::string prompt;
        std::string requestedModel;
    };
    // The run's request while it is still "running".
    std::optional<Pending> pending(const std::string& runId);
    bool isRunning(const std::string& runId);
    // Keeps the stopper with a run that is still "running"; false otherwise
    // (the caller then stops it itself).
    bool attach(const std::string& runId, Stopper stopper);
    // Drops the run's stopper and returns it.
    Stopper detach(const std::string& runId);
    // Sets the model used; false when the run is no longer "running".
    bool setModel(const std::string& runId, const std::string& model);
    // The reply so far, while the run is "running".
    void setText(const std::string& runId, const std::string& text);
    // Adds to the reply so far while it stays within `limit` bytes; false
    // when the run is no longer "running".
    bool appendText(const std::string& runId, const std::string& piece, std::size_t limit);
    // "completed" with the final reply (and model, when given), if still "running".
    void complete(const std::string& runId, const std::string& text, const std::optional<std::string>& model = {});
    // Stops the run's process first, then publishes "failed" with the message if still "running".
    void fail(const std::string& runId, const std::string& message);

    void workerFinished();
    // No worker is scheduled or running.
    bool idle();

private:
    struct Run {
        std::string prompt;
        std::string requestedModel;
        std::chrono::steady_clock::time_point created;
        std::string state = "running";
        std::string text;
        std::string error;
        std::string model;
        Stopper stopper;
    };

    nlohmann::json snapshotOf(const Run& run) const;
    [[noreturn]] void raise(const std::string& text) const;

    const ChatRunRules rules_;
    std::mutex lock_;
    std::map<std::string, Run> runs_;
    std::map<std::uint64_t, Stopper> stoppers_;
    std::uint64_t nextToken_ = 0;
    bool closed_ = false;
    std::size_t workers_ = 0;
};

// The rules of the subscription engines (ChatGPT, Claude): up to two runs at
// once, prompts of at most 64,000 characters, models of at most 160.
ChatRunRules subscriptionChatRunRules(std::string domain, std::string source, std::string chooseModel);

// At most `limit` user-perceived characters; bytes bound them from above.
bool atMostCharacters(const std::string& text, std::size_t limit);

// Whether a run identifier has the 43 URL-safe characters it must have.
bool isChatRunIdentifier(const nlohmann::json& value);

}  // namespace velmora
