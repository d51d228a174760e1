#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

struct RecordedRequest {
    std::string method;
    std::string path;  // with the query
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

struct CannedResponse {
    int status = 200;
    std::string body;
    std::map<std::string, std::string> headers;
    // Seconds to wait before answering (a slow or hanging server).
    double delaySeconds = 0;
    // Close the connection without answering.
    bool dropConnection = false;
};

// An HTTP/1.1 server on 127.0.0.1 with a port of its own, answering each
// request from the handler on a thread per connection. Records every request.
class LoopbackHttpServer {
public:
    using Handler = std::function<CannedResponse(const RecordedRequest&)>;

    // The bytes of one accepted connection; plain by default, TLS for the HTTPS server.
    class Connection {
    public:
        virtual ~Connection() = default;
        // Bytes read into `buffer`; 0 or less when the connection has ended.
        virtual long read(char* buffer, std::size_t size) = 0;
        virtual bool write(const std::string& bytes) = 0;
    };
    // Makes the connection for an accepted socket (which the server closes);
    // null when it cannot be set up (a failed handshake).
    using ConnectionFactory = std::function<std::unique_ptr<Connection>(int fd)>;

    explicit LoopbackHttpServer(Handler handler, ConnectionFactory connections = {});
    ~LoopbackHttpServer();

    int port() const { return port_; }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<RecordedRequest> requests() const;
    void setHandler(Handler handler);

private:
    void acceptLoop();
    void serve(int fd);

    ConnectionFactory connectionFactory_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    Handler handler_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::thread> connections_;
    std::vector<int> openFds_;
    std::thread acceptor_;
};

}  // namespace velmora::testing
