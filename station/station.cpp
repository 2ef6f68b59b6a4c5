// The station's loop: it runs the slots, feeds the page and the terminal,
// and hands finished runs to the store.
#include "station.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

#include "run/run.h"
#include "exchange.h"
#include "reaper.h"
#include "page.h"
#include "slot.h"
#include "spool/spool.h"
#include "station_file.h"
#include "state.h"
#include "station_store.h"
#include "store_worker.h"
#include "mes_worker.h"
#include "table.h"
#include "typed_lines.h"
#include "lib/lib.h"

namespace quillbench::station {

namespace {

// The turn of the day, and runs other programs stored, reach the yield
// this often.
constexpr auto yield_every = std::chrono::minutes(5);

// A name as part of a file name: what is not a letter, digit, '.', '_' or
// '-' becomes '_'.
std::string file_name_part(std::string name)
{
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            c = '_';
    // An empty name or one starting with '.' gets a leading '_', so the part is never empty and
    // never a hidden name or "." or "..": "" gives "_", ".." gives "_..".
    return name.empty() || name[0] == '.' ? "_" + name : name;
}

// Prints the complaint and the help hint to stderr and returns exit_setup; the callers in this
// file ignore that value and return false themselves.
int usage(const std::string &what)
{
    fprintf(stderr, "quillbench: %s\nTry 'quillbench station --help'.\n", what.c_str());
    return exit_setup;
}

// Owns the slots, the page exchange, the store and MES workers, and the page or terminal input;
// run() calls set_up() first and then loops on poll until the station ends.
class Station {
public:
    // options_ is only a reference, so the Options must outlive the Station, as they do in
    // run_station; slots_, names_ and runs_seen_ all follow the station file's order, so index i
    // is the same slot in each.
    Station(StationLayout layout, const Options &options) : layout_(std::move(layout)), options_(options)
    {
        // The command line says what the station file says, and wins.
        listen_ = !options_.listen.empty() ? options_.listen : layout_.listen;
        token_file_ = !options_.token_file.empty() ? options_.token_file : layout_.token_file;
        store_url_ = !options_.store.empty() ? options_.store : layout_.store;
        for (const auto &slot : layout_.slots) {
            slots_.push_back(std::make_unique<Slot>(slot));
            names_.push_back(slot.name);
        }
        // Starting every count at 0 means a slot's first finished run already differs from it and
        // reaches exchange_->slot_done.
        runs_seen_.assign(slots_.size(), 0);
    }

    int run();

private:
    bool set_up();
    void take_requests();
    void after_changes(bool force);
    std::vector<SlotView> slot_views() const;
    void show_table(const std::vector<SlotView> &views);
    void keep(const FinishedRun &finished, const std::string &slot);
    bool set_up_mes();
    void start_slot(Slot &slot, const CommandValues &values);
    void take_answers();
    Slot *find(const std::string &name);
    // The slot's number, from 1: the unit's position for the MES.
    int position_of(const std::string &name) const;
    bool all_done() const;

