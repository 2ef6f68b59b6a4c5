// Stream tester cost per record: imustreamcheck reads a stand-in for an IIO
// buffer node, first fed as fast as the tester takes records, then paced at
// 10 kHz. Two stand-ins: a pseudo terminal (the test bed's node, whose line
// discipline costs far more kernel time than a buffer read) and a FIFO,
// whose read path is nearer to a character device's. For each it prints
// the tester's user and system CPU per record and what 10 kHz costs against
// the budget of 5% of one core.
//
//   iio_bench BIN_DIR [SECONDS]
#include "iio_scan.h"
#include "sim/sandbox.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const node_path = "/dev/iio:device0";
constexpr double budget_percent = 5.0; // of one core, at 10 kHz

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double seconds_of(const timeval &tv)
{
    return tv.tv_sec + tv.tv_usec / 1e6;
}

// The node the tester opens, and the descriptor the feeder writes (the
// pty's master, or the FIFO's own descriptor, closed with the node).
struct Node {
    std::unique_ptr<qbsim::Pty> pty;
    int fd = -1;

    explicit Node(const std::string &kind)
    {
        unlink(node_path);
        if (kind == "pty") {
            pty = std::make_unique<qbsim::Pty>();
            qbsim::link_node(node_path, *pty);
            fd = pty->master();
        } else {
            // Read and write on the FIFO: the open does not wait for the tester.
            if (mkfifo(node_path, 0666) == 0)
                fd = open(node_path, O_RDWR | O_CLOEXEC);
        }
        if (fd >= 0)
            fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    ~Node()
    {
        if (!pty && fd >= 0)
            close(fd);
    }
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;
};

// Records with moving values.
std::vector<unsigned char> make_records(size_t count)
{
    std::vector<unsigned char> records(imu_scan_size * count);
    for (size_t i = 0; i < count; i++) {
        auto v = static_cast<int16_t>(i * 100 - 3000);
        encode_imu_scan(&records[i * imu_scan_size], {v, v, v, v, v, v}, static_cast<int64_t>(i) * 1000000);
    }
    return records;
}

struct Run {
    double elapsed = 0;      // feeding time, s
    double fed = 0;          // records written to the node
    double records = 0;      // reads the tester made
    double user = 0, sys = 0; // tester CPU, s
    size_t lines = 0;
};

// Counts the result lines that have arrived.
void drain_results(int results, size_t &lines)
{
    char sink[65536];
    for (ssize_t got; (got = read(results, sink, sizeof sink)) > 0;)
        for (ssize_t i = 0; i < got; i++)
            lines += sink[i] == '\n';
}

// One tester run on a fresh node. `rate` 0 feeds as fast as the tester
// reads; otherwise records are written when they fall due at `rate` per
// second. The tester reports every tenth record, so it has read ten
// records per result line (give or take nine at the end).
bool run_tester(const std::string &bin, const std::string &kind, double seconds, double rate, int results, Run &run)
{
    Node node(kind);
    if (node.fd < 0) {
        fprintf(stderr, "iio_bench: no %s node: %s\n", kind.c_str(), strerror(errno));
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int log = open("/tmp/iio_bench.console", O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(log, 1);
        dup2(log, 2);
        close_range(3, ~0U, 0);
        std::string prog = bin + "/imustreamcheck";
        execl(prog.c_str(), "imustreamcheck", "0", "0", "1", "mpu6500", "iio:device0", nullptr);
        _exit(127);
    }

    const std::vector<unsigned char> batch = make_records(64);
    usleep(300000); // the tester configures its device and opens the node
    size_t lines = 0;
    drain_results(results, lines);
    size_t bytes = 0;
    double start = now();
    if (rate == 0) {
        while (now() - start < seconds) {
            ssize_t n = write(node.fd, batch.data(), batch.size());
            if (n > 0)
                bytes += static_cast<size_t>(n);
            else
                usleep(50);
            drain_results(results, lines);
        }
    } else {
        // Absolute deadlines, one record each; a late wake writes all that
        // fell due since, at most a batch.
        timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        long period_ns = static_cast<long>(1e9 / rate);
        size_t due = 0, fed = 0;
        while (now() - start < seconds) {
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            due++;
            next.tv_nsec += period_ns;
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                next.tv_sec++;
            }
            size_t n = std::min<size_t>(due - fed, 64);
            ssize_t w = write(node.fd, batch.data(), n * imu_scan_size);
            if (w > 0) {
                fed += static_cast<size_t>(w) / imu_scan_size;
                bytes += static_cast<size_t>(w);
            }
            if (due - fed > 64)
                fed = due - 64; // too far behind: drop what the node cannot take
            drain_results(results, lines);
        }
    }
    double elapsed = now() - start;

    // Let the tester take what is left, then stop it while it waits.
    size_t seen = lines;
    for (double quiet = now(); now() - quiet < 0.2;) {
        usleep(10000);
        drain_results(results, lines);
        if (lines != seen) {
            seen = lines;
            quiet = now();
        }
    }
    kill(pid, SIGKILL);
    int status;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFSIGNALED(status)) {
        fprintf(stderr, "iio_bench: the tester on the %s node ended by itself (status %d); see its console\n",
                kind.c_str(), status);
        return false;
    }
    drain_results(results, lines);
    run.elapsed = elapsed;
    run.lines = lines;
    run.records = static_cast<double>(lines) * 10;
    run.user = seconds_of(usage.ru_utime);
    run.sys = seconds_of(usage.ru_stime);
    // A read is a record to the tester. On the FIFO every read takes one
    // whole record; the pty's line discipline hands some out in pieces, so
    // it can count more reads than records written, never fewer.
    double fed = static_cast<double>(bytes) / imu_scan_size;
    run.fed = fed;
    if (run.records < fed - 9 || (kind == "pipe" && run.records > fed + 9)) {
        fprintf(stderr, "iio_bench: %.0f records fed on the %s node, %zu result lines\n", fed, kind.c_str(), lines);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: iio_bench BIN_DIR [SECONDS]\n");
        return 2;
    }
    std::string bin = argv[1];
    double seconds = argc > 2 ? atof(argv[2]) : 3.0;

