// The outbox sent to the broker, and the route check asked of the MES,
// over AMQP 1.0 through Qpid Proton. A publisher keeps its connection on a
// thread of its own between sends; a route check has a container and a
// connection of its own, run in the calling thread until it is done or
// its time is up.
#include "mes.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <condition_variable>
#include <map>
#include <string_view>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/error_condition.hpp>
#include <proton/message.hpp>
#include <proton/message_id.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/ssl.hpp>
#include <proton/timestamp.hpp>
#include <proton/tracker.hpp>
#include <proton/transport.hpp>
#include <proton/work_queue.hpp>

#include "lib/lib.h"
#include "spool/spool.h"

namespace quillbench::mes {

namespace {

using json = nlohmann::json;

// An outbox entry is one run's three messages; one far bigger is no entry
// of ours, and is set aside rather than read whole.
constexpr size_t max_entry = 16u << 20;
// What the MES may answer a route check with: a few lines of JSON.
constexpr size_t max_answer = 1u << 20;
// How long a sender waits between two looks at a held lock.
constexpr auto lock_poll = std::chrono::milliseconds(20);
// How long a route check waits before it connects again.
constexpr auto retry_pause = std::chrono::milliseconds(250);

// Calls `late` once `until` has passed, unless `done` by then. It runs in
// the connection's own queue, the only place where closing the connection
// is heard; and as a short look scheduled again while it is needed, since
// a container runs on until the last work scheduled on it is due.
void watch(proton::work_queue &queue, std::chrono::steady_clock::time_point until, std::function<void()> late,
           const bool &done)
{
    queue.schedule(proton::duration(100), [&queue, until, late, &done] {
        if (done)
            return;
        if (std::chrono::steady_clock::now() >= until)
            late();
        else
            watch(queue, until, late, done);
    });
}

// `who`: the connection's container id, our handle with what the
// connection is for, so that the slots' route checks and the sender,
// which may be connected at once, are never taken for one client.
proton::connection_options connection_options(const Link &link, const BrokerUrl &url, const std::string &who)
{
    proton::connection_options options;
    options.user(link.user);
    options.password(link.password);
    options.sasl_allowed_mechs("PLAIN");
    // PLAIN without TLS is what RabbitMQ's guest on loopback takes.
    options.sasl_allow_insecure_mechs(!url.tls);
    options.container_id(who);
    if (url.tls)
        options.ssl_client_options(proton::ssl_client_options());
    return options;
}

std::string connect_url(const BrokerUrl &url)
{
    bool v6 = url.host.find(':') != std::string::npos;
    return std::string(url.tls ? "amqps://" : "amqp://") + (v6 ? "[" + url.host + "]" : url.host) + ":" +
           std::to_string(url.port);
}

std::string condition_text(const proton::error_condition &condition)
{
    if (!condition)
        return "";
    std::string text = condition.description().empty() ? condition.name() : condition.description();
    return first_columns(visible_text(text), 300);
}

std::string gzipped(std::string_view text)
{
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::string(text);
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int status = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return status == Z_STREAM_END ? out : std::string(text);
}

// The text of gzip data, at most `limit` bytes of it; false for data that
// is not gzip or that holds more.
bool gunzipped(const std::string &data, size_t limit, std::string &out)
{
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK)
        return false;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    out.clear();
    char buf[16384];
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = sizeof buf;
        status = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
        if (out.size() > limit || (status == Z_BUF_ERROR && z.avail_in == 0))
            break;
    }
    inflateEnd(&z);
    return status == Z_STREAM_END && out.size() <= limit;
}

// What an envelope's AMQP message carries outside its body.
struct Head {
    std::string name, unique_id, source, target;
};

