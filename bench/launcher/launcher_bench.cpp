// Launcher overhead: runs COUNT foreground cases of /bin/true through the
// launcher and, in the same run, a bash loop of the same execs, and prints
// the launcher's time beyond its COUNT x 1 ms pauses against the loop's time.
//
//   launcher_bench LAUNCHER [COUNT] [ROUNDS]
//
// The launcher writes the fixed path /tmp/cmd_pipe, so the bench runs in a
// private namespace with a /tmp of its own; a build that lives under /tmp
// stays reachable there.
#include "sim/sandbox.h"
#include "test_case.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

double now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Runs argv with its output discarded; returns the wall time in ms, or -1.
double timed_run(const std::vector<std::string> &args, int *status)
{
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    double start = now_ms();
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (waitpid(pid, status, 0) < 0)
        return -1;
    return now_ms() - start;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s LAUNCHER [COUNT] [ROUNDS]\n", argv[0]);
        return 2;
    }
    std::string launcher = argv[1];
    int count = argc > 2 ? atoi(argv[2]) : 1000;
    int rounds = argc > 3 ? atoi(argv[3]) : 3;
    if (count <= 0 || rounds <= 0) {
        fprintf(stderr, "launcher_bench: COUNT and ROUNDS must be positive\n");
        return 2;
    }

    std::string why;
    if (!qbsim::enter_sandbox(why, {launcher})) {
        fprintf(stderr, "launcher_bench: no private namespace: %s\n", why.c_str());
        return 2;
    }
    if (mkfifo("/tmp/cmd_pipe", 0600) != 0) {
        perror("launcher_bench: mkfifo /tmp/cmd_pipe");
        return 1;
    }
    // Held open for reading so that the launcher's open does not block;
    // /bin/true writes nothing, so only "done" lines arrive.
    int reader = open("/tmp/cmd_pipe", O_RDONLY | O_NONBLOCK);
    if (reader < 0) {
        perror("launcher_bench: open /tmp/cmd_pipe");
        return 1;
    }

    int shmid = shmget(IPC_PRIVATE, sizeof(test_case) * count, IPC_CREAT | 0600);
    if (shmid < 0) {
        perror("launcher_bench: shmget");
        return 1;
    }
    auto *table = static_cast<test_case *>(shmat(shmid, nullptr, 0));
    if (table == reinterpret_cast<void *>(-1)) {
        perror("launcher_bench: shmat");
        shmctl(shmid, IPC_RMID, nullptr);
        return 1;
    }
    for (int i = 0; i < count; i++) {
        memset(&table[i], 0, sizeof table[i]);
        snprintf(table[i].program, sizeof table[i].program, "%s", "/bin/true");
        table[i].test_id = i;
    }
    shmdt(table);

    std::vector<std::string> launch = {launcher, "1", "2", std::to_string(count), std::to_string(shmid)};
    std::string loop = "for ((i = 0; i < " + std::to_string(count) + "; i++)); do /bin/true 1 2 $i; done";
    std::vector<std::string> bash = {"/bin/bash", "-c", loop};

    std::vector<double> launcher_ms, bash_ms, pause_ms;
    bool ok = true;
    for (int r = 0; r < rounds && ok; r++) {
        int status = 0;
        double t = timed_run(launch, &status);
        char buf[256];
        ssize_t n = read(reader, buf, sizeof buf - 1);
        buf[n > 0 ? n : 0] = '\0';
        if (t < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || strcmp(buf, "done\n") != 0) {
            fprintf(stderr, "launcher_bench: launcher run failed (status %d, channel \"%s\")\n", status, buf);
            ok = false;
            break;
        }
        launcher_ms.push_back(t);

        t = timed_run(bash, &status);
        if (t < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "launcher_bench: bash loop failed (status %d)\n", status);
            ok = false;
            break;
        }
        bash_ms.push_back(t);

        double start = now_ms();
        for (int i = 0; i < count; i++)
            usleep(1000);
        pause_ms.push_back(now_ms() - start);
    }
    shmctl(shmid, IPC_RMID, nullptr);
    close(reader);
    unlink("/tmp/cmd_pipe");
    if (!ok)
        return 1;

    double l = median(launcher_ms), b = median(bash_ms), p = median(pause_ms);
    double beyond = l - count * 1.0;
    printf("launcher: %d foreground cases of /bin/true, median of %d rounds\n", count, rounds);
    printf("  launcher run                %9.1f ms\n", l);
    printf("  beyond %d x 1 ms pauses   %9.1f ms  (%.3f ms per case)\n", count, beyond, beyond / count);
    printf("  %d x usleep(1000) measured %9.1f ms  (beyond them: %.1f ms)\n", count, p, l - p);
    printf("  bash loop, same execs       %9.1f ms  (%.3f ms per exec)\n", b, b / count);
    // One row of the summary table: figure | anchor | ratio | aim.
    printf("row: launcher overhead, %d cases: %.1f ms | bash loop of the same execs: %.1f ms | %.2f | none set\n",
           count, beyond, b, beyond / b);
    return 0;
}