    StationLayout layout_;
    const Options &options_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<std::string> names_;
    std::vector<int> runs_seen_; // each slot's runs() when last looked at
    GroupReaper reaper_;
    std::unique_ptr<PageExchange> exchange_;
    std::unique_ptr<StoreWorker> store_;
    std::unique_ptr<MesWorker> mes_; // null without an MES
    std::unique_ptr<Page> page_;
    std::unique_ptr<Table> table_;
    std::string listen_, token_file_, store_url_;
    std::string token_;
    // Stays -1 until set_up creates the signalfd; the loop always polls it at index 0.
    int signal_fd_ = -1;
    std::unique_ptr<TypedLines> typed_;  // without a page
    // The epoch value makes the first live-table tick due at once.
    Clock::time_point drawn_at_{};
};

// Linear search by name; nullptr for an unknown name is how requests and answers for a slot that
// isn't there are dropped.
Slot *Station::find(const std::string &name)
{
    for (auto &slot : slots_)
        if (slot->layout().name == name)
            return slot.get();
    return nullptr;
}

// Positions follow the file's order from 1; with slots A, B and C, "B" gives 2, and an unknown
// name gives 0.
int Station::position_of(const std::string &name) const
{
    for (size_t i = 0; i < names_.size(); i++)
        if (names_[i] == name)
            return static_cast<int>(i + 1);
    return 0;
}

// The line's MES: the station file's [mes] with the command line over it.
bool Station::set_up_mes()
{
    mes::Link link = layout_.mes;
    // Each pair binds an option by const reference and a field of link by reference, so the
    // assignment in the loop writes straight into link; only a non-empty option replaces the
    // file's value.
    const std::pair<const std::string &, std::string &> given[] = {{options_.mes, link.broker},
                                                                   {options_.mes_address, link.address},
                                                                   {options_.mes_handle, link.handle},
                                                                   {options_.mes_credentials, link.credentials_file}};
    for (const auto &[option, field] : given)
        if (!option.empty())
            field = option;
    // Either the file or --mes-gzip can turn gzip on; the command line cannot turn it off.
    link.gzip = link.gzip || options_.mes_gzip;
    // Without a broker there is no MES and mes_ stays null, but an MES option given without one is
    // a usage error.
    if (link.broker.empty()) {
        if (!options_.mes_address.empty() || !options_.mes_handle.empty() || !options_.mes_credentials.empty() || options_.mes_gzip) {
            usage("--mes-address, --mes-handle, --mes-credentials and --mes-gzip are for the MES: give --mes URL too");
            return false;
        }
        return true;
    }
    if (link.handle.empty())
        link.handle = mes::default_handle(layout_.name);
    try {
        // A MesError from prepare_link or from the worker ends set-up; the outbox sits under the
        // state directory, so unsent messages are still there on the next start.
        mes::prepare_link(link, slots_.size());
        mes_ = std::make_unique<MesWorker>(link, mes::outbox_dir(spool::state_dir(options_.state)));
    } catch (const mes::MesError &error) {
        fprintf(stderr, "quillbench: %s\n", error.what());
        return false;
    }
    return true;
}

bool Station::set_up()
{
    // Every --serial must name a slot; the error lists the known ones, as in "slots: A, B, C".
    for (const auto &[name, serial] : options_.serials) {
        if (find(name) == nullptr) {
            std::string known;
            for (const auto &n : names_)
                known += (known.empty() ? "" : ", ") + n;
            usage("--serial " + name + "=" + serial + ": no slot " + name + " (slots: " + known + ")");
            return false;
        }
    }
    std::string host;
    int port = 0;
    if (!token_file_.empty() && listen_.empty()) {
        usage("the token is for the page; give --listen (or the station file's listen) too");
        return false;
    }
    if (!listen_.empty()) {
        if (!split_listen(listen_, host, port)) {
            usage("--listen (or the station file's listen) needs HOST:PORT, as in 127.0.0.1:8080");
            return false;
        }
        // An empty token from read_token_file ends set-up.
        if (!token_file_.empty() && (token_ = read_token_file(token_file_)).empty())
            return false;
        // The page may listen without a token only on a loopback host.
        if (!loopback_host(host) && token_.empty()) {
            fprintf(stderr, "quillbench: listening on %s, beyond this machine, needs --token FILE\n", host.c_str());
            return false;
        }
    }
    // The URL from the command line or the station file comes first; QUILLBENCH_STORE is read only
    // when neither gives one.
    std::string url = store_url_;
    if (url.empty() && getenv("QUILLBENCH_STORE") != nullptr)
        url = getenv("QUILLBENCH_STORE");
    // A build without a store clears the URL and goes on; a missing URL only warns; a URL that
    // check_store rejects ends set-up.
    if (!store_built()) {
        fprintf(stderr, "quillbench: this build has no results store: runs are not stored, and the page shows no yield\n");
        url.clear();
    } else if (url.empty()) {
        fprintf(stderr, "quillbench: no store (--store URL or QUILLBENCH_STORE): runs are not stored\n");
    } else if (std::string why = check_store(url); !why.empty()) {
        fprintf(stderr, "quillbench: the store %s can't be used: %s\n", url.c_str(), why.c_str());
        return false;
    }

    // Signals come through the loop; slot commands get them back unblocked.
    sigset_t signals;
    sigemptyset(&signals);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&signals, sig);
    // Blocked before the signalfd is made, so these signals queue on the descriptor instead of
    // taking their default action; SIGCHLD is among them so a slot's exit wakes poll.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN); // a page that goes away mid-write
    signal_fd_ = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd_ < 0) {
        fprintf(stderr, "quillbench: can't watch signals(%s)\n", strerror(errno));
        return false;
    }
    // Forked while the station has a single thread.
    if (!reaper_.start())
        fprintf(stderr, "quillbench: no group reaper for the slots (%s); a station killed with SIGKILL may leave them behind\n",
                strerror(errno));