// The head from the envelope's top level, which run_messages() writes
// before the body: read without going through the body, tens of KB for a
// UnitsTested. False for anything but that layout of plain strings (an
// escape, a field after the body, a value of another kind), which is then
// left to the parser.
bool scan_head(std::string_view text, Head &head)
{
    size_t at = 0;
    auto space = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
            at++;
    };
    auto plain = [&](std::string &out) {
        if (at >= text.size() || text[at] != '"')
            return false;
        size_t end = text.find_first_of("\"\\", at + 1);
        if (end == std::string_view::npos || text[end] != '"')
            return false;
        out.assign(text.substr(at + 1, end - at - 1));
        at = end + 1;
        return true;
    };
    space();
    if (at >= text.size() || text[at] != '{')
        return false;
    at++;
    bool name = false, id = false, source = false, target = false;
    std::string key, skipped;
    for (;;) {
        space();
        if (!plain(key))
            return false;
        space();
        if (at >= text.size() || text[at] != ':')
            return false;
        at++;
        space();
        std::string *into = &skipped;
        if (key == "MessageName")
            into = &head.name, name = true;
        else if (key == "UniqueID")
            into = &head.unique_id, id = true;
        else if (key == "Source")
            into = &head.source, source = true;
        else if (key == "Target")
            into = &head.target, target = true;
        if (text.compare(at, 4, "null") == 0) {
            into->clear();
            at += 4;
        } else if (!plain(*into)) {
            return false;
        }
        if (name && id && source && target)
            return true;
        space();
        if (at >= text.size() || text[at] != ',')
            return false;
        at++;
    }
}

Head parsed_head(std::string_view envelope)
{
    json parsed = json::parse(envelope.begin(), envelope.end(), nullptr, false);
    auto text = [&](const char *key) {
        return parsed.is_object() && parsed.contains(key) && parsed[key].is_string() ? parsed[key].get<std::string>() : "";
    };
    return {text("MessageName"), text("UniqueID"), text("Source"), text("Target")};
}

// One CFX envelope as an AMQP message, as the CFX SDK puts it on the wire:
// the JSON (or its gzip) as a data section, the UniqueID as message id,
// the handle and the message's name as subject and application properties.
// Made in `m` with `body` as its buffer: a sender that keeps both from one
// message to the next fills memory it has already, not fresh pages, for
// every message of tens of KB.
void fill_message(proton::message &m, proton::binary &body, std::string_view envelope, bool gzip)
{
    Head head;
    if (!scan_head(envelope, head))
        head = parsed_head(envelope);
    m.clear();
    m.inferred(true); // binary as a data section, not an AMQP value
    if (gzip) {
        std::string data = gzipped(envelope);
        body.assign(data.begin(), data.end());
    } else {
        body.assign(envelope.begin(), envelope.end());
    }
    m.body(body);
    m.durable(true);
    m.id(head.unique_id);
    m.content_type("application/json; charset=\"utf-8\"");
    if (gzip)
        m.content_encoding("gzip");
    m.subject(head.source + "." + head.name);
    m.properties().put("cfx-topic", head.name.substr(0, head.name.rfind('.')));
    m.properties().put("cfx-message", head.name);
    m.properties().put("cfx-handle", head.source);
    if (!head.target.empty())
        m.properties().put("cfx-target", head.target);
}

proton::message amqp_message(std::string_view envelope, bool gzip)
{
    proton::message m;
    proton::binary body;
    fill_message(m, body, envelope, gzip);
    return m;
}

// The outbox's lock, held while its messages are sent.
class OutboxLock {
public:
    OutboxLock(const std::string &dir, std::chrono::milliseconds wait)
    {
        fd_ = open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            error_ = system_text("can't lock the MES outbox " + dir, errno);
            return;
        }
        auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                held_ = true;
                return;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                error_ = system_text("can't lock the MES outbox " + dir, errno);
                return;
            }
            if (std::chrono::steady_clock::now() >= until)
                return;
            std::this_thread::sleep_for(lock_poll);
        }
    }
    ~OutboxLock()
    {
        if (fd_ >= 0)
            close(fd_); // and the lock with it
    }
    OutboxLock(const OutboxLock &) = delete;
    OutboxLock &operator=(const OutboxLock &) = delete;
    bool held() const { return held_; }
    const std::string &error() const { return error_; }

