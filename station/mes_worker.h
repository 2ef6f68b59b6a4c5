// The MES's work, done beside the station's loop so that a slow or absent
// broker never holds up the slots: every finished run's messages are
// written durably into the outbox on the loop's thread, before anything
// else happens to them, and this worker sends what waits there over one
// connection it keeps, in the order written, tried again every few
// seconds while the broker cannot be reached, and once more now and then
// for what a `quillbench run --mes` left in the same outbox. Route checks
// go on threads of their own, each answered through the same kind of
// wake.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "mes/mes.h"

namespace quillbench::station {

class MesWorker {
public:
    // `link` is prepared (mes::prepare_link); the outbox must be usable
    // (throws mes::MesError). What waits in it from before is sent first.
    MesWorker(mes::Link link, const std::string &outbox_dir);
    // Ends after the messages being sent, waiting a few seconds at most (a
    // broker that stopped answering cannot hold the station): whatever is
    // not sent stays in the outbox.
    ~MesWorker();
    // The same, before the worker goes: what went wrong in the last send
    // can then still be taken (take_failures).
    void end();
    MesWorker(const MesWorker &) = delete;
    MesWorker &operator=(const MesWorker &) = delete;

    // Readable when the count of waiting messages changed, something went
    // wrong, or a route check has its answer.
    int wake_fd() const;
    void taken();

    // Writes a finished run's messages (its report parsed, with the
    // station's "received") into the outbox and hands them to the worker.
    // `position` is the slot's number, from 1. False, with the reason
    // among the failures, when the outbox could not take them.
    bool put(const nlohmann::json &report, int position, const std::string &slot);
    // Messages in the outbox that the broker has not accepted.
    size_t waiting();
    // What went wrong since the last call, each taken once; a broker that
    // stays away is said once, not at every try.
    std::vector<std::string> take_failures();

    // Asks the MES, on a thread of its own, whether `serial` may be tested
    // in `slot`; `ask` numbers the question, so that an answer that comes
    // after the slot gave up on it is known for late.
    void check_route(const std::string &slot, const std::string &serial, int position, long ask);
    struct Answer {
        std::string slot;
        long ask = 0;
        mes::RouteCheck check;
    };
    std::vector<Answer> take_answers();

    const mes::Link &link() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// "9 messages waiting for the MES"; empty for none.
std::string mes_waiting_text(size_t messages);

} // namespace quillbench::station
