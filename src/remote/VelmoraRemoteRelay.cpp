#include "remote/VelmoraRemoteRelay.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <random>

#include "device/DeviceRequest.hpp"
#include "device/VelmoraCodexRemoteControl.hpp"
#include "platform/Error.hpp"
#include "remote/RelayFrame.hpp"
#include "remote/TextWebSocket.hpp"
#include "platform/Json.hpp"

namespace velmora {
namespace {

constexpr const char* kDomain = "VelmoraBarRemote";
constexpr double kRequestTimeout = 15;
// A registration reply or a ticket (an address and a token); a longer reply
// is a misbehaving service and ends as a failed request.
constexpr std::size_t kMaxServiceReplyBytes = 64 * 1024;

using json = nlohmann::json;

std::string serialised(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

double randomJitter() {
    static thread_local std::mt19937 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 3.0)(generator);
}

// Percent-encodes everything but the unreserved characters, so a ticket can
// never end or split the query item it travels in.
std::string queryEncoded(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The relay address with "ticket" added to its query; none when the address
// is not a URL with a scheme and a host.
std::optional<std::string> relayAddress(const std::string& url, const std::string& ticket) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos || scheme == 0 || scheme + 3 >= url.size()) return std::nullopt;
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    }
    std::string base = url;
    std::string fragment;
    if (auto hash = base.find('#'); hash != std::string::npos) {
        fragment = base.substr(hash);
        base.resize(hash);
    }
    char separator = base.find('?') == std::string::npos ? '?' : (base.back() == '?' || base.back() == '&' ? '\0' : '&');
    if (separator != '\0') base += separator;
    return base + "ticket=" + queryEncoded(ticket) + fragment;
}

}  // namespace

std::shared_ptr<VelmoraRemoteRelay> VelmoraRemoteRelay::create(Platform& platform, Settings settings,
                                                               std::shared_ptr<VelmoraCodexRemoteControl> codexControl) {
    return std::shared_ptr<VelmoraRemoteRelay>(new VelmoraRemoteRelay(platform, std::move(settings), std::move(codexControl)));
}

VelmoraRemoteRelay::VelmoraRemoteRelay(Platform& platform, Settings settings,
                                       std::shared_ptr<VelmoraCodexRemoteControl> codexControl)
    : platform_(platform),
      settings_(std::move(settings)),
      codexControl_(std::move(codexControl)),
      queue_(platform.dispatch.makeSerialQueue("app.velmora.bar.remote-relay")) {
    if (!settings_.jitter) settings_.jitter = randomJitter;
}

VelmoraRemoteRelay::~VelmoraRemoteRelay() = default;

void VelmoraRemoteRelay::start() {
    std::weak_ptr<VelmoraRemoteRelay> weak = shared_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self || self->running_ || self->stopped_) return;
        self->running_ = true;
        self->reconnectAttempts_ = 0;
        self->attemptIsEarly_ = false;
        self->connect();
    });
}

void VelmoraRemoteRelay::stop() {
    if (codexControl_) codexControl_->stop();
    queue_->sync([this] {
        running_ = false;
        stopped_ = true;
        cancelReconnect();
        closeRelay("Zovovud stopped");
        closeLocals();
    });
}

int VelmoraRemoteRelay::reconnectAttempts() {
    int attempts = 0;
    queue_->sync([&] { attempts = reconnectAttempts_; });
    return attempts;
}

std::size_t VelmoraRemoteRelay::localConnectionCount() {
    std::size_t count = 0;
    queue_->sync([&] { count = locals_.size(); });
    return count;
}

void VelmoraRemoteRelay::report(const BarRemoteStatus& status) {
    if (settings_.onStatus) settings_.onStatus(status);
}