private:
    int fd_ = -1;
    bool held_ = false;
    std::string error_;
};

// An outbox entry as read: its text, and where each of its messages (a
// line) lies in it.
struct Entry {
    std::string path;
    std::string text;
    std::vector<std::pair<size_t, size_t>> lines; // offset and length
    std::vector<bool> accepted;
    size_t taken = 0; // lines accepted
    std::string_view line(size_t l) const { return std::string_view(text).substr(lines[l].first, lines[l].second); }
};

// One send of what waits in the outbox: the caller waits for it, the
// connection's thread does it. The mutex keeps them apart; once the
// caller has given up on it, the connection's thread leaves it alone.
struct Batch {
    Batch(const spool::Spool &spool, std::vector<Entry> entries) : spool(spool), entries(std::move(entries))
    {
        for (size_t e = 0; e < this->entries.size(); e++)
            for (size_t l = 0; l < this->entries[e].lines.size(); l++)
                order.emplace_back(e, l);
    }
    spool::Spool spool;
    std::vector<Entry> entries;
    std::vector<std::pair<size_t, size_t>> order; // every message, in the order sent
    size_t next = 0, accepted = 0, sent = 0;
    std::string error;
    bool over = false, given_up = false;
    std::mutex mutex;
    std::condition_variable ended;
    bool complete() const { return accepted == order.size(); }
};

} // namespace

