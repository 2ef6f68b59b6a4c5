/*
 * Gives cpp-httplib a Stream that bounds what each client may cost. Reads draw on a byte budget
 * and a per-request deadline, writes on a per-write deadline, and every wait also watches the
 * server's stop eventfd. For each accepted socket, GuardedServer builds a Connection and makes it
 * the thread's current one. It then waits for each request within the idle time, resets the budget
 * and hands the request to process_request, until a limit, a close or the keep-alive count ends
 * the loop. Connection::end() then drains a refused body for a bounded time before closing the
 * socket.
 */
#include "guarded_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillbench::station {

namespace {

// This is set only while process_and_close_socket runs on this thread, which is what current()
// returns.
thread_local Connection *serving = nullptr;

using Clock = std::chrono::steady_clock;

void address_of(const sockaddr_storage &address, std::string &ip, int &port)
{
    // For families other than IPv4 and IPv6, ip becomes empty and port is left untouched.
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    ip = text;
}

} // namespace

Connection::Connection(int fd, const GuardedServer &server) : fd_(fd), server_(server) {}

Connection::~Connection()
{
    // end() sets fd_ to -1 once it closes, so this closes only a socket that end() did not reach.
    if (fd_ >= 0)
        close(fd_);
}

Connection *Connection::current()
{
    return serving;
}

void Connection::expect_body(bool announced, size_t bytes)
{
    body_announced_ = announced;
    // A body without a length gets budget 0 with body_announced_ false, which read() reports as
    // end of stream rather than as an overrun.
    budget_ = announced ? bytes : 0;
}

void Connection::close_after(bool body_unread)
{
    closing_ = true;
    // linger_ is never turned off once set for a connection.
    linger_ = linger_ || body_unread;
}

bool Connection::wait_for(short events, Clock::time_point deadline) const
{
    for (;;) {
        // Once stop_all() writes the eventfd it stays readable, so every wait of every connection
        // returns false from then on.
        pollfd fds[] = {{fd_, events, 0}, {server_.stop_fd(), POLLIN, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The timeout is clamped to 0..60000 ms, so a longer deadline loops and a passed one polls
        // without waiting. Any socket event, POLLERR or POLLHUP included, counts as ready, so the
        // following recv or send meets the error itself.
        int ready = poll(fds, 2, static_cast<int>(std::clamp<long long>(left, 0, 60000)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || fds[1].revents != 0)
            return false;
        if (fds[0].revents != 0)
            return true;
        if (Clock::now() >= deadline)
            return false;
    }
}

bool Connection::peer_gone() const
{
    pollfd fds[] = {{fd_, POLLRDHUP, 0}, {server_.stop_fd(), POLLIN, 0}};
    int ready;
    while ((ready = poll(fds, 2, 0)) < 0 && errno == EINTR) {
    }
    // A nonzero result means the peer hung up, the socket has an error, or the server is stopping.
    return ready != 0;
}

bool Connection::wait_request(std::chrono::milliseconds idle)
{
    // Bytes already buffered, as from a pipelined request, count as a request without waiting.
    return taken_ < buffered_ || wait_for(POLLIN, Clock::now() + idle);
}

void Connection::start_request()
{
    // The head budget covers the request line and headers; expect_body() later replaces it for the
    // body.
    budget_ = server_.limits().head_bytes;
    body_announced_ = true;
    over_budget_ = false;
    // One deadline for the whole request, so a client that trickles bytes cannot stretch it.
    deadline_ = Clock::now() + server_.limits().request_time;
}

void Connection::end()
{
    if (fd_ < 0)
        return;
    // Draining happens only when body data may still follow: after close_after(true) or an
    // overrun.
    if (linger_ || over_budget_) {
        // Our FIN tells the client the answer is complete; what it still
        // sends is read and dropped until it stops or the bounds are met.
        shutdown(fd_, SHUT_WR);
        auto deadline = Clock::now() + server_.limits().linger_time;
        size_t dropped = 0;
        char scratch[4096];
        // The drain ends once linger_bytes are dropped, the deadline passes, the server stops, or
        // the client closes (recv returns 0).
        while (dropped < server_.limits().linger_bytes && wait_for(POLLIN, deadline)) {
            ssize_t n = recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (n <= 0)
                break;
            dropped += static_cast<size_t>(n);
        }
    }
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    fd_ = -1;
}

bool Connection::is_readable() const
{
    return taken_ < buffered_ || wait_for(POLLIN, deadline_);
}

bool Connection::is_writable() const
{
    return wait_for(POLLOUT, Clock::now() + server_.limits().write_time);
}

ssize_t Connection::read(char *ptr, size_t size)
{
    // With the budget spent, an announced body means the client sent more than allowed, so the
    // read fails and marks the overrun; with no body, 0 marks its end.
    if (budget_ == 0) {
        if (!body_announced_)
            return 0;
        over_budget_ = true;
        return -1;
    }
    while (taken_ == buffered_) {
        if (!wait_for(POLLIN, deadline_))
            return -1;
        // MSG_DONTWAIT keeps recv from blocking past the deadline if the readiness poll reported
        // is gone by the time recv runs.
        ssize_t n = recv(fd_, buffer_, sizeof buffer_, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        // 0 is the client's close, passed on as end of stream; other errors are passed on as -1.
        if (n <= 0)
            return n;
        buffered_ = static_cast<size_t>(n);
        taken_ = 0;
    }
    // For example, asking for 8192 bytes with 4096 buffered and a budget of 100 gives 100.
    size_t n = std::min({size, buffered_ - taken_, budget_});
    memcpy(ptr, buffer_ + taken_, n);
    taken_ += n;
    budget_ -= n;
    return static_cast<ssize_t>(n);
}

ssize_t Connection::write(const char *ptr, size_t size)
{
    // cpp-httplib writes a response's head once and does not look at how
    // much went: a short write would cut it. So all of it, or -1.
    auto deadline = Clock::now() + server_.limits().write_time;
    size_t done = 0;
    while (done < size) {
        ssize_t n = send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The deadline is fixed on entry, so the whole buffer must go within one write_time,
        // however many waits that takes.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(POLLOUT, deadline))
            continue;
        return -1;
    }
    return static_cast<ssize_t>(size);
}

void Connection::get_remote_ip_and_port(std::string &ip, int &port) const
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    // When getpeername fails, ip and port keep the caller's values.
    if (getpeername(fd_, reinterpret_cast<sockaddr *>(&address), &size) == 0)
        address_of(address, ip, port);
}

void Connection::get_local_ip_and_port(std::string &ip, int &port) const
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) == 0)
        address_of(address, ip, port);
}