void VelmoraRemoteRelay::connect() {
    if (!running_ || sleeping_) return;
    report(BarRemoteStatus::starting());
    std::weak_ptr<VelmoraRemoteRelay> weak = shared_from_this();
    std::uint64_t attempt = ++attempt_;
    auto current = [weak, attempt]() -> std::shared_ptr<VelmoraRemoteRelay> {
        auto self = weak.lock();
        return self && self->running_ && self->attempt_ == attempt ? self : nullptr;
    };
    auto failWith = [current](const Error& error) {
        auto self = current();
        if (!self) return;
        self->fail(error.message, error.domain == kDomain ? std::optional<int>(error.code) : std::nullopt);
    };
    json registration{{"id", settings_.identity.deviceId},     {"name", settings_.deviceName},
                      {"publicKey", settings_.identity.publicKey}, {"platform", "macos"},
                      {"appVersion", settings_.appVersion},     {"hostSurface", "bar"}};
    post("remote/devices", registration, [current, failWith](std::optional<json>, std::optional<Error> error) {
        auto self = current();
        if (!self) return;
        if (error) return failWith(*error);
        json ticketRequest{{"role", "host"}, {"deviceId", self->settings_.identity.deviceId}};
        self->post("remote/ticket", ticketRequest, [current, failWith](std::optional<json> reply, std::optional<Error> error) {
            auto self = current();
            if (!self) return;
            if (error) return failWith(*error);
            self->openRelay(*reply);
        });
    });
}

void VelmoraRemoteRelay::post(const std::string& path, json body, PostCompletion completion) {
    body["zovovudAccess"] = settings_.accessToken;
    HttpRequest request;
    request.method = "POST";
    std::string base = settings_.apiBaseURL;
    if (!base.empty() && base.back() == '/') base.pop_back();
    request.url = base + "/" + path;
    request.headers = {{"Authorization", "Bearer " + settings_.accessToken},
                       {"X-Velmora-Zovovud-Access", settings_.accessToken},
                       {"Content-Type", "application/json"}};
    request.body = serialised(body);
    request.timeoutSeconds = kRequestTimeout;
    request.maxResponseBytes = kMaxServiceReplyBytes;
    std::weak_ptr<VelmoraRemoteRelay> weak = shared_from_this();
    HttpClient& http = platform_.http;
    platform_.dispatch.global().async([weak, &http, request, completion = std::move(completion)] {
        HttpResponse response = http.send(request);
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([response, completion] {
            if (response.status == 0) {
                std::string reason = response.transportError.empty() ? "no reply" : response.transportError;
                return completion(std::nullopt, Error("VelmoraHTTP", 1, "Velmora could not be reached (" + reason + ")."));
            }
            json reply = untrustedJson(response.body);
            if (!reply.is_object()) reply = json::object();
            if (response.status >= 200 && response.status < 300) return completion(reply, std::nullopt);
            std::string message = reply.contains("error") && reply["error"].is_string() ? reply["error"].get<std::string>()
                                                                                          : "Work request failed.";
            completion(std::nullopt, Error(kDomain, static_cast<int>(response.status), message));
        });
    });
}

void VelmoraRemoteRelay::openRelay(const json& reply) {
    const json* url = reply.contains("url") ? &reply["url"] : nullptr;
    const json* ticket = reply.contains("ticket") ? &reply["ticket"] : nullptr;
    if (!url || !ticket || !url->is_string() || !ticket->is_string() || url->get<std::string>().empty()) {
        return fail("Velmora returned an invalid relay ticket.", std::nullopt);
    }
    auto address = relayAddress(url->get<std::string>(), ticket->get<std::string>());
    if (!address) return fail("Velmora returned an invalid relay address.", std::nullopt);

    TextWebSocket::Limits limits;
    limits.maxMessageBytes = kMaxRelayMessageBytes;
    limits.maxPendingBytes = kMaxRelayOutgoingBytes;
    limits.maxQueuedBytes = kMaxRelayOutgoingBytes;
    auto socket = std::make_shared<TextWebSocket>(platform_, *address, TextWebSocket::Timing{}, limits);
    relay_ = socket;
    std::weak_ptr<VelmoraRemoteRelay> weak = shared_from_this();
    std::weak_ptr<TextWebSocket> weakSocket = socket;
    socket->onOpen = [weak, weakSocket] {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, weakSocket] {
            auto self = weak.lock();
            if (!self || !self->running_ || self->relay_ != weakSocket.lock()) return;
            self->reconnectAttempts_ = 0;
            self->refused_ = false;
            self->online_ = true;
            self->report(BarRemoteStatus::online());
        });
    };
    socket->onText = [weak, weakSocket](const std::string& text) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, weakSocket, text] {
            auto self = weak.lock();
            if (!self || !self->running_ || self->relay_ != weakSocket.lock()) return;
            self->receiveRelay(text);
        });
    };
    socket->onClose = [weak, weakSocket](const std::string& reason) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, weakSocket, reason] {
            auto self = weak.lock();
            // A socket that was already replaced or stopped has nothing left to end.
            if (!self || self->relay_ != weakSocket.lock()) return;
            self->fail(reason, std::nullopt);
        });
    };
    socket->start();
}