// The connection to the broker, kept open between sends on a thread of
// its own (a container that runs until the publisher goes), and made
// again for the next send once the broker dropped it or a send failed.
// A send that failed closes the connection, so that nothing it left
// unsettled can be accepted later behind the outbox's back.
class Publisher::Impl : public proton::messaging_handler {
public:
    explicit Impl(const Link &link) : link_(link), url_(parse_broker(link.broker)), container_(*this), queue_(container_)
    {
        container_.auto_stop(false);
        thread_ = std::thread([this] {
            std::string failure;
            try {
                container_.run();
            } catch (const std::exception &error) {
                failure = std::string("the MES link failed: ") + error.what();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
            failure_ = failure.empty() ? "the MES link has ended" : failure;
            stopped_cv_.notify_all();
        });
    }

    ~Impl() override
    {
        // The broker hears the connection close; one that does not answer
        // within a moment is not waited for.
        if (!queue_.add([this] { close_all(); }))
            container_.stop();
        std::unique_lock<std::mutex> lock(mutex_);
        if (!stopped_cv_.wait_for(lock, close_wait, [this] { return stopped_; })) {
            lock.unlock();
            container_.stop();
        } else {
            lock.unlock();
        }
        thread_.join();
    }

    const Link &link() const { return link_; }

    // Sends the batch and waits for its end, `within` at most. Afterwards
    // the connection's thread no longer touches it.
    void send(const std::shared_ptr<Batch> &batch, std::chrono::milliseconds within)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_) {
                batch->error = failure_;
                return;
            }
        }
        if (!queue_.add([this, batch] { begin(batch); })) {
            batch->error = "the MES link has ended";
            return;
        }
        std::unique_lock<std::mutex> lock(batch->mutex);
        if (batch->ended.wait_for(lock, within, [&] { return batch->over; }))
            return;
        batch->given_up = true;
        if (batch->error.empty())
            batch->error = "the MES broker " + link_.broker + " did not take the messages within " +
                           std::to_string(within.count() / 1000) + " s";
        lock.unlock();
        // A connection that carried some of it goes with it; one that never
        // got as far as sending (a broker that does not answer its open)
        // is kept for the next send to wait on, rather than left behind
        // half open for every try.
        queue_.add([this, batch] {
            if (batch_ != batch)
                return;
            bool sent;
            {
                std::lock_guard<std::mutex> lock(batch->mutex);
                sent = batch->next > 0;
            }
            end_batch("", sent);
        });
    }

    void on_connection_open(proton::connection &c) override
    {
        if (c == connection_)
            c.open_sender(link_.address, proton::sender_options().delivery_mode(proton::delivery_mode::AT_LEAST_ONCE));
    }

    void on_sender_open(proton::sender &s) override
    {
        if (s.connection() != connection_)
            return;
        sender_ = s;
        pump();
    }

    void on_sendable(proton::sender &s) override
    {
        if (s.connection() != connection_)
            return;
        sender_ = s;
        pump();
    }

    void on_tracker_accept(proton::tracker &t) override
    {
        auto it = trackers_.find(t);
        if (it == trackers_.end() || !batch_)
            return;
        auto [e, l] = it->second;
        trackers_.erase(it);
        bool complete;
        {
            std::lock_guard<std::mutex> lock(batch_->mutex);
            if (batch_->given_up)
                return;
            Entry &entry = batch_->entries[e];
            if (!entry.accepted[l]) {
                entry.accepted[l] = true;
                entry.taken++;
                batch_->accepted++;
            }
            if (entry.taken == entry.lines.size()) {
                try {
                    batch_->spool.remove(entry.path);
                } catch (const spool::SpoolError &failure) {
                    batch_->error = failure.what(); // sent once more next time: the MES drops it by its UniqueID
                }
                batch_->sent += entry.lines.size();
            }
            complete = batch_->complete();
        }
        if (complete)
            end_batch("", false);
    }

    void on_tracker_reject(proton::tracker &t) override
    {
        if (t.connection() == connection_)
            end_batch("the MES broker refused a message: " + condition_text(t.sender().error()) + " (it stays in the outbox)",
                      true);
    }

    void on_tracker_release(proton::tracker &t) override
    {
        if (t.connection() == connection_)
            end_batch("the MES broker released a message without taking it (it stays in the outbox)", true);
    }

    void on_sender_error(proton::sender &s) override
    {
        if (s.connection() == connection_)
            end_batch("the MES broker refuses the address " + link_.address + ": " + condition_text(s.error()), true);
    }

    void on_transport_error(proton::transport &t) override
    {
        if (t.connection() == connection_)
            end_batch("can't reach the MES broker " + link_.broker + ": " + condition_text(t.error()), true);
    }

    void on_connection_error(proton::connection &c) override
    {
        if (c == connection_)
            end_batch("the MES broker " + link_.broker + " closed the connection: " + condition_text(c.error()), true);
    }

    void on_transport_close(proton::transport &t) override
    {
        if (t.connection() == connection_)
            end_batch("the MES broker " + link_.broker + " ended the connection before it took every message", true);
        if (closing_ && !connection_)
            container_.stop();
    }

    void on_error(const proton::error_condition &condition) override
    {
        end_batch("the MES link failed: " + condition_text(condition), true);
    }