    if (!set_up_mes())
        return false;
    // The exchange is made before the page and the typed lines, since both hold a reference to it.
    exchange_ = std::make_unique<PageExchange>(names_);
    std::string spool_dir = spool::state_dir(options_.state) + "/spool/station-" + file_name_part(layout_.name);
    try {
        store_ = std::make_unique<StoreWorker>(url, layout_.name, spool_dir);
    } catch (const spool::SpoolError &error) {
        fprintf(stderr, "quillbench: the station's runs can't be spooled: %s\n", error.what());
        return false;
    }
    // The name column is at least 4 wide and widens to the longest slot name.
    size_t name_width = 4;
    for (const auto &name : names_)
        name_width = std::max(name_width, name.size());
    table_ = std::make_unique<Table>(stdout, name_width);
    if (!listen_.empty()) {
        page_ = std::make_unique<Page>(*exchange_, token_);
        std::string why;
        // listen gives back the port it bound, or a negative number with why filled in; the
        // printed URL uses that port.
        int bound = page_->listen(host, port, why);
        if (bound < 0) {
            fprintf(stderr, "quillbench: can't listen on %s: %s\n", listen_.c_str(), why.c_str());
            return false;
        }
        bool v6 = host.find(':') != std::string::npos;
        printf("quillbench: station page at http://%s%s%s:%d/\n", v6 ? "[" : "", host.c_str(), v6 ? "]" : "", bound);
        fflush(stdout);
    } else {
        // Without a page the operator starts slots from the terminal. Read
        // only when poll says so: O_NONBLOCK would stay on the terminal the
        // shell shares with us.
        typed_ = std::make_unique<TypedLines>(*exchange_);
        // The hint is shown only when --start won't start the slots and stdin is a terminal.
        if (!options_.start && isatty(STDIN_FILENO))
            printf("quillbench: Enter starts every slot, NAME starts one, NAME=SERIAL sets its next serial\n");
    }
    // Forced, so a state is published before page_->start() runs.
    after_changes(true);
    if (page_)
        page_->start();
    return true;
}

