#include "page.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <sys/random.h>

#include "run/run.h"
#include "guarded_server.h"
#include "lib/lib.h"
#include "exchange.h"
#include "page_html.h"

namespace quillbench::station {

namespace {

// How long an idle event stream waits before it says it is still there.
constexpr auto keep_alive_every = std::chrono::seconds(15);
// How soon an event stream whose page went away gives its place up.
constexpr auto gone_check_every = std::chrono::seconds(1);
// Event streams at once. Each holds a thread for as long as its page stays
// open; a station has a few pages (the operators' screens, a line
// engineer's laptop, a wall display), and a page refused one follows the
// station through /state every few seconds instead.
constexpr int event_streams_max = 32;
// Every event stream, and beside them threads that the page, /state and the
// starts always find.
constexpr size_t page_threads = event_streams_max + 16;
// The largest body the page sends is an operator's answer in JSON, a
// little over answer_max bytes.
constexpr size_t body_max = 4096;
// An answer goes to the board as one line.
constexpr size_t answer_max = 1024;
// What a chunked body of body_max may carry besides: its chunk sizes.
constexpr size_t chunk_framing = 1024;
// Browsers logged in at once. Each screen of the line logs in once per
// browser session; the oldest login goes first, so that logging in again
// and again holds no more.
constexpr size_t sessions_max = 64;
const std::string session_cookie = "quillbench_session";

const GuardedServer::Limits limits = {
    // A browser's head, cookies and all, is under 2 KiB.
    .head_bytes = 16 * 1024,
    // Ample for a page's request even over a poor radio link; a client that
    // trickles one out holds its thread no longer.
    .request_time = std::chrono::seconds(10),
    // A browser reuses a connection within moments or not at all.
    .idle_time = std::chrono::seconds(3),
    .write_time = std::chrono::seconds(5),
    // curl without Expect sends about 2 MB over loopback before it reads
    // an early 413: it must not be reset before.
    .linger_bytes = 4 * 1024 * 1024,
    .linger_time = std::chrono::milliseconds(500),
};

// Every answer: no page of the station's may be framed (a hostile page
// could lay it under its own and have its Start buttons pressed), no
// answer is taken for another type than it says, and the station's address
// goes with no link that leads elsewhere. The page's own policy, with its
// nonce, stands in for the first.
const std::pair<const char *, const char *> guard_headers[] = {
    {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"},
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
};

// Equal texts, in a time that does not depend on where they differ.
bool same_secret(const std::string &given, const std::string &token)
{
    unsigned char diff = given.size() == token.size() ? 0 : 1;
    for (size_t i = 0; i < given.size(); i++)
        diff |= static_cast<unsigned char>(given[i] ^ token[i % token.size()]);
    return diff == 0;
}

// `bytes` from the kernel's generator, as hex. Throws rather than make an
// id anyone could guess.
std::string random_hex(size_t bytes)
{
    std::string raw(bytes, '\0');
    size_t got = 0;
    while (got < bytes) {
        ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error(std::string("no random numbers: ") + strerror(errno));
        got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : raw) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}


void answer(httplib::Response &res, int status, const nlohmann::json &body)
{
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump() + "\n", "application/json");
}

void refuse(httplib::Response &res, int status, const std::string &why)
{
    answer(res, status, {{"error", why}});
}

// A document whose inline style and script run under a nonce of this
// answer only; `script`: whether it has one.
void document(httplib::Response &res, int status, const std::string &html, bool script)
{
    std::string nonce = random_hex(16);
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    std::string sources = "'nonce-" + nonce + "'";
    res.set_header("Content-Security-Policy", "default-src 'none'; style-src " + sources +
                                                  (script ? "; script-src " + sources + "; connect-src 'self'" : "") +
                                                  "; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
    res.set_content(replaced_all(html, page_nonce, nonce), "text/html; charset=utf-8");
}

void login_page(httplib::Response &res, int status, const std::string &message)
{
    document(res, status, replaced_all(login_html, "QB-MESSAGE", message), false);
}

// The host of a Host header, without its port.
std::string host_of(const std::string &header)
{
    if (!header.empty() && header[0] == '[')
        return header.substr(0, header.find(']') + 1);
    return header.substr(0, header.find(':'));
}

// The value of cookie `name`, or "".
std::string cookie(const httplib::Request &req, const std::string &name)
{
    for (size_t i = 0; i < req.get_header_value_count("Cookie"); i++) {
        std::string header = req.get_header_value("Cookie", i);
        size_t at = 0;
        while (at < header.size()) {
            size_t end = header.find(';', at);
            if (end == std::string::npos)
                end = header.size();
            size_t first = header.find_first_not_of(' ', at);
            if (first < end && header.compare(first, name.size() + 1, name + "=") == 0)
                return header.substr(first + name.size() + 1, end - first - name.size() - 1);
            at = end + 1;
        }
    }
    return "";
}

// The browsers that logged in with the token.
class Sessions {
public:
    std::string open()
    {
        std::string id = random_hex(32);
        std::lock_guard<std::mutex> lock(mutex_);
        if (ids_.size() >= sessions_max)
            ids_.pop_front();
        ids_.push_back(id);
        return id;
    }

    bool valid(const std::string &id) const
    {
        if (id.empty())
            return false;
        std::lock_guard<std::mutex> lock(mutex_);
        bool found = false;
        for (const auto &known : ids_)
            found = same_secret(id, known) || found;
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::string> ids_;
};

} // namespace

bool split_listen(const std::string &text, std::string &host, int &port)
{
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size())
        return false;
    host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos)
        return false; // an IPv6 address goes in brackets
    char *end;
    long value = strtol(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || value < 0 || value > 65535)
        return false;
    port = static_cast<int>(value);
    if (host.empty())
        host = "0.0.0.0";
    return true;
}

bool loopback_host(const std::string &host)
{
    if (host == "localhost" || host == "::1" || host == "[::1]")
        return true;
    in_addr v4;
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string read_token_file(const std::string &path)
{
    std::ifstream file(path);
    if (!file) {
        fprintf(stderr, "quillbench: can't read the token file %s(%s)\n", path.c_str(), strerror(errno));
        return "";
    }
    std::string token;
    std::getline(file, token);
    while (!token.empty() && isspace(static_cast<unsigned char>(token.back())))
        token.pop_back();
    if (token.size() < 8)
        fprintf(stderr, "quillbench: the token in %s is shorter than 8 characters\n", path.c_str());
    return token.size() < 8 ? "" : token;
}

struct Page::Server {
    Server(PageExchange &exchange, std::string token) : exchange(exchange), token(std::move(token)), http(limits) {}

    // Before any body is read: refuses a body over the bound, then whoever
    // lacks the token, and tells the connection how much body the rest may
    // read. True when it answered.
    bool screen(const httplib::Request &req, httplib::Response &res);
    bool authorized(const httplib::Request &req) const;
    // Reads a POST's body, at most body_max; false when it answered instead.
    bool read_body(const httplib::Request &req, const httplib::ContentReader &reader, std::string &body,
                   httplib::Response &res);
    // A POST route whose body is read here, bounded.
    void post(const std::string &pattern,
              std::function<void(const httplib::Request &, const std::string &, httplib::Response &)> handle);
    void routes();

    PageExchange &exchange;
    const std::string token;
    Sessions sessions;
    std::atomic<int> streams{0};
    GuardedServer http;
};

bool Page::Server::authorized(const httplib::Request &req) const
{
    if (token.empty())
        return true;
    std::string given = req.get_header_value("Authorization");
    if (given.rfind("Bearer ", 0) == 0 && same_secret(given.substr(7), token))
        return true;
    return sessions.valid(cookie(req, session_cookie));
}

bool Page::Server::screen(const httplib::Request &req, httplib::Response &res)
{
    Connection &connection = *Connection::current();
    bool chunked = req.has_header("Transfer-Encoding");
    size_t length = 0;
    if (req.has_header("Content-Length")) {
        std::string text = req.get_header_value("Content-Length");
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
            connection.close_after(true);
            refuse(res, 400, "Content-Length is not a number");
            return true;
        }
        if (text.size() > 9 || std::stoul(text) > body_max) {
            connection.close_after(true);
            refuse(res, 413, "a request's body is at most " + std::to_string(body_max) + " bytes");
            return true;
        }
        length = std::stoul(text);
    }
    bool announced = chunked || length > 0;
    connection.expect_body(announced, chunked ? body_max + chunk_framing : length);
    if (authorized(req) || (req.method == "POST" && req.path == "/login"))
        return false;
    // The client may be sending a body we will not read.
    if (announced)
        connection.close_after(true);
    if (req.method == "POST")
        refuse(res, 403, "this station needs its token to start a run, set a serial or answer a prompt");
    else if (req.path == "/")
        login_page(res, 401, "");
    else
        refuse(res, 401, "this station needs its token: log in on its page, or send Authorization: Bearer TOKEN");
    return true;
}

bool Page::Server::read_body(const httplib::Request &req, const httplib::ContentReader &reader, std::string &body,
                             httplib::Response &res)
{
    Connection &connection = *Connection::current();
    // Without a length, a request has no body: cpp-httplib would wait for
    // the client to close.
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
        return true;
    // cpp-httplib would hand a multipart body to receivers for its pieces,
    // which a plain reader lacks, and throw.
    if (req.is_multipart_form_data()) {
        connection.close_after(true);
        refuse(res, 415, "send JSON (Content-Type: application/json)");
        return false;
    }
    bool fits = true;
    bool whole = reader([&](const char *data, size_t size) {
        fits = body.size() + size <= body_max;
        if (fits)
            body.append(data, size);
        return fits;
    });
    if (!fits || connection.over_budget()) {
        connection.close_after(true);
        refuse(res, 413, "a request's body is at most " + std::to_string(body_max) + " bytes");
        return false;
    }
    if (!whole) {
        connection.close_after(true);
        refuse(res, 400, "the request's body could not be read");
        return false;
    }
    return true;
}

void Page::Server::post(const std::string &pattern,
                        std::function<void(const httplib::Request &, const std::string &, httplib::Response &)> handle)
{
    http.Post(pattern, [this, handle](const httplib::Request &req, httplib::Response &res,
                                      const httplib::ContentReader &reader) {
        std::string body;
        if (read_body(req, reader, body, res))
            handle(req, body, res);
    });
}

void Page::Server::routes()
{
    http.new_task_queue = [] { return new httplib::ThreadPool(page_threads); };
    // A second bound behind screen(): what cpp-httplib itself reads of a
    // body it was not asked to leave alone.
    http.set_payload_max_length(body_max);
    http.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        return screen(req, res) ? httplib::Server::HandlerResponse::Handled : httplib::Server::HandlerResponse::Unhandled;
    });
    // A client that asks before it sends its body hears the refusal first
    // and sends nothing.
    http.set_expect_100_continue_handler(
        [this](const httplib::Request &req, httplib::Response &res) { return screen(req, res) ? res.status : 100; });
    http.set_post_routing_handler([](const httplib::Request &, httplib::Response &res) {
        for (const auto &[name, value] : guard_headers)
            if (!res.has_header(name))
                res.set_header(name, value);
        Connection *connection = Connection::current();
        if (connection != nullptr && connection->closing() && res.get_header_value("Connection") != "close") {
            res.headers.erase("Keep-Alive");
            res.set_header("Connection", "close");
        }
    });

    http.Get("/", [](const httplib::Request &, httplib::Response &res) { document(res, 200, page_html, true); });
    http.Get("/state", [this](const httplib::Request &, httplib::Response &res) {
        uint64_t seen = 0;
        std::string state;
        if (!exchange.next_state(seen, state, std::chrono::milliseconds(0)))
            return refuse(res, 503, "the station is ending");
        res.set_header("Cache-Control", "no-store");
        res.set_content(state + "\n", "application/json");
    });
    http.Get("/events", [this](const httplib::Request &, httplib::Response &res) {
        Connection *connection = Connection::current();
        int open = streams.load();
        do {
            if (open >= event_streams_max) {
                // Closed, so that it holds no thread while it waits.
                connection->close_after(false);
                return refuse(res, 503, std::to_string(event_streams_max) +
                                            " pages follow this station already: close one, or ask GET /state");
            }
        } while (!streams.compare_exchange_weak(open, open + 1));
        res.set_header("Cache-Control", "no-store");
        auto seen = std::make_shared<uint64_t>(0);
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, connection, seen](size_t, httplib::DataSink &sink) {
                uint64_t before = *seen;
                std::string state;
                auto quiet_until = std::chrono::steady_clock::now() + keep_alive_every;
                for (;;) {
                    if (!exchange.next_state(*seen, state, gone_check_every))
                        return false; // the station ends
                    if (*seen != before || std::chrono::steady_clock::now() >= quiet_until)
                        break;
                    if (connection->peer_gone())
                        return false;
                }
                // A lost page comes back within a second of the station's return.
                std::string message = before == 0 ? "retry: 1000\n" : "";
                message += *seen != before ? "data: " + state + "\n\n" : ": still here\n\n";
                return sink.write(message.data(), message.size());
            },
            [this](bool) { streams--; });
    });

    if (!token.empty()) {
        post("/login", [this](const httplib::Request &req, const std::string &body, httplib::Response &res) {
            if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0)
                return refuse(res, 415, "send the login form (application/x-www-form-urlencoded)");
            httplib::Params form;
            httplib::detail::parse_query_text(body, form);
            auto given = form.find("token");
            if (given == form.end() || !same_secret(given->second, token))
                return login_page(res, 403, "That is not this station's token.");
            // No Max-Age: the login lasts as long as the browser's session.
            res.set_header("Set-Cookie", session_cookie + "=" + sessions.open() + "; HttpOnly; SameSite=Strict; Path=/");
            res.set_header("Cache-Control", "no-store");
            res.set_header("Location", "./");
            res.status = 303;
        });
    }

    // Whoever may start runs: with a token, who shows it (screen() saw to
    // that before the body came); without one, a page on this machine. The
    // JSON body keeps other sites' pages out (a browser sends it across
    // sites only when the station agrees, which it never does), and the
    // Host check keeps out pages that renamed themselves to the station's
    // address.
    auto allowed = [this](const httplib::Request &req, httplib::Response &res) {
        if (token.empty() && !loopback_host(host_of(req.get_header_value("Host")))) {
            refuse(res, 403, "without a token, runs are started from this machine only");
            return false;
        }
        if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
            refuse(res, 415, "send JSON (Content-Type: application/json)");
            return false;
        }
        return true;
    };
    // The slot a request names, once it is known and the request may act on
    // it; empty (answered) otherwise.
    auto slot_of = [this, allowed](const httplib::Request &req, httplib::Response &res) {
        std::string slot = req.matches[1];
        if (!exchange.known(slot)) {
            refuse(res, 404, "no slot " + slot);
            return std::string();
        }
        return allowed(req, res) ? slot : std::string();
    };
    post("/start", [this, allowed](const httplib::Request &req, const std::string &, httplib::Response &res) {
        if (!allowed(req, res))
            return;
        std::vector<std::string> started = exchange.start_all();
        if (started.empty())
            return refuse(res, 409, "every slot is running");
        answer(res, 200, {{"started", started}});
    });
    post(R"(/start/([A-Za-z0-9._-]+))", [this, slot_of](const httplib::Request &req, const std::string &,
                                                       httplib::Response &res) {
        std::string slot = slot_of(req, res);
        if (slot.empty())
            return;
        switch (exchange.start(slot)) {
        case PageExchange::Answer::accepted: return answer(res, 200, {{"started", {slot}}});
        case PageExchange::Answer::busy: return refuse(res, 409, "slot " + slot + " is running");
        case PageExchange::Answer::unknown: return refuse(res, 404, "no slot " + slot);
        }
    });
    post(R"(/serial/([A-Za-z0-9._-]+))", [this, slot_of](const httplib::Request &req, const std::string &text,
                                                        httplib::Response &res) {
        std::string slot = slot_of(req, res);
        if (slot.empty())
            return;
        nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("serial") || !body["serial"].is_string())
            return refuse(res, 400, "send the serial as {\"serial\": \"...\"}");
        if (std::string why = serial_error(body["serial"].get<std::string>()); !why.empty())
            return refuse(res, 400, why);
        exchange.set_serial(slot, body["serial"].get<std::string>());
        answer(res, 200, {{"serial", body["serial"]}});
    });
    post(R"(/answer/([A-Za-z0-9._-]+))", [this, slot_of](const httplib::Request &req, const std::string &text,
                                                        httplib::Response &res) {
        std::string slot = slot_of(req, res);
        if (slot.empty())
            return;
        nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("prompt") || !body["prompt"].is_number_integer() ||
            !body.contains("answer") || !body["answer"].is_string())
            return refuse(res, 400, "send the answer as {\"prompt\": N, \"answer\": \"...\"}");
        const std::string &given = body["answer"].get_ref<const std::string &>();
        // The board reads answers a line each.
        if (given.find_first_of(std::string("\n\r\0", 3)) != std::string::npos)
            return refuse(res, 400, "an answer is one line, without line breaks or NUL");
        if (given.size() > answer_max)
            return refuse(res, 400, "an answer is at most " + std::to_string(answer_max) + " bytes");
        long prompt = body["prompt"].get<long>();
        switch (exchange.answer(slot, prompt, given)) {
        case PageExchange::Answering::accepted: return answer(res, 200, {{"prompt", prompt}, {"answer", given}});
        case PageExchange::Answering::unknown: return refuse(res, 404, "no slot " + slot);
        case PageExchange::Answering::no_answers:
            return refuse(res, 409, "slot " + slot + "'s command takes no answers: give it --answers -");
        case PageExchange::Answering::no_prompt:
            return refuse(res, 409, "slot " + slot + " has no open prompt " + std::to_string(prompt));
        }
    });
}

Page::Page(PageExchange &exchange, std::string token) : server_(std::make_unique<Server>(exchange, std::move(token)))
{
    server_->routes();
}

Page::~Page()
{
    stop();
}

int Page::listen(const std::string &host, int port, std::string &why)
{
    errno = 0;
    int bound = port == 0 ? server_->http.bind_to_any_port(host) : server_->http.bind_to_port(host, port) ? port : -1;
    if (bound <= 0) {
        why = errno != 0 ? strerror(errno) : "the address cannot be used";
        return -1;
    }
    server_->http.widen_backlog();
    return bound;
}

void Page::start()
{
    thread_ = std::thread([this] { server_->http.listen_after_bind(); });
}

void Page::stop()
{
    if (thread_.joinable()) {
        // A stop before the server runs would be lost, and the join would
        // wait for ever.
        for (int i = 0; i < 1000 && !server_->http.is_running(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server_->http.stop_all();
        thread_.join();
    }
}

} // namespace quillbench::station