private:
    void begin(const std::shared_ptr<Batch> &batch)
    {
        {
            std::lock_guard<std::mutex> lock(batch->mutex);
            if (batch->given_up)
                return;
        }
        if (batch_)
            end_batch("the MES link is busy with another send", true); // never: a caller waits for each
        batch_ = batch;
        if (!connection_) {
            proton::connection_options options = connection_options(link_, url_, link_.handle + ".sender");
            options.idle_timeout(idle_timeout);
            connection_ = container_.connect(connect_url(url_), options);
            return; // sent once the link is open
        }
        on_connection([this] { pump(); });
    }

    // Work on the connection from the publisher's own queue: done in the
    // connection's turn, since what is done to it outside its turn waits
    // unwritten for its next event.
    void on_connection(std::function<void()> work)
    {
        if (!connection_ || !connection_.work_queue().add([this, c = connection_, work] {
                if (c == connection_)
                    work();
            }))
            work();
    }

    // Closes a connection that is no longer ours: its events are heard no
    // more, and nothing it still carries counts.
    void let_go(proton::connection c)
    {
        if (!c || c.closed())
            return;
        if (!c.work_queue().add([c]() mutable {
                if (!c.closed())
                    c.close();
            }))
            c.close();
    }

    // As many of the batch's messages as the broker gives credit for.
    void pump()
    {
        if (!batch_ || !sender_)
            return;
        std::lock_guard<std::mutex> lock(batch_->mutex);
        if (batch_->given_up)
            return;
        while (sender_.credit() > 0 && batch_->next < batch_->order.size()) {
            auto [e, l] = batch_->order[batch_->next++];
            fill_message(message_, body_, batch_->entries[e].line(l), link_.gzip);
            trackers_[sender_.send(message_)] = {e, l};
        }
    }

    // The batch is over, with `why` when it failed; `drop`: the connection
    // goes with it.
    void end_batch(const std::string &why, bool drop)
    {
        if (batch_) {
            std::lock_guard<std::mutex> lock(batch_->mutex);
            if (batch_->error.empty())
                batch_->error = why;
            batch_->over = true;
            batch_->ended.notify_all();
        }
        batch_.reset();
        if (!drop)
            return;
        trackers_.clear();
        sender_ = proton::sender();
        proton::connection c = connection_;
        connection_ = proton::connection();
        let_go(c);
    }

    void close_all()
    {
        closing_ = true;
        bool connected = connection_ && !connection_.closed();
        end_batch("the MES link is closing", true);
        if (!connected)
            container_.stop(); // else once the broker has closed it too
    }

    // How long the publisher, as it goes, waits for the broker to close
    // the connection.
    static constexpr auto close_wait = std::chrono::seconds(2);
    // A kept connection the broker stopped answering on (a host that hung,
    // a network that went) is closed after this, rather than held open;
    // the broker keeps a quiet one alive with empty frames meanwhile.
    static inline const proton::duration idle_timeout = proton::duration(60000);

    Link link_;
    BrokerUrl url_;
    proton::container container_;
    proton::work_queue queue_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable stopped_cv_;
    bool stopped_ = false;
    std::string failure_;
    // The connection's thread's own, from here on.
    proton::connection connection_;
    proton::sender sender_;
    std::shared_ptr<Batch> batch_;
    std::map<proton::tracker, std::pair<size_t, size_t>> trackers_;
    proton::message message_; // the one being sent, kept for its buffers
    proton::binary body_;
    bool closing_ = false;
};

namespace {

// Reads the entries that wait; sets aside an entry too big to be ours.
std::vector<Entry> waiting_entries(const spool::Spool &spool, std::string &error)
{
    std::vector<Entry> entries;
    for (const auto &path : spool.entries()) {
        std::string text;
        try {
            text = spool::read_entry(path);
            if (text.size() > max_entry) {
                error = "an MES outbox entry of " + std::to_string(text.size() >> 20) + " MiB is no message of ours; it is kept in " +
                        spool.reject(path);
                continue;
            }
        } catch (const spool::SpoolError &failure) {
            error = failure.what();
            continue;
        }
        Entry entry;
        entry.path = path;
        entry.text = std::move(text);
        const std::string &all = entry.text;
        for (size_t at = 0; at < all.size();) {
            size_t end = all.find('\n', at);
            if (end == std::string::npos)
                end = all.size();
            if (end > at)
                entry.lines.emplace_back(at, end - at);
            at = end + 1;
        }
        entry.accepted.assign(entry.lines.size(), false);
        if (!entry.lines.empty())
            entries.push_back(std::move(entry));
    }
    return entries;
}

// Waits for one answer to a route check on the slot's reply address.
class RouteAsker : public proton::messaging_handler {
public:
    RouteAsker(const Link &link, const Request &request, std::string reply_address, std::string who,
               std::chrono::steady_clock::time_point until)
        : link_(link), url_(parse_broker(link.broker)), request_(request), reply_address_(std::move(reply_address)),
          who_(std::move(who)), until_(until)
    {
    }

