// The line's MES against a real broker: a private RabbitMQ node with its
// AMQP 1.0 plugin (scripts/rabbitmq-test-server.sh, started once per ctest
// run), read by an AMQP 1.0 receiver and answered by a stand-in MES
// (cfx_peer.py, over Qpid Proton for Python).
#include "testbed.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <csignal>
#include <httplib.h>
#include <regex>
#include <set>
#include <sys/stat.h>

#include "sim/board.h"

using namespace qbtest;
using json = nlohmann::json;

namespace {

std::string broker_dir()
{
    const char *dir = getenv("QB_TEST_RABBITMQ");
    return dir != nullptr ? dir : "";
}

class MesTest : public testing::Test {
protected:
    void SetUp() override
    {
        QB_NEED_SANDBOX();
        dir_ = scratch_dir(testing::UnitTest::GetInstance()->current_test_info()->name());
        std::string state = read_file(broker_dir() + "/state");
        if (state.rfind("ready", 0) != 0) {
            // Under CI a missing broker is a failure; elsewhere the reason is
            // said and the test skipped.
            if (getenv("CI") != nullptr && std::string(getenv("CI")) == "true")
                FAIL() << "no RabbitMQ for the MES tests: " << state;
            GTEST_SKIP() << "no RabbitMQ for the MES tests: " << state;
        }
        port_ = read_file(broker_dir() + "/port");
        port_.erase(port_.find_last_not_of("\n") + 1);
    }

    std::string broker() const { return "amqp://127.0.0.1:" + port_; }

    // The messages on a queue the test's broker declared, each parsed as
    // cfx_peer.py prints it; waits for `count`, and a second more for any
    // that should not come.
    std::vector<json> receive(const std::string &queue, size_t count, int seconds = 60, bool exact = true)
    {
        RunResult r = run({"/usr/bin/python3", QB_PEER, "receive", port_, queue, std::to_string(count), std::to_string(seconds)}, {},
                          std::chrono::seconds(seconds + 30));
        std::vector<json> got;
        for (const auto &line : split_lines(r.out))
            got.push_back(json::parse(line, nullptr, false));
        if (exact) {
            EXPECT_EQ(got.size(), count) << r.err;
        }
        return got;
    }

    // The broker's node halted and started again (its queues kept).
    bool broker_control(const std::string &what)
    {
        RunResult r = run({QB_RABBITMQ_SERVER, what, broker_dir()}, {}, std::chrono::seconds(200));
        EXPECT_EQ(r.exit_code, 0) << what << ": " << r.out << r.err;
        return r.finished && r.exit_code == 0;
    }

