// The page's HTTP server: cpp-httplib's parsing and routing over
// connections read here, so that no client makes the station hold more
// than a bounded request in memory, or a thread for longer than a few
// seconds while it sends nothing. cpp-httplib 0.11.4 itself reads a request
// line, a header line or a chunk-size line of any length into memory, and
// skips (reads) a body over its payload limit whole before it answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <httplib.h>
#include <string>

namespace quillbench::station {

class GuardedServer;

// One client's connection, as cpp-httplib reads and writes it. A handler
// reaches the connection it answers through current().
class Connection : public httplib::Stream {
public:
    Connection(int fd, const GuardedServer &server);
    ~Connection() override;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // The connection the calling thread serves; nullptr outside a request.
    static Connection *current();

    // What the request after its head may still read: up to `bytes` of a
    // body it announced, or, with `announced` false, nothing (reads give
    // the body's end at once, as a request without a length has no body).
    void expect_body(bool announced, size_t bytes);
    // The request read more than expect_body() allowed, or a head longer
    // than the server's bound.
    bool over_budget() const { return over_budget_; }
    // Ends the connection once this answer is written. `body_unread`: the
    // client may still be sending a body; a little of it is read and thrown
    // away before the close, since a close with unread data resets the
    // connection and the client may then lose the answer.
    void close_after(bool body_unread);
    bool closing() const { return closing_; }
    // The client closed its side or the connection broke (an event stream
    // whose page went away).
    bool peer_gone() const;

    // ---- for GuardedServer
    // Whether a request arrives within `idle`.
    bool wait_request(std::chrono::milliseconds idle);
    void start_request();
    void end();

    // ---- httplib::Stream
    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char *ptr, size_t size) override;
    ssize_t write(const char *ptr, size_t size) override;
    void get_remote_ip_and_port(std::string &ip, int &port) const override;
    void get_local_ip_and_port(std::string &ip, int &port) const override;
    socket_t socket() const override { return fd_; }

private:
    // Waits for `events` on the socket until `deadline`; false on timeout,
    // an error or the server's stop.
    bool wait_for(short events, std::chrono::steady_clock::time_point deadline) const;

    int fd_;
    const GuardedServer &server_;
    char buffer_[4096];
    size_t buffered_ = 0, taken_ = 0;
    size_t budget_ = 0;
    bool body_announced_ = true;
    bool over_budget_ = false;
    bool closing_ = false, linger_ = false;
    std::chrono::steady_clock::time_point deadline_{};
};

class GuardedServer : public httplib::Server {
public:
    struct Limits {
        // A request line and its headers, cookies included.
        size_t head_bytes;
        // From a request's first byte to its body's last.
        std::chrono::milliseconds request_time;
        // How long a connection may wait for its next request.
        std::chrono::seconds idle_time;
        // How long one write may wait for a client that does not read.
        std::chrono::seconds write_time;
        // At most this much of a refused request's body is read and
        // thrown away before the connection closes, for at most this long.
        size_t linger_bytes;
        std::chrono::milliseconds linger_time;
    };

    explicit GuardedServer(const Limits &limits);
    ~GuardedServer() override;
    GuardedServer(const GuardedServer &) = delete;
    GuardedServer &operator=(const GuardedServer &) = delete;

    const Limits &limits() const { return limits_; }
    // After a bind: cpp-httplib listens with a backlog of 5, and a burst of
    // clients (the line's screens coming back after a restart) then loses
    // connection requests, each costing its client a second.
    void widen_backlog();
    // Becomes readable for good once the server stops: every wait of every
    // connection ends with it.
    int stop_fd() const { return stop_fd_; }
    // Ends every connection's waits and the server.
    void stop_all();

private:
    // cpp-httplib calls this in a thread of its pool for every accepted
    // connection: here it reads each request through a Connection and
    // hands it to process_request.
    bool process_and_close_socket(socket_t sock) override;

    Limits limits_;
    int stop_fd_ = -1;
};

} // namespace quillbench::station