    RouteCheck answer{RouteCheck::failed, "the MES broker ended the connection before the MES answered"};
    // The connection, not the MES, failed: asking again may still get an
    // answer in time.
    bool link_failed = false;

    void on_container_start(proton::container &c) override
    {
        container_ = &c;
        connection_ = c.connect(connect_url(url_), connection_options(link_, url_, who_));
        watch(connection_.work_queue(), until_, [this] {
            fail("the MES did not answer the route check within " + seconds_text(link_.timeout) + " s");
        }, done_);
    }

    void on_connection_open(proton::connection &c) override
    {
        // The answer's queue is there before the question goes out.
        c.open_receiver(reply_address_, proton::receiver_options().credit_window(16));
    }

    void on_receiver_open(proton::receiver &) override
    {
        if (!asked_)
            connection_.open_sender(link_.request_address,
                                    proton::sender_options().delivery_mode(proton::delivery_mode::AT_LEAST_ONCE));
    }

    void on_sendable(proton::sender &s) override
    {
        if (asked_)
            return;
        asked_ = true;
        proton::message m = amqp_message(request_.envelope, link_.gzip);
        m.reply_to(reply_address_);
        m.correlation_id(request_.request_id);
        // A question outlives neither its time nor the broker: one nobody
        // took in time is dropped, not answered to a slot that moved on.
        m.durable(false);
        m.ttl(proton::duration(static_cast<int64_t>(link_.timeout * 1000)));
        s.send(m);
    }

    void on_message(proton::delivery &, proton::message &m) override
    {
        if (done_)
            return;
        const proton::value &body = m.body();
        std::string data;
        if (body.type() == proton::BINARY)
            data = std::string(proton::get<proton::binary>(body));
        else if (body.type() == proton::STRING)
            data = proton::get<std::string>(body);
        if (data.size() > max_answer)
            return fail("the MES answered with " + std::to_string(data.size()) + " bytes, more than an answer holds");
        if (m.content_encoding() == "gzip") {
            std::string text;
            if (!gunzipped(data, max_answer, text))
                return fail("the MES answered with gzip data that is not, or that holds more than an answer");
            data = std::move(text);
        }
        RouteCheck check = read_route_answer(data, request_.request_id);
        if (check.outcome == RouteCheck::failed && check.reason == "the MES's answer is to another request")
            return; // a late answer to an earlier question of this slot
        answer = check;
        finish();
    }

    void on_tracker_reject(proton::tracker &t) override
    {
        fail("the MES broker refused the route check: " + condition_text(t.sender().error()));
    }

    void on_sender_error(proton::sender &s) override
    {
        fail("the MES broker refuses the request address " + link_.request_address + ": " + condition_text(s.error()));
    }

    void on_receiver_error(proton::receiver &r) override
    {
        fail("the MES broker refuses the reply address " + reply_address_ + ": " + condition_text(r.error()));
    }

    void on_transport_error(proton::transport &t) override
    {
        link_fail("the route check can't reach the MES broker " + link_.broker + ": " + condition_text(t.error()));
    }

    void on_connection_error(proton::connection &c) override
    {
        link_fail("the MES broker " + link_.broker + " closed the connection: " + condition_text(c.error()));
    }

    void on_error(const proton::error_condition &condition) override
    {
        link_fail("the route check failed: " + condition_text(condition));
    }

private:
    void fail(const std::string &why)
    {
        if (done_)
            return;
        answer = {RouteCheck::failed, why};
        finish();
    }

    void link_fail(const std::string &why)
    {
        if (!done_)
            link_failed = true;
        fail(why);
    }

    void finish()
    {
        if (done_)
            return;
        done_ = true;
        if (!connection_.closed())
            connection_.close();
    }

    void on_transport_close(proton::transport &) override
    {
        done_ = true;
        container_->stop();
    }