GuardedServer::GuardedServer(const Limits &limits) : limits_(limits)
{
    // Non-blocking, so the write in stop_all() never blocks on a full counter.
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The Keep-Alive header cpp-httplib writes says the same as our wait.
    set_keep_alive_timeout(limits.idle_time.count());
    set_write_timeout(limits.write_time);
}

GuardedServer::~GuardedServer()
{
    if (stop_fd_ >= 0)
        close(stop_fd_);
}

void GuardedServer::widen_backlog()
{
    // A second listen() on a listening socket only changes its backlog.
    ::listen(svr_sock_, SOMAXCONN);
}

void GuardedServer::stop_all()
{
    uint64_t one = 1;
    // Only EINTR is retried. Nothing reads the counter, so the fd stays readable after this.
    while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    stop();
}

bool GuardedServer::process_and_close_socket(socket_t sock)
{
    Connection connection(sock, *this);
    serving = &connection;
    bool ok = true;
    // The loop stops after keep_alive_max_count_ requests, or as soon as the listening socket is
    // invalid, as after stop().
    for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; left--) {
        // An idle connection gives its thread back soon: the pool is small.
        if (!connection.wait_request(limits_.idle_time))
            break;
        connection.start_request();
        bool closed = false;
        // left == 1 tells process_request that this is the connection's last request, so it
        // answers as closing.
        ok = process_request(connection, left == 1, closed, nullptr);
        // Any reason to end (a failed request, cpp-httplib's close, close_after() or an overrun)
        // leaves the loop so that end() can drain as needed.
        if (!ok || closed || connection.closing() || connection.over_budget())
            break;
    }
    // From here current() returns nullptr on this thread again, before the socket is shut.
    serving = nullptr;
    connection.end();
    return ok;
}

} // namespace quillbench::station