// Publishes the state when a slot changed (or `force`), hands finished
// runs to the store and frees slots whose command is over.
void Station::after_changes(bool force)
{
    bool changed = force;
    for (size_t i = 0; i < slots_.size(); i++) {
        Slot &slot = *slots_[i];
        // take_change comes before the ||, so each slot's change flag is taken even after an
        // earlier slot has already set changed.
        changed = slot.take_change() || changed;
        // A finished report is handed over once and goes straight to the spool.
        if (auto finished = slot.take_report())
            keep(*finished, slot.layout().name);
        // A different runs() count means a run ended since the last look, and the exchange hears
        // of it once.
        if (runs_seen_[i] != slot.runs()) {
            runs_seen_[i] = slot.runs();
            exchange_->slot_done(slot.layout().name);
        }
    }
    bool running = std::any_of(slots_.begin(), slots_.end(), [](const auto &s) { return s->busy(); });
    Clock::time_point now = Clock::now();
    // A live table with a busy slot is redrawn at most once a second, even when nothing changed.
    bool tick = table_->live() && running && now - drawn_at_ >= std::chrono::seconds(1);
    if (!changed && !tick)
        return;
    std::vector<SlotView> views = slot_views();
    // Only a real change republishes the prompts and the state; a tick just redraws the table.
    if (changed) {
        for (size_t i = 0; i < slots_.size(); i++) {
            // The ids of the prompts each slot still shows go to the exchange along with that
            // slot's answers.
            std::set<long> open;
            for (const auto &prompt : views[i].prompts)
                open.insert(prompt.id);
            exchange_->set_prompts(names_[i], views[i].answers, open);
        }
        // Without an MES its waiting count is 0.
        StationFacts facts{layout_.name, layout_.plan, !token_.empty(), store_->yield(), store_->yield_text(), store_->waiting(),
                           mes_ ? mes_->waiting() : 0, store_->alarms()};
        exchange_->publish(state_json(facts, views));
    }
    show_table(views);
    drawn_at_ = now;
}

std::vector<SlotView> Station::slot_views() const
{
    std::vector<SlotView> views;
    for (const auto &slot : slots_)
        views.push_back(slot->view());
    return views;
}

void Station::show_table(const std::vector<SlotView> &views)
{
    table_->show(views, store_->yield_text(), waiting_text(store_->waiting()), mes_ ? mes_waiting_text(mes_->waiting()) : "");
}

// A finished run goes to the spool with what the station knows of it:
// when it came (the station's clock, which the store trusts over the
// board's), the station and the slot.
void Station::keep(const FinishedRun &finished, const std::string &slot)
{
    // Set over whatever the board's report says: a board cannot choose
    // when its run counts, nor the station or slot it counts for.
    nlohmann::json report = nlohmann::json::parse(finished.report, nullptr, false);
    // Parsing without exceptions yields a discarded value on bad text; that, or any JSON that
    // isn't an object, becomes an empty object, so the run is still spooled.
    if (!report.is_object())
        report = nlohmann::json::object();
    report["received"] = {{"at", finished.received}, {"station", layout_.name}, {"slot", slot}};
    // error_handler_t::replace puts replacement characters where the text isn't valid UTF-8, where
    // the default strict handler would throw.
    std::string text = report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    store_->put(text, spool::entry_name(finished.run_id));
    // The MES gets the same report, with the slot's 1-based position.
    if (mes_)
        mes_->put(report, position_of(slot), slot);
}

// Starts a slot's run; with the route check, the MES is asked first, and
// the command starts once it lets the board through.
void Station::start_slot(Slot &slot, const CommandValues &values)
{
    // With no MES, or with its route check off, the command starts at once.
    if (!mes_ || !mes_->link().validate) {
        slot.start(values, reaper_);
        return;
    }
    // begin_check gives the ask id that the answer must carry; a missing serial ends that check as
    // failed right away instead of waiting for the timeout.
    long ask = slot.begin_check(values, mes_->link().timeout);
    if (values.serial.empty()) {
        slot.end_check(ask, {mes::RouteCheck::failed, "the route check needs the board's serial: scan it, or give --serial SLOT=SERIAL"},
                       reaper_);
        return;
    }
    // The answer comes back through the MES worker's wake descriptor into take_answers, which
    // calls end_check with this ask.
    mes_->check_route(values.slot, values.serial, position_of(values.slot), ask);
}

void Station::take_answers()
{
    // As with the store's wake descriptor, taken() is called before the worker's failures and
    // answers are drained.
    mes_->taken();
    for (const std::string &failure : mes_->take_failures())
        fprintf(stderr, "quillbench: %s\n", failure.c_str());
    for (const auto &answer : mes_->take_answers())
        if (Slot *slot = find(answer.slot))
            slot->end_check(answer.ask, answer.check, reaper_);
    after_changes(true);
}

