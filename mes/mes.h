// The line's MES (manufacturing execution system): what it hears of every
// run, as IPC-CFX messages (WorkStarted, UnitsTested, WorkCompleted) over
// AMQP 1.0, and the route check it answers before a board is tested
// (ValidateUnitsRequest and its response). This is the folder's entry:
// others include only it.
//
// A run's messages are written durably into the outbox (a spool in the
// state folder, shared by `run`, the station and `mes flush`) before
// anything is sent, and an entry leaves it only once the broker has
// accepted every message in it. Messages carry a UniqueID each, made when
// they are written, so that an MES drops the copy a crash between sending
// and acceptance may send again.
//
// The messages and the outbox need nothing but the C and C++ libraries
// (library qb_mes_core, which `quillbench run` links); sending them and
// the route check need Qpid Proton (library qb_mes: the programs
// quillbench-mes and quillbench-station).
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillbench::mes {

// A link that cannot be used, a report that is not one, an outbox that
// cannot be written: what() says why, as the operator reads it.
class MesError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The CFX version every envelope names: the message definitions of the
// IPC-CFX SDK 2.0.4 (docs/station-and-store.md, "Connecting to an MES").
inline constexpr const char *cfx_version = "2.0";

// How the MES is reached, as the options (--mes, --mes-address, ...) or a
// station's [mes] table say it.
struct Link {
    std::string broker;           // amqp://HOST[:PORT] or amqps://HOST[:PORT]
    std::string address;          // where messages are published: /exchange/NAME/KEY
    std::string handle;           // our CFX handle, the Source of every message
    std::string credentials_file; // empty: RabbitMQ's guest, which works on loopback only
    bool gzip = false;            // message bodies gzip-compressed (content-encoding gzip)
    // The route check, before a board is tested:
    bool validate = false;
    std::string mes_handle;      // the MES's CFX handle (Target)
    std::string request_address; // where requests go; default /queue/MES_HANDLE
    std::string reply_address;   // where answers come; "{slot}" is the slot's name
    double timeout = 10;         // seconds the MES has to answer
    // From the credentials file; never on a command line or in a message.
    std::string user = "guest", password = "guest";
};

// Checks a link before anything is sent: the broker's URL, an address,
// a handle of CFX's alphabet, a readable credentials file (read into
// user and password), the route check's handles and addresses. `slots`:
// how many slots share the reply address. Throws MesError.
void prepare_link(Link &link, size_t slots = 1);

// "quillbench.STATION.HOST" ("quillbench.HOST" without a station), with
// what is not a letter, digit, '-' or '_' in each part as '_'.
std::string default_handle(const std::string &station);

// The host, port and TLS of a broker URL; throws MesError.
struct BrokerUrl {
    bool tls = false;
    std::string host;
    int port = 0;
};
BrokerUrl parse_broker(const std::string &url);

// The reply address of one slot: "{slot}" in the link's filled in.
std::string reply_address_of(const Link &link, const std::string &slot);

// ---- the messages (cfx.cpp)

// The envelopes of one run, as JSON texts in the order they are sent:
// WorkStarted, UnitsTested and WorkCompleted, joined by the run's id as
// their TransactionID, from its JSON report (with the station's
// "received" when a station kept it). `position` is the unit's place
// (the slot's number, from 1); `slot` its name, or empty. A run the route
// check turned away did no work: no messages. Throws MesError for a text
// that is no JSON object.
struct RunMessages {
    std::string run_id;                 // the report's, which names the outbox entry
    std::vector<std::string> envelopes; // none for a refused run
};
RunMessages run_messages(const std::string &report, const std::string &handle, int position, const std::string &slot);
// The same from the report parsed, as the station holds it already.
RunMessages run_messages(const nlohmann::json &report, const std::string &handle, int position, const std::string &slot);

// A ValidateUnitsRequest for one unit, from `handle` to the MES, and the
// RequestID its answer carries back.
struct Request {
    std::string envelope, request_id, unique_id;
};
Request route_request(const Link &link, const std::string &serial, int position, const std::string &slot);

// What an answer to a route check says.
struct RouteCheck {
    enum Outcome {
        passed,  // the MES lets the unit be tested
        refused, // it does not; reason is the MES's
        failed   // no answer in time, no broker, an answer that is none: an error, never a pass
    } outcome = failed;
    std::string reason; // visible text, bounded
};
// Reads a ValidateUnitsResponse body (already decompressed). Anything that
// is not one, or not the answer to `request_id`, is `failed`.
RouteCheck read_route_answer(const std::string &body, const std::string &request_id);

// ---- the outbox (outbox.cpp)

// STATE/spool/mes of a state folder (spool::state_dir).
std::string outbox_dir(const std::string &state_dir);

// The messages waiting for the MES. Each entry is one run's messages, a
// JSON envelope a line.
class Outbox {
public:
    // Made when missing; throws MesError.
    explicit Outbox(std::string dir);
    const std::string &dir() const { return dir_; }
    // Writes one run's messages as an entry, synced to disk before it
    // returns. Throws MesError.
    void put(const RunMessages &run) const;
    // Messages in all entries. Throws MesError.
    size_t waiting() const;

private:
    std::string dir_;
};

// ---- sending (amqp.cpp; needs Qpid Proton)

// What became of the outbox's messages.
struct Delivery {
    size_t sent = 0;    // accepted by the broker, and gone from the outbox
    size_t waiting = 0; // still in the outbox
    bool busy = false;  // another process held the outbox for longer than we waited
    std::string error;  // why some were not sent; empty when none waits
};

// Sends every waiting message in the order written and takes each entry
// away once the broker has accepted all of its messages. Holds the
// outbox's lock while it sends, waiting up to `lock_wait` for it, so that
// two senders never send a message twice. Never throws; gives up after
// the link's timeout (or `within`, when longer) without the broker's
// answers.
Delivery send_waiting(const Link &link, const std::string &outbox_dir, std::chrono::milliseconds lock_wait,
                      std::chrono::milliseconds within = std::chrono::seconds(30));

// The same over one connection that outlives the call: a sender that
// sends again and again (the station's MES worker) connects once, not for
// every send. The connection is made at the first send and made again at
// the next one once the broker dropped it; a send that fails after it
// sent some of its messages closes it, so that nothing left unsettled is
// taken later behind the outbox's back. Throws nothing but what a thread
// that cannot be started throws.
class Publisher {
public:
    explicit Publisher(const Link &link);
    ~Publisher(); // closes the connection, waiting a moment for the broker
    Publisher(const Publisher &) = delete;
    Publisher &operator=(const Publisher &) = delete;
    Delivery send_waiting(const std::string &outbox_dir, std::chrono::milliseconds lock_wait,
                          std::chrono::milliseconds within = std::chrono::seconds(30));

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// Asks the MES whether the unit `serial` may be tested in `slot` (at
// `position`): a ValidateUnitsRequest to its request address, answered on
// the slot's reply address. Waits the link's timeout at most. Never throws.
RouteCheck check_route(const Link &link, const std::string &serial, int position, const std::string &slot);

} // namespace quillbench::mes
