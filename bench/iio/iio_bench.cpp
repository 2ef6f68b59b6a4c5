// Stream tester cost per record: imustreamcheck reads a simulated IIO buffer
// node that a feeder fills as fast as the tester takes records, for a few
// seconds; prints records/s, the tester's CPU share and what 10 kHz would
// cost against the budget of 5% of one core.
//
//   iio_bench BIN_DIR [SECONDS]
#include "iio_scan.h"
#include "sandbox.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// User and system CPU seconds of a running process.
double cpu_seconds(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return -1;
    char buf[4096] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char *p = strrchr(buf, ')'); // fields after the command name
    unsigned long utime = 0, stime = 0;
    if (p == nullptr || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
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
    qbsim::Pty node;
    qbsim::link_node("/dev/iio:device0", node);

    unlink("/tmp/cmd_pipe");
    mkfifo("/tmp/cmd_pipe", 0666);
    int results = open("/tmp/cmd_pipe", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    fcntl(node.master(), F_SETFL, O_NONBLOCK);

    pid_t pid = fork();
    if (pid == 0) {
        int log = open("/tmp/iio_bench.console", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(log, 1);
        dup2(log, 2);
        close_range(3, ~0U, 0);
        std::string prog = bin + "/imustreamcheck";
        execl(prog.c_str(), "imustreamcheck", "0", "0", "1", "mpu6500", "iio:device0", nullptr);
        _exit(127);
    }

    // Records with moving values, 64 to a write.
    std::vector<unsigned char> batch(imu_scan_size * 64);
    for (size_t i = 0; i < 64; i++) {
        auto v = static_cast<int16_t>(i * 100 - 3000);
        encode_imu_scan(&batch[i * imu_scan_size], {v, v, v, v, v, v}, static_cast<int64_t>(i) * 1000000);
    }

    usleep(300000); // the tester configures its device and opens the node
    double cpu_start = cpu_seconds(pid);
    double start = now();
    size_t bytes = 0, lines = 0;
    char sink[65536];
    while (now() - start < seconds) {
        ssize_t n = write(node.master(), batch.data(), batch.size());
        if (n > 0)
            bytes += static_cast<size_t>(n);
        else
            usleep(50);
        for (ssize_t got; (got = read(results, sink, sizeof sink)) > 0;)
            for (ssize_t i = 0; i < got; i++)
                lines += sink[i] == '\n';
    }
    double elapsed = now() - start;
    double cpu = cpu_seconds(pid) - cpu_start;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    double records = static_cast<double>(bytes) / imu_scan_size;
    double rate = records / elapsed;
    double per_record_us = cpu / records * 1e6;
    double at_10khz = per_record_us * 1e-6 * 10000 * 100; // percent of one core
    printf("records fed: %.0f in %.2f s (%.0f records/s), result lines: %zu\n", records, elapsed, rate, lines);
    printf("tester CPU: %.3f s = %.1f%% of one core, %.2f us per record\n", cpu, cpu / elapsed * 100, per_record_us);
    printf("at 10 kHz: %.2f%% of one core (budget 5%%)\n", at_10khz);
    printf("ratio cpu-at-10kHz/budget: %.2f\n", at_10khz / 5.0);
    return rate >= 10000 ? 0 : 1;
}