void Station::take_requests()
{
    std::vector<SerialRequest> serials;
    std::vector<StartRequest> starts;
    std::vector<AnswerRequest> answers;
    // All three kinds are drained in one take and handled as answers, then serials, then starts,
    // so a serial set in the same batch as a start reaches that start.
    exchange_->take(serials, starts, answers);
    for (const auto &request : answers) {
        // The prompt may have closed since the page took the answer.
        if (Slot *slot = find(request.slot)) {
            if (std::string why = slot->answer(request.prompt, request.answer); !why.empty())
                fprintf(stderr, "quillbench: %s\n", why.c_str());
            after_changes(true);
        }
    }
    for (const auto &request : serials) {
        if (Slot *slot = find(request.slot)) {
            // The change flag taken here is discarded; after_changes(true) publishes anyway.
            slot->view_to_change().next_serial = request.serial;
            slot->take_change();
            after_changes(true);
        }
    }
    for (const auto &request : starts) {
        Slot *slot = find(request.slot);
        // A start for an unknown or busy slot is ignored.
        if (slot == nullptr || slot->busy())
            continue;
        CommandValues values;
        values.plan = layout_.plan;
        values.slot = slot->layout().name;
        auto given = options_.serials.find(values.slot);
        // Serial precedence: the next serial set from the page or terminal, then --serial, then
        // the slot's own serial; slot A with no typed serial and --serial A=X gets X.
        values.serial = !slot->view().next_serial.empty() ? slot->view().next_serial
                        : given != options_.serials.end() ? given->second
                                                          : slot->layout().serial;
        start_slot(*slot, values);
    }
}

bool Station::all_done() const
{
    for (size_t i = 0; i < slots_.size(); i++) {
        // Done means every slot has finished at least one run and none is busy now.
        if (slots_[i]->runs() == 0 || slots_[i]->busy())
            return false;
    }
    return true;
}