void VelmoraRemoteRelay::receiveRelay(const std::string& text) {
    if (text.size() >= kLargeFrameBytes) releaseMemorySoon();
    auto frame = parseRelayFrame(text);
    if (!frame) return;
    const std::string& channelName = frame->channel;
    const std::string& payloadText = frame->payload;
    if (handleDeviceCommand(payloadText, channelName)) return;

    auto found = locals_.find(channelName);
    if (found == locals_.end()) {
        if (locals_.size() >= kMaxLocalChannels) dropLeastRecentLocal();
        found = locals_.emplace(channelName, Local{openLocal(channelName), 0}).first;
    }
    found->second.lastUse = ++localUses_;
    found->second.socket->send(std::move(frame->payload));
}

std::shared_ptr<TextWebSocket> VelmoraRemoteRelay::openLocal(const std::string& channelName) {
    TextWebSocket::Limits limits;
    limits.maxMessageBytes = kMaxLocalMessageBytes;
    limits.maxPendingBytes = kMaxPendingBytesPerChannel;
    auto socket = std::make_shared<TextWebSocket>(platform_, settings_.localGatewayURL, TextWebSocket::Timing{}, limits);
    std::weak_ptr<VelmoraRemoteRelay> weak = shared_from_this();
    std::weak_ptr<TextWebSocket> weakSocket = socket;
    socket->onText = [weak, channelName](const std::string& text) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, channelName, text] {
            if (auto self = weak.lock()) self->sendRelay(channelName, text);
        });
    };
    socket->onClose = [weak, weakSocket, channelName](const std::string&) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, weakSocket, channelName] {
            auto self = weak.lock();
            if (!self) return;
            auto it = self->locals_.find(channelName);
            if (it != self->locals_.end() && it->second.socket == weakSocket.lock()) self->locals_.erase(it);
        });
    };
    socket->start();
    return socket;
}

void VelmoraRemoteRelay::dropLeastRecentLocal() {
    auto oldest = std::min_element(locals_.begin(), locals_.end(),
                                   [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
    if (oldest == locals_.end()) return;
    oldest->second.socket->stop("Too many channels are open.");
    locals_.erase(oldest);
}

bool VelmoraRemoteRelay::handleDeviceCommand(const std::string& payload, const std::string& channel) {
    if (!codexControl_) return false;
    auto request = parseDeviceRequest(payload);
    if (!request) return false;
    std::weak_ptr<VelmoraRemoteRelay> weak = shared_from_this();
    json id = request->id;
    return codexControl_->handle(request->method, request->params, [weak, channel, id](DeviceReply reply) {
        std::string text = serialised(deviceReplyEnvelope(id, reply));
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, channel, text] {
            if (auto self = weak.lock()) self->sendRelay(channel, text);
        });
    });
}

void VelmoraRemoteRelay::sendRelay(const std::string& channel, const std::string& payload) {
    if (!relay_) return;
    relay_->send(relayFrameText(channel, payload));
}

