// What quillbench costs under loads that real programs can give it: its
// peak memory (with its children) for a 300 MB result line, a 300 MB
// console line, a 300 MB console flood, 200,000 console lines and 400,000
// result lines from 200 tests; and its time per test for a plan of many
// one-line tests against a shell loop that starts the same program.
//
//   frontend_load_bench BIN_DIR [ROUNDS [BASELINE_BIN_DIR]]
//
// BIN_DIR holds quillbench, quillbench-case and launcher. With
// BASELINE_BIN_DIR (another build's, say the last release) the time per
// test is measured for that quillbench too, in the same rounds, and the
// memory loads are left out. The programs use
// the fixed path /tmp/cmd_pipe, so the bench runs in a private namespace
// with a /tmp of its own (a build under /tmp stays reachable). Prints rows
// "row: FIGURE | ANCHOR | RATIO | AIM" for bench/run-all.sh.
#include "sim/sandbox.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string work = "/tmp/qb-load";
constexpr long long mib = 1024 * 1024;

double now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Outcome {
    double ms = -1;
    double peak_mib = 0; // the largest resident size of the process or any of its descendants
    int status = -1;
};

// Runs args with its output discarded.
Outcome measure(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    Outcome out;
    double start = now_ms();
    pid_t pid = fork();
    if (pid < 0)
        return out;
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    rusage usage{};
    if (wait4(pid, &out.status, 0, &usage) < 0)
        return out;
    out.ms = now_ms() - start;
    out.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024;
    return out;
}