    std::string why;
    if (!qbsim::enter_sandbox(why, {bin})) {
        fprintf(stderr, "iio_bench: no private namespace: %s\n", why.c_str());
        return 2;
    }
    const std::string dev = "/sys/bus/iio/devices/iio:device0";
    qbsim::write_file(dev + "/name", "mpu6500\n");
    qbsim::make_dirs(dev + "/buffer");
    qbsim::make_dirs(dev + "/scan_elements");
    mkfifo("/tmp/cmd_pipe", 0666);
    int results = open("/tmp/cmd_pipe", O_RDONLY | O_NONBLOCK | O_CLOEXEC);

    printf("imustreamcheck, 24-byte records; CPU from the tester's rusage, records from its result lines\n");
    bool ok = true;
    for (const char *kind : {"pty", "pipe"}) {
        Run flat, paced;
        if (!run_tester(bin, kind, seconds, 0, results, flat) ||
            !run_tester(bin, kind, seconds < 2 ? seconds : 2, 10000, results, paced)) {
            ok = false;
            continue;
        }
        double user_us = flat.user / flat.fed * 1e6, sys_us = flat.sys / flat.fed * 1e6;
        double at_10khz = (user_us + sys_us) * 1e-6 * 10000 * 100; // percent of one core
        double paced_percent = (paced.user + paced.sys) / paced.elapsed * 100;
        printf("%s node, fed flat out: %.0f records/s (%.2f reads each), tester %.0f%% of one core\n", kind,
               flat.fed / flat.elapsed, flat.records / flat.fed, (flat.user + flat.sys) / flat.elapsed * 100);
        printf("  per record: user %.2f us + system %.2f us = %.2f us; at 10 kHz %.2f%% of one core\n",
               user_us, sys_us, user_us + sys_us, at_10khz);
        // The kernel splits a task's time into user and system by where the
        // clock ticks find it; a tester that wakes for a few microseconds
        // 10000 times a second makes that split meaningless, so only the
        // total (which is exact) is shown for the paced run.
        printf("  paced at 10 kHz: %.0f records/s, tester %.2f%% of one core (%.2f us per record)\n",
               paced.fed / paced.elapsed, paced_percent, (paced.user + paced.sys) / paced.fed * 1e6);
        // Rows of the summary table: figure | anchor | ratio | aim.
        printf("row: imustreamcheck at 10 kHz, %s node, from the flat-out cost: %.2f%% of a core | budget: %.0f%% of a core | %.2f | < 1\n",
               kind, at_10khz, budget_percent, at_10khz / budget_percent);
        printf("row: imustreamcheck paced at 10 kHz, %s node: %.2f%% of a core | budget: %.0f%% of a core | %.2f | < 1\n",
               kind, paced_percent, budget_percent, paced_percent / budget_percent);
        if (flat.fed / flat.elapsed < 10000)
            ok = false;
    }
    return ok ? 0 : 1;
}
