#include "page.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "board_identity.h"
#include "hub.h"
#include "page_html.h"
#include "station_file.h"

namespace quillbench::station {

namespace {

// How long an idle event stream waits before it says it is still there;
// also how soon a page that went away is noticed.
constexpr auto keep_alive_every = std::chrono::seconds(15);
// Every open page holds one thread with its event stream.
constexpr size_t page_threads = 16;

// Equal texts, in a time that does not depend on where they differ.
bool same_secret(const std::string &given, const std::string &token)
{
    unsigned char diff = given.size() == token.size() ? 0 : 1;
    for (size_t i = 0; i < given.size(); i++)
        diff |= static_cast<unsigned char>(given[i] ^ token[i % token.size()]);
    return diff == 0;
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

// The host of a Host header, without its port.
std::string host_of(const std::string &header)
{
    if (!header.empty() && header[0] == '[')
        return header.substr(0, header.find(']') + 1);
    return header.substr(0, header.find(':'));
}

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

struct Page::Server {
    httplib::Server http;
};

Page::Page(Hub &hub, std::string token) : server_(std::make_unique<Server>())
{
    httplib::Server &http = server_->http;
    http.new_task_queue = [] { return new httplib::ThreadPool(page_threads); };

    http.Get("/", [](const httplib::Request &, httplib::Response &res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(page_html, "text/html; charset=utf-8");
    });
    http.Get("/state", [&hub](const httplib::Request &, httplib::Response &res) {
        uint64_t seen = 0;
        std::string state;
        if (!hub.next_state(seen, state, std::chrono::milliseconds(0)))
            return refuse(res, 503, "the station is ending");
        res.set_header("Cache-Control", "no-store");
        res.set_content(state + "\n", "application/json");
    });
    http.Get("/events", [&hub](const httplib::Request &, httplib::Response &res) {
        res.set_header("Cache-Control", "no-store");
        auto seen = std::make_shared<uint64_t>(0);
        res.set_chunked_content_provider("text/event-stream", [&hub, seen](size_t, httplib::DataSink &sink) {
            uint64_t before = *seen;
            std::string state;
            if (!hub.next_state(*seen, state, keep_alive_every))
                return false; // the station ends
            // A lost page comes back within a second of the station's return.
            std::string message = before == 0 ? "retry: 1000\n" : "";
            message += *seen != before ? "data: " + state + "\n\n" : ": still here\n\n";
            return sink.write(message.data(), message.size());
        });
    });

    // Whoever may start runs: with a token, who shows it; without one, a
    // page on this machine. The JSON body keeps other sites' pages out (a
    // browser sends it across sites only when the station agrees, which it
    // never does), and the Host check keeps out pages that renamed
    // themselves to the station's address.
    auto allowed = [token](const httplib::Request &req, httplib::Response &res) {
        if (!token.empty()) {
            std::string given = req.get_header_value("Authorization");
            if (given.rfind("Bearer ", 0) != 0 || !same_secret(given.substr(7), token)) {
                refuse(res, 403, "this station needs its token to start a run or set a serial");
                return false;
            }
        } else if (!loopback_host(host_of(req.get_header_value("Host")))) {
            refuse(res, 403, "without a token, runs are started from this machine only");
            return false;
        }
        if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
            refuse(res, 415, "send JSON (Content-Type: application/json)");
            return false;
        }
        return true;
    };
    http.Post("/start", [&hub, allowed](const httplib::Request &req, httplib::Response &res) {
        if (!allowed(req, res))
            return;
        std::vector<std::string> started = hub.start_all();
        if (started.empty())
            return refuse(res, 409, "every slot is running");
        answer(res, 200, {{"started", started}});
    });
    http.Post(R"(/start/([A-Za-z0-9._-]+))", [&hub, allowed](const httplib::Request &req, httplib::Response &res) {
        std::string slot = req.matches[1];
        if (!hub.known(slot))
            return refuse(res, 404, "no slot " + slot);
        if (!allowed(req, res))
            return;
        switch (hub.start(slot)) {
        case Hub::Answer::accepted: return answer(res, 200, {{"started", {slot}}});
        case Hub::Answer::busy: return refuse(res, 409, "slot " + slot + " is running");
        case Hub::Answer::unknown: return refuse(res, 404, "no slot " + slot);
        }
    });
    http.Post(R"(/serial/([A-Za-z0-9._-]+))", [&hub, allowed](const httplib::Request &req, httplib::Response &res) {
        std::string slot = req.matches[1];
        if (!hub.known(slot))
            return refuse(res, 404, "no slot " + slot);
        if (!allowed(req, res))
            return;
        nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("serial") || !body["serial"].is_string())
            return refuse(res, 400, "send the serial as {\"serial\": \"...\"}");
        if (std::string why = serial_error(body["serial"].get<std::string>()); !why.empty())
            return refuse(res, 400, why);
        hub.set_serial(slot, body["serial"].get<std::string>());
        answer(res, 200, {{"serial", body["serial"]}});
    });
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
        server_->http.stop();
        thread_.join();
    }
}

} // namespace quillbench::station