void VelmoraRemoteRelay::fail(const std::string& message, std::optional<int> statusCode) {
    if (!running_) return;
    closeRelay("Zovovud session ended");
    closeLocals();
    report(BarRemoteStatus::offline(message.empty() ? "The Velmora relay disconnected." : message));
    if (reconnectWorkItem_) return;
    refused_ = statusCode && (*statusCode == 401 || *statusCode == 402 || *statusCode == 403);
    double delay = RemoteRetryPolicy::delay(statusCode, reconnectAttempts_) + settings_.jitter();
    reconnectAttempts_ = std::min(reconnectAttempts_ + 1, 6);
    if (refused_) {
        refusedUntil_ = platform_.clock.monotonicNow() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(delay));
    }
    scheduleReconnect(delay, false, false);
}

void VelmoraRemoteRelay::scheduleReconnect(double delay, bool early, bool earlyAttempt) {
    cancelReconnect();
    reconnectIsEarly_ = early;
    std::weak_ptr<VelmoraRemoteRelay> weak = shared_from_this();
    reconnectWorkItem_ = queue_->asyncAfter(delay, [weak, earlyAttempt] {
        auto self = weak.lock();
        if (!self) return;
        self->reconnectWorkItem_.reset();
        self->reconnectIsEarly_ = false;
        self->attemptIsEarly_ = earlyAttempt;
        self->connect();
    });
}

void VelmoraRemoteRelay::cancelReconnect() {
    if (reconnectWorkItem_) reconnectWorkItem_->cancel();
    reconnectWorkItem_.reset();
    reconnectIsEarly_ = false;
}

void VelmoraRemoteRelay::closeRelay(const std::string& reason) {
    online_ = false;
    if (!relay_) return;
    relay_->stop(reason);
    relay_.reset();
}

void VelmoraRemoteRelay::networkMayBeBack() {
    std::weak_ptr<VelmoraRemoteRelay> weak = shared_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self || !self->running_ || self->sleeping_ || self->online_ || self->refused_) return;
        // Later events of the burst find the early try pending or under way.
        if (self->reconnectWorkItem_ ? self->reconnectIsEarly_ : self->attemptIsEarly_) return;
        // An attempt begun before the network came back is abandoned: its
        // replies change nothing, its socket (if any) is closed.
        ++self->attempt_;
        self->closeRelay("Zovovud session ended");
        self->closeLocals();
        self->scheduleReconnect(kNetworkEventSettleDelay, true, true);
    });
}

void VelmoraRemoteRelay::willSleep() {
    std::weak_ptr<VelmoraRemoteRelay> weak = shared_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self || !self->running_ || self->sleeping_) return;
        self->sleeping_ = true;
        // A registration or ticket on its way belongs to no connection now.
        ++self->attempt_;
        self->cancelReconnect();
        self->closeRelay(kSleepMessage);
        self->closeLocals();
        self->report(BarRemoteStatus::offline(kSleepMessage));
    });
}

void VelmoraRemoteRelay::didWake() {
    std::weak_ptr<VelmoraRemoteRelay> weak = shared_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self || !self->running_) return;
        self->sleeping_ = false;
        ++self->attempt_;
        // A socket from before the sleep may look open for as long as its
        // pings take to fail; a sleep not announced leaves one behind.
        self->closeRelay("Zovovud session ended");
        self->closeLocals();
        if (self->refused_) {
            // The service refused this computer: its wait is waited out, asleep or not.
            double left = std::chrono::duration<double>(self->refusedUntil_ - self->platform_.clock.monotonicNow()).count();
            self->scheduleReconnect(std::max(left, kNetworkEventSettleDelay), false, false);
            return;
        }
        // The network is often not back yet: its return may still restart this attempt.
        self->scheduleReconnect(kNetworkEventSettleDelay, true, false);
    });
}

// On the global queue: the trim walks every arena, which the relay's queue
// need not wait for. One release pending at a time.
void VelmoraRemoteRelay::releaseMemorySoon() {
    if (releasePending_->exchange(true)) return;
    platform_.dispatch.global().asyncAfter(kReleaseMemoryDelay, [pending = releasePending_] {
        pending->store(false);
#ifdef __GLIBC__
        ::malloc_trim(0);
#endif
    });
}

void VelmoraRemoteRelay::closeLocals() {
    for (auto& [channel, local] : locals_) local.socket->stop("Zovovud session ended");
    locals_.clear();
}

}  // namespace velmora