int Station::run()
{
    if (!set_up())
        return exit_setup;
    // --start queues a start for every slot through the exchange, so these go through
    // take_requests like the page's.
    if (options_.start)
        exchange_->start_all();
    bool ending = false;
    int status = exit_passed;
    // Every yield_every the store's yield is refreshed.
    Clock::time_point yield_at = Clock::now() + yield_every;
    for (;;) {
        // The first four descriptors have fixed places that the checks below rely on: 0 signals, 1
        // exchange, 2 store, 3 MES; a -1 there is skipped by poll.
        std::vector<pollfd> fds = {{signal_fd_, POLLIN, 0},
                                   {exchange_->wake_fd(), POLLIN, 0},
                                   {store_->wake_fd(), POLLIN, 0},
                                   {mes_ ? mes_->wake_fd() : -1, POLLIN, 0}};
        // Typed input is read only while the station is not ending.
        if (typed_ && !ending)
            fds.push_back({STDIN_FILENO, POLLIN, 0});
        // Holds nullptr for the fixed descriptors and stdin, and the slot for each slot
        // descriptor, so readiness can be routed below.
        std::vector<Slot *> owners(fds.size(), nullptr);
        Clock::time_point next = yield_at;
        for (auto &slot : slots_) {
            for (int fd : slot->descriptors()) {
                fds.push_back({fd, POLLIN, 0});
                owners.push_back(slot.get());
            }
            // poll wakes at the earliest of the next yield refresh and each slot's deadline.
            next = std::min(next, slot->deadline());
        }
        if (table_->live() && std::any_of(slots_.begin(), slots_.end(), [](const auto &s) { return s->busy(); }))
            next = std::min(next, drawn_at_ + std::chrono::seconds(1));
        // The cast truncates to whole milliseconds and the +1 keeps poll from waking just short:
        // 0.4 ms left becomes 0, then 1; the wait is held between 0 and 60 s.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
        int ready = poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait, 0, 60000)));
        // EINTR only means the wait was cut short; the loop goes on.
        if (ready < 0 && errno != EINTR) {
            fprintf(stderr, "quillbench: poll failed(%s)\n", strerror(errno));
            break;
        }
        if (fds[0].revents != 0) {
            signalfd_siginfo info;
            // Every queued signal is read. SIGCHLD only leads to reaping; the first other signal
            // sets ending, makes the status a failure and stops every slot, and later ones add
            // nothing.
            while (read(signal_fd_, &info, sizeof info) == sizeof info) {
                if (info.ssi_signo == SIGCHLD)
                    continue;
                if (!ending) {
                    ending = true;
                    status = exit_failed;
                    for (auto &slot : slots_)
                        slot->stop("the station was stopped");
                }
            }
            // After any signal every slot reaps what has exited.
            for (auto &slot : slots_)
                slot->reap(reaper_);
        }
        if (fds[1].revents != 0 && !ending) {
            take_requests();
        } else if (fds[1].revents != 0) {
            std::vector<SerialRequest> serials;
            std::vector<StartRequest> starts;
            std::vector<AnswerRequest> answers;
            exchange_->take(serials, starts, answers); // too late for them
        }
        if (fds[2].revents != 0) {
            store_->taken();
            for (const std::string &failure : store_->take_failures())
                fprintf(stderr, "quillbench: %s\n", failure.c_str());
            after_changes(true);
        }
        if (fds[3].revents != 0)
            take_answers();
        // Slot descriptors and stdin start after the four fixed places.
        for (size_t i = 4; i < fds.size(); i++) {
            if (fds[i].revents == 0)
                continue;
            if (owners[i] != nullptr)
                owners[i]->readable(fds[i].fd);
            else if (!typed_->read())
                typed_.reset();
        }
        Clock::time_point now = Clock::now();
        // Each slot checks its deadlines against the same now.
        for (auto &slot : slots_)
            slot->tick(now);
        if (now >= yield_at) {
            store_->refresh();
            yield_at = now + yield_every;
        }
        // Unforced: publishes only on a slot change and redraws only on a change or tick.
        after_changes(false);
        bool busy = std::any_of(slots_.begin(), slots_.end(), [](const auto &s) { return s->busy(); });
        // A stopped station ends only once no slot's command is still running.
        if (ending && !busy)
            break;
        // With --once the station ends when every slot has a finished run; any slot whose state
        // isn't pass makes the status a failure.
        if (!ending && options_.once && all_done()) {
            for (auto &slot : slots_)
                if (slot->view().state != SlotState::pass)
                    status = exit_failed;
            break;
        }
    }
    // The exchange is closed before the page stops, and the MES worker ends after both.
    exchange_->close();
    if (page_)
        page_->stop();
    if (mes_) {
        // The last runs' messages are sent as the station ends; what could
        // not be is said, and waits in the outbox for the next start.
        mes_->end();
        for (const std::string &failure : mes_->take_failures())
            fprintf(stderr, "quillbench: %s\n", failure.c_str());
        // The table's last word on the MES is what the end left waiting.
        show_table(slot_views());
    }
    return status;
}

} // namespace

int run_station(const Options &options)
{
    StationLayout layout;
    try {
        // A demo count above 0 builds the simulated station, whose commands run the quillbench
        // beside this program; otherwise the station file is read, and a StationError exits with
        // exit_setup.
        layout = options.demo > 0 ? demo_station(options.demo, options.duration, options.fail_limit, options.die,
                                               own_dir() + "/quillbench")
                                : read_station_file(options.file);
    } catch (const StationError &error) {
        fprintf(stderr, "%s\n", error.what());
        return exit_setup;
    }
    // options outlives station, which holds it by reference.
    Station station(std::move(layout), options);
    return station.run();
}

} // namespace quillbench::station