void script(const std::string &name, const std::string &body)
{
    std::string path = work + "/" + name;
    qbsim::write_file(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
}

std::string plan(const std::string &name, const std::string &tests)
{
    std::string path = work + "/" + name + ".toml";
    qbsim::write_file(path, "bin = \"" + work + "\"\n" + tests);
    return path;
}

std::string quillbench;

Outcome run_plan(const std::string &path)
{
    return measure({quillbench, "run", path, "--plain", "--json", work + "/report.json", "--junit", work + "/report.xml"});
}

long long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One program's load: peak memory against the 32 MB a small board can give.
void memory_row(const char *what, const std::string &program, const std::string &body)
{
    script(program, body);
    Outcome o = run_plan(plan(program, "[[test]]\nprogram = \"" + program + "\"\n"));
    printf("%s: %.0f ms, peak %.1f MiB, exit %d, JSON report %lld bytes\n", what, o.ms, o.peak_mib,
           WIFEXITED(o.status) ? WEXITSTATUS(o.status) : -1, file_size(work + "/report.json"));
    printf("row: peak RSS, %s: %.1f MB | 32 MB | %.2f | < 1\n", what, o.peak_mib * mib / 1e6, o.peak_mib * mib / 1e6 / 32);
    fflush(stdout);
}

// Each hostile load, its peak memory against the bound a small board gives.
void memory_loads()
{
    const std::string big = std::to_string(300 * 1000 * 1000);

    memory_row("300 MB result line", "bigline",
               "{ printf '%s 0 ' \"$3\"; head -c " + big + " /dev/zero | tr '\\0' x; echo; } > /tmp/cmd_pipe");
    memory_row("300 MB console line", "bigconsole",
               "head -c " + big + " /dev/zero | tr '\\0' x; echo; printf '%s 0 ok\\n' \"$3\" > /tmp/cmd_pipe");
    memory_row("300 MB console flood", "flood",
               "yes 'quillbench(msg): a console line of a program that talks far too much, 100 bytes in all...' | head -c " +
                   big + "; printf '%s 0 ok\\n' \"$3\" > /tmp/cmd_pipe");
    memory_row("200,000 console lines", "chatty",
               "yes 'quillbench(debug): sample 12345' | head -n 200000; printf '%s 0 ok\\n' \"$3\" > /tmp/cmd_pipe");

    // 200 tests of 2,000 result lines each, an event sensor's reports.
    script("stream", "yes \"$3 0 (-1234,567,16384)\" | head -n 2000 > /tmp/cmd_pipe");
    std::string tests;
    for (int i = 0; i < 200; i++)
        tests += "[[test]]\nprogram = \"stream\"\n";
    long long kept = 0;
    for (int id = 1; id <= 200; id++)
        kept += 2000LL * static_cast<long long>(std::to_string(id).size() + strlen(" 0 (-1234,567,16384)\n"));
    Outcome o = run_plan(plan("stream", tests));
    double bound_mib = (3.0 * static_cast<double>(kept) + 16.0 * 1e6) / mib;
    printf("400,000 result lines of 200 tests: %.0f ms, peak %.1f MiB, result lines %.1f MiB, bound %.1f MiB, exit %d\n",
           o.ms, o.peak_mib, static_cast<double>(kept) / mib, bound_mib, WIFEXITED(o.status) ? WEXITSTATUS(o.status) : -1);
    printf("row: peak RSS, 400,000 result lines: %.1f MB | 3 x lines + 16 MB = %.1f MB | %.2f | < 1\n", o.peak_mib * mib / 1e6,
           bound_mib * mib / 1e6, o.peak_mib / bound_mib);
    fflush(stdout);

}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s BIN_DIR [ROUNDS]\n", argv[0]);
        return 2;
    }
    char real[4096];
    std::string bin = realpath(argv[1], real) ? real : argv[1];
    int rounds = argc > 2 ? atoi(argv[2]) : 3;
    std::string baseline;
    if (argc > 3)
        baseline = std::string(realpath(argv[3], real) ? real : argv[3]) + "/quillbench";
    quillbench = bin + "/quillbench";
    std::string why;
    if (!qbsim::enter_sandbox(why, {bin, baseline})) {
        fprintf(stderr, "frontend_load_bench: no private namespace: %s\n", why.c_str());
        return 2;
    }
    qbsim::make_dirs(work);
    if (symlink((bin + "/launcher").c_str(), (work + "/launcher").c_str()) != 0) {
        perror("frontend_load_bench: launcher link");
        return 1;
    }
    if (baseline.empty())
        memory_loads();
    // Time per test: a plan of one-line tests against a shell loop that
    // starts the same program with the same arguments, in one run, the
    // order rotating from round to round.
    script("one", "printf '%s 0 ok\\n' \"$3\" > /tmp/cmd_pipe");
    for (int count : {300, 2000}) {
        std::string many;
        for (int i = 0; i < count; i++)
            many += "[[test]]\nprogram = \"one\"\n";
        std::string path = plan("many", many);
        std::string loop = "i=0; while [ $i -lt " + std::to_string(count) + " ]; do i=$((i+1)); " + work +
                           "/one 0 0 $i; done; rm -f /tmp/cmd_pipe";
        std::vector<double> front, shell, base;
        int kinds = baseline.empty() ? 2 : 3;
        for (int r = 0; r < rounds; r++) {
            for (int k = 0; k < kinds; k++) {
                int kind = (k + r) % kinds;
                if (kind == 1) {
                    shell.push_back(measure({"/bin/sh", "-c", loop}).ms / count);
                    continue;
                }
                Outcome q = measure({kind == 0 ? quillbench : baseline, "run", path, "--plain"});
                if (q.status != 0)
                    fprintf(stderr, "frontend_load_bench: the plan of %d tests failed\n", count);
                (kind == 0 ? front : base).push_back(q.ms / count);
            }
        }
        double f = median(front), s = median(shell);
        printf("%d one-line tests: %.2f ms a test, shell loop %.2f ms (medians of %d)\n", count, f, s, rounds);
        printf("row: per test, %d one-line tests: %.2f ms | shell loop, %.2f ms | %.2f | none set\n", count, f, s, f / s);
        if (!base.empty())
            printf("baseline %s: %.2f ms a test, ratio to the shell loop %.2f; this build against it %.2f\n",
                   baseline.c_str(), median(base), median(base) / s, f / median(base));
        fflush(stdout);
    }
    return 0;
}
