// The station's live page over HTTP (Debian's cpp-httplib): the page
// itself, its Server-Sent Events, the state as JSON, the requests that
// start slots, set serials and answer the boards' prompts, and the login
// that trades the token for a session cookie. Anything else is 404.
#pragma once

#include <memory>
#include <string>
#include <thread>

namespace quillbench::station {

class PageExchange;

// "HOST:PORT" (HOST may be a name, an IPv4 address or [IPv6]); false when
// it is not one.
bool split_listen(const std::string &text, std::string &host, int &port);
// Whether a listen host is this machine's loopback.
bool loopback_host(const std::string &host);

// The page's token from its file: the first line, without the line feed,
// 8 characters or more. Empty (and said) when it cannot be read or is too
// short.
std::string read_token_file(const std::string &path);

class Page {
public:
    // `token`: what every request must carry ("Authorization: Bearer
    // TOKEN", or the cookie of a login with it), reads too; empty: none,
    // reads are open, and requests that start a run or set a serial must
    // name the station by a loopback address.
    Page(PageExchange &exchange, std::string token);
    ~Page();
    Page(const Page &) = delete;
    Page &operator=(const Page &) = delete;

    // Listens on host:port (port 0: any free one). Returns the port, or -1
    // with the reason.
    int listen(const std::string &host, int port, std::string &why);
    // Serves in threads of its own until stop().
    void start();
    void stop();

private:
    struct Server;
    std::unique_ptr<Server> server_;
    std::thread thread_;
};

} // namespace quillbench::station