    std::vector<std::string> station(const std::vector<std::string> &args) const
    {
        std::vector<std::string> all = {program("quillbench"), "station"};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    std::string outbox() const { return dir_ + "/state/spool/mes"; }
    std::vector<std::string> outbox_entries() const
    {
        std::vector<std::string> entries;
        for (const auto &name : listing(outbox()))
            if (name.size() > 5 && name.substr(name.size() - 5) == ".json")
                entries.push_back(name);
        return entries;
    }

    std::string dir_, port_;
};

const json &field(const json &object, const char *key)
{
    static const json none;
    return object.is_object() && object.contains(key) ? object[key] : none;
}

// A measurement of a UnitsTested test by name; null when it is not there.
json measurement(const json &test, const std::string &name)
{
    for (const json &m : field(test, "Measurements"))
        if (field(m, "MeasurementName") == name)
            return m;
    return json();
}

// Every test and measurement of a board's JSON report is in its
// UnitsTested, with the same value, unit, limits and result.
void expect_same_tests(const json &report, const json &units_tested)
{
    const json &unit = field(units_tested, "TestedUnits")[0];
    ASSERT_EQ(field(unit, "Tests").size(), report["tests"].size());
    for (size_t i = 0; i < report["tests"].size(); i++) {
        const json &t = report["tests"][i];
        const json &cfx = unit["Tests"][i];
        SCOPED_TRACE(t["name"].get<std::string>());
        EXPECT_EQ(cfx["TestName"], t["name"]);
        std::string outcome = t["outcome"];
        EXPECT_EQ(cfx["Result"], outcome == "pass" ? "Passed" : outcome == "fail" ? "Failed" : "Error");
        EXPECT_TRUE(cfx["TestStartTime"].is_string());
        EXPECT_TRUE(cfx["TestEndTime"].is_string());
        for (const json &m : field(t, "measurements")) {
            std::string name = m["name"];
            bool series = m.contains("count");
            json limit = field(m, "limit");
            // A single value is a measurement of its own name; a series
            // gives each statistic (name.mean, ...), with its bounds.
            std::vector<std::pair<std::string, std::string>> quantities;
            if (m.contains("value") && m["value"].is_number())
                quantities.push_back({name, "value"});
            if (series)
                for (const char *s : {"min", "mean", "max", "stddev"})
                    if (m.contains(s) && m[s].is_number())
                        quantities.push_back({name + "." + s, s});
            ASSERT_FALSE(quantities.empty()) << m.dump();
            for (const auto &[cfx_name, key] : quantities) {
                json got = measurement(cfx, cfx_name);
                ASSERT_TRUE(got.is_object()) << cfx_name << " missing in " << cfx.dump();
                const json &value = got["MeasuredValue"];
                EXPECT_DOUBLE_EQ(value["Value"].get<double>(), m[key].get<double>()) << cfx_name;
                if (m.contains("unit") && m["unit"].is_string()) {
                    EXPECT_EQ(value["ValueUnits"], m["unit"]) << cfx_name;
                }
                json bounds = key == "value" ? limit : field(limit, key.c_str());
                for (const auto &[ours, theirs] : {std::pair{"min", "MinimumAcceptableValue"}, {"max", "MaximumAcceptableValue"}}) {
                    if (field(bounds, ours).is_number()) {
                        EXPECT_DOUBLE_EQ(value[theirs].get<double>(), bounds[ours].get<double>()) << cfx_name << " " << ours;
                    } else {
                        EXPECT_TRUE(value[theirs].is_null()) << cfx_name << " " << ours;
                    }
                }
                bool outside = value["Value"].is_number() &&
                               ((field(bounds, "min").is_number() && value["Value"].get<double>() < bounds["min"].get<double>()) ||
                                (field(bounds, "max").is_number() && value["Value"].get<double>() > bounds["max"].get<double>()));
                EXPECT_EQ(got["Result"], outside ? "Failed" : "Passed") << cfx_name;
            }
        }
    }
}

// A station of four simulated boards tells the MES of each: WorkStarted,
// UnitsTested and WorkCompleted, joined by the run's id, with the board's
// serial and slot, and in UnitsTested every test and measurement of the
// board's JSON report (one board breaks its modem limit). The messages
// are durable, each with its own id, subject and CFX properties, and the
// outbox is empty afterwards.
TEST_F(MesTest, StationBoardsReachTheMesWithEveryMeasurement)
{
    std::string plan = quillbench::demo_plan_text;
    std::string failing = dir_ + "/failing.toml";
    size_t at = plan.find("min = -95, max = -51");
    ASSERT_NE(at, std::string::npos);
    write_file(failing, plan.replace(at, 20, "min = -60, max = -51"));
    std::string file = dir_ + "/station.toml";
    std::string slots;
    for (const char *slot : {"A", "B", "C", "D"}) {
        slots += std::string("\n[[slot]]\nname = \"") + slot + "\"\ncommand = [\"" +
                 program("quillbench") + "\", \"demo\", \"--events\", \"-\", \"--plain\", \"--duration\", \"2\", \"--serial\", " +
                 "\"{serial}\", \"--json\", \"" + dir_ + "/{slot}.json\"" + (*slot == 'B' ? ", \"--plan\", \"" + failing + "\"" : "") +
                 ", \"--operator\", \"dana\"]\n";
    }
    write_file(file, "name = \"line3\"\nplan = \"demo\"\n\n[mes]\nbroker = \"" + broker() +
                         "\"\naddress = \"/exchange/amq.topic/cfx.station\"\n" + slots);
    RunResult r = run(station({file, "--start", "--once", "--state", dir_ + "/state", "--mes-handle", "line3.tester",
                              "--serial", "A=LINE-A", "--serial", "B=LINE-B", "--serial", "C=LINE-C", "--serial", "D=LINE-D"}), {},
                      std::chrono::seconds(120));
    ASSERT_TRUE(r.finished) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err; // B failed
    // Its last word on the MES is that nothing waits.
    size_t said = r.out.rfind(" for the MES"), empty = r.out.rfind("every message is with the MES");
    EXPECT_TRUE(empty != std::string::npos && (said == std::string::npos || said < empty)) << r.out;

    std::vector<json> got = receive("mes.station", 12);
    ASSERT_EQ(got.size(), 12u);
    std::set<std::string> ids;
    std::map<std::string, std::vector<json>> by_serial; // the bodies in the order they came
    std::map<std::string, std::string> serial_of;      // by transaction
    for (const json &m : got) {
        const json &e = m["envelope"];
        EXPECT_TRUE(m["durable"].get<bool>());
        EXPECT_EQ(m["id"], e["UniqueID"]);
        EXPECT_TRUE(ids.insert(e["UniqueID"].get<std::string>()).second) << "a UniqueID twice";
        EXPECT_EQ(e["Source"], "line3.tester");
        EXPECT_EQ(e["Version"], "2.0");
        std::string name = e["MessageName"];
        // The AMQP message's own fields, read from the envelope's head.
        EXPECT_EQ(m["subject"], "line3.tester." + name);
        EXPECT_EQ(m["properties"], json({{"cfx-topic", name.substr(0, name.rfind('.'))}, {"cfx-message", name},
                                         {"cfx-handle", "line3.tester"}}));
        const json &body = e["MessageBody"];
        std::string transaction = body.contains("TransactionID") ? body["TransactionID"] : body["TransactionId"];
        if (name == "CFX.Production.WorkStarted")
            serial_of[transaction] = body["Units"][0]["UnitIdentifier"];
        ASSERT_TRUE(serial_of.count(transaction)) << "a message before its WorkStarted: " << e.dump();
        by_serial[serial_of[transaction]].push_back(e);
    }
    ASSERT_EQ(by_serial.size(), 4u);
    int position = 0;
    for (const char *slot : {"A", "B", "C", "D"}) {
        position++;
        SCOPED_TRACE(slot);
        std::string serial = std::string("LINE-") + slot;
        json report = json::parse(read_file(dir_ + "/" + slot + ".json"));
        const auto &messages = by_serial[serial];
        ASSERT_EQ(messages.size(), 3u);
        EXPECT_EQ(messages[0]["MessageName"], "CFX.Production.WorkStarted");
        EXPECT_EQ(messages[1]["MessageName"], "CFX.Production.TestAndInspection.UnitsTested");
        EXPECT_EQ(messages[2]["MessageName"], "CFX.Production.WorkCompleted");
        const json &started = messages[0]["MessageBody"];
        const json &tested = messages[1]["MessageBody"];
        EXPECT_EQ(started["TransactionID"], report["run_id"]);
        EXPECT_EQ(tested["TransactionId"], report["run_id"]);
        EXPECT_EQ(messages[2]["MessageBody"]["TransactionID"], report["run_id"]);
        EXPECT_EQ(started["Units"][0]["PositionNumber"], position);
        EXPECT_EQ(started["Units"][0]["PositionName"], slot);
        const json &unit = tested["TestedUnits"][0];
        EXPECT_EQ(unit["UnitIdentifier"], serial);
        EXPECT_EQ(unit["UnitPositionNumber"], position);
        EXPECT_EQ(unit["OverallResult"], *slot == 'B' ? "Failed" : "Passed");
        EXPECT_EQ(tested["TestMethod"], "Automated");
        EXPECT_EQ(tested["Tester"]["OperatorIdentifier"], "dana");
        EXPECT_EQ(tested["RecipeName"], report["plan"]);
        EXPECT_EQ(tested["RecipeRevision"], report["plan_sha256"]);
        EXPECT_EQ(messages[2]["MessageBody"]["Result"], "Completed");
        expect_same_tests(report, tested);
        if (*slot == 'B') {
            bool found = false;
            for (const json &t : unit["Tests"])
                if (t["TestName"] == "modem") {
                    found = true;
                    EXPECT_EQ(t["Result"], "Failed");
                    EXPECT_EQ(measurement(t, "signal_level")["Result"], "Failed");
                    EXPECT_EQ(measurement(t, "signal_level")["MeasuredValue"]["MinimumAcceptableValue"], -60);
                }
            EXPECT_TRUE(found);
        }
    }
    EXPECT_EQ(outbox_entries(), std::vector<std::string>{});
}

// The broker is down while a hundred runs are made: their messages wait
// in the outbox, in order. Once it is back, `mes flush` sends them
// (gzip-compressed, as asked): each run's UnitsTested arrives once, in the
// order of the runs, and the outbox is empty.
TEST_F(MesTest, MessagesWaitWhileTheBrokerIsDownAndArriveOnceInOrder)
{
    std::string plan = dir_ + "/plan.toml";
    write_file(plan, "[[test]]\nname = \"quick\"\nprogram = \"true\"\n");
    std::vector<std::string> link = {"--mes", broker(), "--mes-address", "/exchange/amq.topic/cfx.outage", "--state",
                                     dir_ + "/state", "--mes-gzip"};
    ASSERT_TRUE(broker_control("halt"));
    constexpr int runs = 100;
    for (int i = 0; i < runs; i++) {
        char serial[16];
        snprintf(serial, sizeof serial, "SN-%03d", i);
        std::vector<std::string> args = {program("quillbench"), "run", plan, "--plain", "--serial", serial};
        args.insert(args.end(), link.begin(), link.end());
        RunResult r = run(args, {}, std::chrono::seconds(30));
        ASSERT_TRUE(r.finished);
        ASSERT_EQ(r.exit_code, 1) << r.out << r.err; // the test gives no result: a failed run, still told
        if (i == 0) {
            EXPECT_NE(r.err.find("can't reach the MES broker"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("3 messages wait for the MES"), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(outbox_entries().size(), static_cast<size_t>(runs));
    bool resumed = broker_control("resume");
    ASSERT_TRUE(resumed);
    std::vector<std::string> flush = {program("quillbench"), "mes", "flush"};
    flush.insert(flush.end(), link.begin(), link.end());
    RunResult r = run(flush, {}, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("300 messages sent to the MES"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(outbox_entries(), std::vector<std::string>{});

    std::vector<json> got = receive("mes.outage", 3 * runs);
    std::vector<std::string> serials;
    std::set<std::string> ids;
    for (const json &m : got) {
        EXPECT_TRUE(ids.insert(m["id"].get<std::string>()).second) << "sent twice: " << m["id"];
        EXPECT_EQ(m["encoding"], "gzip");
        if (m["envelope"]["MessageName"] == "CFX.Production.TestAndInspection.UnitsTested")
            serials.push_back(m["envelope"]["MessageBody"]["TestedUnits"][0]["UnitIdentifier"]);
    }
    ASSERT_EQ(serials.size(), static_cast<size_t>(runs));
    for (int i = 0; i < runs; i++) {
        char serial[16];
        snprintf(serial, sizeof serial, "SN-%03d", i);
        EXPECT_EQ(serials[static_cast<size_t>(i)], serial);
    }
    // Nothing waits, so a second flush has nothing to send.
    r = run(flush, {}, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
}

// The route check: the stand-in MES lets one board through and refuses the
// other, whose command never starts; the refusal, with the MES's reason,
// is on the station's table and in the store. An MES that never answers
// is an error after the timeout, not a pass.
TEST_F(MesTest, RouteCheckRefusesABoardAndSilenceIsAnError)
{
    std::string mark = dir_ + "/mark";
    write_file(mark, "#!/bin/sh\ntouch " + dir_ + "/started-$1\nshift\nexec \"$@\"\n");
    chmod(mark.c_str(), 0755);
    auto station_file = [&](const std::string &request_address, int timeout) {
        std::string file = dir_ + "/station.toml";
        std::string text = "name = \"line3\"\nplan = \"demo\"\n\n[mes]\nbroker = \"" + broker() +
                           "\"\naddress = \"/exchange/amq.topic/cfx.route\"\nhandle = \"line3.tester\"\nvalidate = true\n"
                           "mes_handle = \"factory.mes\"\nrequest_address = \"" + request_address + "\"\ntimeout = " +
                           std::to_string(timeout) + "\n";
        for (const char *slot : {"A", "B"})
            text += std::string("\n[[slot]]\nname = \"") + slot + "\"\ncommand = [\"" + mark +
                    "\", \"{slot}\", \"" + program("quillbench") +
                    "\", \"demo\", \"--events\", \"-\", \"--plain\", \"--duration\", \"2\", \"--serial\", \"{serial}\"]\n";
        write_file(file, text);
        return file;
    };
    std::string store = "sqlite:" + dir_ + "/runs.db";
    {
        Process mes({"/usr/bin/python3", QB_PEER, "mes", port_, "factory.mes", "BAD-2", "100"});
        // The MES listens before the line asks it anything.
        for (int i = 0; i < 3000 && mes.out().find("listening") == std::string::npos; i++)
            usleep(10000);
        ASSERT_NE(mes.out().find("listening"), std::string::npos) << "the MES stand-in did not attach: " << mes.err();
        RunResult r = run(station({station_file("/amq/queue/factory.mes", 30), "--start", "--once", "--state", dir_ + "/state",
                                   "--store", store, "--serial", "A=OK-1", "--serial", "B=BAD-2"}),
                          {}, std::chrono::seconds(120));
        ASSERT_TRUE(r.finished) << r.out << r.err;
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_TRUE(exists(dir_ + "/started-A")) << r.out << r.err << "the MES stand-in answered: " << mes.out() << mes.err();
        EXPECT_FALSE(exists(dir_ + "/started-B")) << "a refused board was tested";
        EXPECT_NE(r.out.find("refused by the MES: the unit skipped the programming step (failure code 7)"), std::string::npos)
            << r.out << r.err;
        RunResult history = run({program("quillbench"), "history", "BAD-2", "--store", store});
        EXPECT_NE(history.out.find("ERROR"), std::string::npos) << history.out << history.err;
        EXPECT_NE(history.out.find("refused by the MES: the unit skipped the programming step"), std::string::npos)
            << history.out << history.err;
        history = run({program("quillbench"), "history", "OK-1", "--store", store});
        EXPECT_NE(history.out.find("PASS"), std::string::npos) << history.out << history.err;
    }
    unlink((dir_ + "/started-A").c_str());
    // Nobody reads this queue: the check times out, and no board is tested.
    auto begun = std::chrono::steady_clock::now();
    RunResult r = run(station({station_file("/queue/nobody.answers", 2), "--start", "--once", "--state", dir_ + "/state", "--serial",
                                        "A=OK-1", "--serial", "B=BAD-2"}), {},
                      std::chrono::seconds(60));
    ASSERT_TRUE(r.finished) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
    EXPECT_FALSE(exists(dir_ + "/started-A"));
    EXPECT_FALSE(exists(dir_ + "/started-B"));
    EXPECT_GE(count_of(r.out, "the MES did not answer the route check within 2 s"), 2u) << r.out << r.err;
}

// amqps checks the broker's certificate: one the machine does not trust
// leaves the messages waiting; with the test's CA trusted (SSL_CERT_FILE)
// and the broker's own user from a credentials file they go. A wrong
// password is said, and the messages still wait.
TEST_F(MesTest, TlsTrustsOnlyAKnownCertificateAndCredentialsComeFromAFile)
{
    std::string tls_port = read_file(broker_dir() + "/tls-port");
    tls_port.erase(tls_port.find_last_not_of("\n") + 1);
    ASSERT_FALSE(tls_port.empty()) << "the test broker has no TLS listener";
    std::string plan = dir_ + "/plan.toml";
    write_file(plan, "[[test]]\nname = \"quick\"\nprogram = \"true\"\n");
    std::vector<std::string> link = {"--mes", "amqps://localhost:" + tls_port, "--mes-address", "/exchange/amq.topic/cfx.tls",
                                     "--state", dir_ + "/state"};
    std::vector<std::string> args = {program("quillbench"), "run", plan, "--plain", "--serial", "TLS-1"};
    args.insert(args.end(), link.begin(), link.end());
    RunResult r = run(args, {}, std::chrono::seconds(30));
    EXPECT_NE(r.err.find("certificate verify failed"), std::string::npos) << r.err;
    EXPECT_EQ(outbox_entries().size(), 1u);

    std::string wrong = dir_ + "/wrong";
    write_file(wrong, "quillbench\nnot-the-password\n");
    std::vector<std::string> flush = {program("quillbench"), "mes", "flush"};
    flush.insert(flush.end(), link.begin(), link.end());
    std::vector<std::string> with_wrong = flush;
    with_wrong.insert(with_wrong.end(), {"--mes-credentials", wrong});
    r = run(with_wrong, {{"SSL_CERT_FILE", broker_dir() + "/ca.pem"}}, std::chrono::seconds(30));
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("3 messages wait for the MES"), std::string::npos) << r.err;
    EXPECT_EQ(outbox_entries().size(), 1u);

    flush.insert(flush.end(), {"--mes-credentials", broker_dir() + "/credentials"});
    r = run(flush, {{"SSL_CERT_FILE", broker_dir() + "/ca.pem"}}, std::chrono::seconds(30));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(outbox_entries(), std::vector<std::string>{});
    std::vector<json> got = receive("mes.tls", 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1]["envelope"]["MessageBody"]["TestedUnits"][0]["UnitIdentifier"], "TLS-1");
}

// A station whose broker cannot be reached says how many messages wait,
// and leaves them in the outbox as it ends; started again with its broker
// there, it sends them first, then its new run's, and says that every
// message is with the MES.
TEST_F(MesTest, StationSaysWhatWaitsAndSendsItWhenStartedAgain)
{
    std::vector<std::string> common = {"--start", "--once", "--duration", "1", "--state", dir_ + "/state",
                                       "--mes-address", "/exchange/amq.topic/cfx.later"};
    std::vector<std::string> args = station({"--demo", "2", "--mes", "amqp://127.0.0.1:1"});
    args.insert(args.end(), common.begin(), common.end());
    RunResult r = run(args, {}, std::chrono::seconds(90));
    ASSERT_TRUE(r.finished) << r.out << r.err;
    EXPECT_NE(r.out.find("quillbench: 6 messages waiting for the MES"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("can't reach the MES broker amqp://127.0.0.1:1"), std::string::npos) << r.err;
    EXPECT_EQ(outbox_entries().size(), 2u);

    args = station({"--demo", "1", "--mes", broker()});
    args.insert(args.end(), common.begin(), common.end());
    r = run(args, {}, std::chrono::seconds(90));
    ASSERT_TRUE(r.finished) << r.out << r.err;
    EXPECT_NE(r.out.find("quillbench: every message is with the MES"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(outbox_entries(), std::vector<std::string>{});
    std::vector<json> got = receive("mes.later", 9);
    ASSERT_EQ(got.size(), 9u);
    std::vector<std::string> slots;
    for (const json &m : got)
        if (m["envelope"]["MessageName"] == "CFX.Production.WorkStarted")
            slots.push_back(m["envelope"]["MessageBody"]["Units"][0]["PositionName"]);
    // The two runs that waited come first (in the order they ended), the
    // new one last.
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[2], "A");
    std::sort(slots.begin(), slots.begin() + 2);
    EXPECT_EQ(slots[0], "A");
    EXPECT_EQ(slots[1], "B");
}

// The station keeps one connection to the broker from run to run; when
// the broker restarts in between, the next run's messages go over a new
// one at once (not after a send into the dropped one timed out), and each
// of the three runs' messages arrives once.
TEST_F(MesTest, StationConnectsAgainWhenTheBrokerRestarts)
{
    Process p(station({"--demo", "1", "--duration", "1", "--listen", "127.0.0.1:0", "--state", dir_ + "/state", "--mes", broker(),
                       "--mes-address", "/exchange/amq.topic/cfx.again"}));
    int port = 0;
    std::regex said(R"(station page at http://127\.0\.0\.1:(\d+)/)");
    for (int i = 0; i < 3000 && port == 0; i++) {
        std::smatch m;
        std::string out = p.out();
        if (std::regex_search(out, m, said))
            port = std::stoi(m[1]);
        else
            usleep(10000);
    }
    ASSERT_GT(port, 0) << p.out() << p.err();
    httplib::Client page("127.0.0.1", port);
    int runs = 0;
    // One more run, and its messages with the broker.
    auto run_once = [&] {
        auto started = page.Post("/start", "{}", "application/json");
        ASSERT_TRUE(started && started->status == 200) << (started ? started->body : "no answer");
        runs++;
        for (int i = 0; i < 9000; i++) {
            auto answer = page.Get("/state");
            json state = answer && answer->status == 200 ? json::parse(answer->body, nullptr, false) : json();
            if (state.is_object() && state["slots"][0]["runs"] == runs && state["slots"][0]["busy"] == false &&
                state["mes_waiting"] == 0)
                return;
            usleep(10000);
        }
        FAIL() << "run " << runs << " or its messages did not end: " << p.out() << p.err();
    };
    run_once();
    ASSERT_TRUE(broker_control("halt"));
    ASSERT_TRUE(broker_control("resume"));
    run_once();
    run_once();
    p.kill_group(SIGTERM);
    p.wait(std::chrono::seconds(30));
    EXPECT_EQ(p.err().find("did not take the messages"), std::string::npos) << p.err();
    EXPECT_EQ(outbox_entries(), std::vector<std::string>{});
    std::vector<json> got = receive("mes.again", 9);
    std::set<std::string> ids, runs_seen;
    for (const json &m : got) {
        EXPECT_TRUE(ids.insert(m["id"].get<std::string>()).second) << "sent twice: " << m["id"];
        const json &body = m["envelope"]["MessageBody"];
        runs_seen.insert(body.contains("TransactionID") ? body["TransactionID"] : body["TransactionId"]);
    }
    EXPECT_EQ(runs_seen.size(), 3u);
}

// The station is killed with SIGKILL after its run's messages are in the
// outbox and while it sends them to a broker that does not answer (its
// node stopped with SIGSTOP). The messages are still there, and once the
// broker runs again a flush sends them: each UniqueID arrives (a copy the
// frozen broker may still take carries the same one), and once accepted
// nothing is sent again.
TEST_F(MesTest, KilledStationsMessagesAreSentOnceAfterwards)
{
    std::string node_text = read_file(broker_dir() + "/node.pid");
    pid_t node = static_cast<pid_t>(atoi(node_text.c_str()));
    ASSERT_GT(node, 0) << "no node.pid in " << broker_dir();
    struct Thaw {
        pid_t node;
        ~Thaw() { kill(node, SIGCONT); }
    } thaw{node};
    std::vector<std::string> link = {"--mes", broker(), "--mes-address", "/exchange/amq.topic/cfx.killed", "--state",
                                     dir_ + "/state"};
    std::vector<std::string> args = station({"--demo", "1", "--duration", "1", "--start"});
    args.insert(args.end(), link.begin(), link.end());
    ASSERT_EQ(kill(node, SIGSTOP), 0);
    {
        Process p(args);
        for (int i = 0; i < 6000 && outbox_entries().empty(); i++)
            usleep(10000);
        ASSERT_EQ(outbox_entries().size(), 1u) << p.out() << p.err();
        usleep(500000); // the station is sending now, and waits for the broker
        p.kill_group(SIGKILL);
        p.wait(std::chrono::seconds(10));
    }
    EXPECT_EQ(outbox_entries().size(), 1u);
    kill(node, SIGCONT);

    std::vector<std::string> flush = {program("quillbench"), "mes", "flush"};
    flush.insert(flush.end(), link.begin(), link.end());
    RunResult r = run(flush, {}, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(outbox_entries(), std::vector<std::string>{});
    r = run(flush, {}, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "") << "sent again after the broker accepted it";

    std::vector<json> got = receive("mes.killed", 3, 60, false);
    std::map<std::string, int> copies;
    for (const json &m : got)
        copies[m["id"].get<std::string>()]++;
    EXPECT_EQ(copies.size(), 3u) << "each message, under its UniqueID";
    EXPECT_LE(got.size(), 6u);
}

} // namespace
