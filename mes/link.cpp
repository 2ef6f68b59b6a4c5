// The link to the MES as the options give it, checked before anything is
// written or sent.
#include "mes.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "lib/lib.h"

namespace quillbench::mes {

namespace {

// A credentials file is two short lines; anything much longer is the
// wrong file.
constexpr size_t max_credentials = 4096;
// The longest handle prepare_link accepts, for both --mes-handle and the length check beside its
// character check.
constexpr size_t max_handle = 255;
constexpr size_t max_address = 255;

// The characters a CFX handle may hold; prepare_link checks both the station's handle and the
// MES's against this.
bool handle_char(char c)
{
    return isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

// A name as one part of a handle.
std::string handle_part(const std::string &name)
{
    std::string part;
    for (char c : name)
        part += isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
    return part;
}

void check_address(const std::string &address, const std::string &what)
{
    if (address.empty() || address.size() > max_address)
        throw MesError(what + " needs an address of 1 to 255 characters, as /exchange/amq.topic/line3");
    for (char c : address) {
        // Space, control bytes and DEL are refused; bytes from 0x80 up pass, so UTF-8 in an
        // address is kept.
        if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f)
            throw MesError(what + " " + visible_text(address) + ": an address has no spaces or control characters");
    }
}

void read_credentials(Link &link)
{
    const std::string &path = link.credentials_file;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        throw MesError(system_text("can't read the MES credentials " + path, errno));
    std::string text;
    char buf[1024];
    ssize_t n;
    // Reading stops once the text passes max_credentials, so an oversized file costs at most one
    // more buffer and is then refused below.
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() <= max_credentials)
        text.append(buf, static_cast<size_t>(n));
    // errno is saved before close(), which may change it.
    int err = errno;
    close(fd);
    if (n < 0)
        throw MesError(system_text("can't read the MES credentials " + path, err));
    std::vector<std::string> lines;
    // At most three lines are split off, enough to tell that two are there; anything after the
    // second line is ignored, and a trailing '\r' is dropped so CRLF files work.
    for (size_t at = 0; at < text.size() && lines.size() < 3;) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    // "user\n" alone gives one line and is refused; "user\npass" with no final newline gives two
    // and is accepted.
    if (text.size() > max_credentials || lines.size() < 2 || lines[0].empty() || lines[1].empty())
        throw MesError("the MES credentials " + path + " must hold the user on their first line and the password on their second");
    link.user = lines[0];
    link.password = lines[1];
}

} // namespace

BrokerUrl parse_broker(const std::string &url)
{
    BrokerUrl out;
    std::string rest;
    if (url.rfind("amqp://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("amqps://", 0) == 0) {
        out.tls = true;
        rest = url.substr(8);
    } else {
        throw MesError("--mes " + visible_text(url) + ": the MES broker is amqp://HOST[:PORT] or amqps://HOST[:PORT]");
    }
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    // Any '@' is refused, so a user or password never rides in the URL.
    if (rest.find('@') != std::string::npos)
        throw MesError("--mes " + visible_text(url) +
                       ": a broker URL with a user or password is refused; give them in a file with --mes-credentials");
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos)
            throw MesError("--mes " + visible_text(url) + ": an IPv6 host needs its closing ']'");
        out.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':')
                throw MesError("--mes " + visible_text(url) + ": the broker is amqp[s]://HOST[:PORT]");
            port = rest.substr(close + 2);
        }
    } else {
        // An unbracketed host splits at its first colon, so "a:b:c" leaves port "b:c", which
        // strtol then rejects.
        size_t colon = rest.find(':');
        out.host = rest.substr(0, colon);
        if (colon != std::string::npos)
            port = rest.substr(colon + 1);
    }
    if (out.host.empty() || out.host.find_first_of("/?# \t") != std::string::npos)
        throw MesError("--mes " + visible_text(url) + ": the broker is amqp[s]://HOST[:PORT]");
    out.port = out.tls ? 5671 : 5672;
    if (!port.empty()) {
        char *end;
        errno = 0;
        long p = strtol(port.c_str(), &end, 10);
        // The end pointer must reach the string's end, so "80x" is refused, and 0 or 65536 fail
        // the range.
        if (errno != 0 || *end != '\0' || p < 1 || p > 65535)
            throw MesError("--mes " + visible_text(url) + ": the port is a number from 1 to 65535");
        out.port = static_cast<int>(p);
    }
    return out;
}

std::string default_handle(const std::string &station)
{
    // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
    // terminated even if cut short.
    char name[HOST_NAME_MAX + 1] = {};
    std::string host = handle_part(gethostname(name, sizeof name - 1) == 0 && name[0] != '\0' ? name : "localhost");
    return station.empty() ? "quillbench." + host : "quillbench." + handle_part(station) + "." + host;
}

std::string reply_address_of(const Link &link, const std::string &slot)
{
    return replaced_all(link.reply_address, "{slot}", slot);
}

void prepare_link(Link &link, size_t slots)
{
    // Called for its checks only; the parsed parts are not kept here.
    parse_broker(link.broker);
    check_address(link.address, "--mes-address");
    if (link.handle.empty() || link.handle.size() > max_handle ||
        std::find_if_not(link.handle.begin(), link.handle.end(), handle_char) != link.handle.end())
        throw MesError("--mes-handle " + visible_text(link.handle) +
                       ": a CFX handle is 1 to 255 letters, digits, '.', '_' and '-', as quillbench.line3.station7");
    if (!link.credentials_file.empty())
        read_credentials(link);
    // Everything below concerns the route check alone.
    if (!link.validate)
        return;
    if (link.mes_handle.empty() ||
        std::find_if_not(link.mes_handle.begin(), link.mes_handle.end(), handle_char) != link.mes_handle.end())
        throw MesError("the route check (validate = true) needs the MES's CFX handle: mes_handle = \"factory.mes\"");
    // Unset addresses default from the handles, so with mes_handle "factory.mes" requests go to
    // "/queue/factory.mes".
    if (link.request_address.empty())
        link.request_address = "/queue/" + link.mes_handle;
    if (link.reply_address.empty())
        link.reply_address = "/queue/" + link.handle + ".{slot}";
    check_address(link.request_address, "request_address");
    // The template is checked with a sample slot name put in for {slot}, so the length and
    // character rules apply to a real address.
    check_address(replaced_all(link.reply_address, "{slot}", "A"), "reply_address");
    // With several slots, a reply address without {slot} would have every slot waiting on one
    // queue.
    if (slots > 1 && link.reply_address.find("{slot}") == std::string::npos)
        throw MesError("reply_address " + visible_text(link.reply_address) +
                       " must hold {slot}: each slot waits for answers of its own");
    // isfinite refuses NaN and infinity, which the comparisons alone would let through as NaN.
    if (!std::isfinite(link.timeout) || link.timeout <= 0 || link.timeout > 3600)
        throw MesError("the route check's timeout is a number of seconds above 0, at most 3600");
}

} // namespace quillbench::mes