    const Link &link_;
    BrokerUrl url_;
    const Request &request_;
    std::string reply_address_, who_;
    std::chrono::steady_clock::time_point until_;
    bool asked_ = false, done_ = false;
    proton::connection connection_;
    proton::container *container_ = nullptr;
};

} // namespace

Publisher::Publisher(const Link &link) : impl_(std::make_unique<Impl>(link)) {}

Publisher::~Publisher() = default;

Delivery Publisher::send_waiting(const std::string &outbox_dir, std::chrono::milliseconds lock_wait,
                                 std::chrono::milliseconds within)
{
    const Link &link = impl_->link();
    Delivery delivery;
    try {
        spool::Spool spool(outbox_dir);
        OutboxLock lock(spool.dir(), lock_wait);
        if (!lock.held()) {
            delivery.busy = lock.error().empty();
            delivery.error = lock.error().empty() ? "another quillbench is sending the MES outbox " + spool.dir() : lock.error();
            delivery.waiting = Outbox(spool.dir()).waiting();
            return delivery;
        }
        std::vector<Entry> entries = waiting_entries(spool, delivery.error);
        if (!entries.empty()) {
            std::chrono::milliseconds limit = std::max(within, std::chrono::milliseconds(static_cast<long long>(link.timeout * 1000)));
            auto batch = std::make_shared<Batch>(spool, std::move(entries));
            impl_->send(batch, limit);
            // The connection's thread is done with the batch now.
            std::lock_guard<std::mutex> done(batch->mutex);
            delivery.sent = batch->sent;
            if (!batch->error.empty())
                delivery.error = batch->error;
            else if (!batch->complete())
                delivery.error = "the MES broker " + link.broker + " ended the connection before it took every message";
            // An entry the broker took in part keeps only what it did not
            // take, so that nothing accepted is sent twice.
            for (const Entry &entry : batch->entries) {
                if (entry.taken == 0 || entry.taken == entry.lines.size())
                    continue;
                std::string rest;
                for (size_t l = 0; l < entry.lines.size(); l++)
                    if (!entry.accepted[l])
                        rest.append(entry.line(l)).append("\n");
                spool.put(entry.path.substr(entry.path.rfind('/') + 1), rest);
                delivery.sent += entry.taken;
            }
        }
        delivery.waiting = Outbox(spool.dir()).waiting();
    } catch (const spool::SpoolError &failure) {
        delivery.error = failure.what();
    } catch (const MesError &failure) {
        delivery.error = failure.what();
    } catch (const std::exception &failure) {
        delivery.error = std::string("the MES link failed: ") + failure.what();
    }
    return delivery;
}

Delivery send_waiting(const Link &link, const std::string &outbox_dir, std::chrono::milliseconds lock_wait,
                      std::chrono::milliseconds within)
{
    try {
        return Publisher(link).send_waiting(outbox_dir, lock_wait, within);
    } catch (const std::exception &failure) {
        Delivery delivery;
        delivery.error = std::string("the MES link failed: ") + failure.what();
        return delivery;
    }
}

RouteCheck check_route(const Link &link, const std::string &serial, int position, const std::string &slot)
{
    Request request = route_request(link, serial, position, slot);
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(link.timeout));
    // A connection that fails (a broker restarting, a session it ends) is
    // made again while the MES's time lasts; the question keeps its
    // RequestID, so that an answer to an earlier try still counts.
    for (;;) {
        RouteAsker asker(link, request, reply_address_of(link, slot), link.handle + ".check." + slot, until);
        try {
            proton::container(asker).run();
        } catch (const std::exception &failure) {
            return {RouteCheck::failed, std::string("the route check failed: ") + failure.what()};
        }
        if (!asker.link_failed || std::chrono::steady_clock::now() + retry_pause >= until)
            return asker.answer;
        std::this_thread::sleep_for(retry_pause);
    }
}

} // namespace quillbench::mes
