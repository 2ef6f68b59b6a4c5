/*
 * Prepares a run and then starts its launcher. prepare opens a signal descriptor, checks that the
 * launcher and the case runner can be executed, makes the run's directory and the lifeline pipe,
 * and picks the display. It then writes each test's link and settings, binds the datagram channel,
 * makes the result FIFO, places the test-case table and the configuration image in shared memory,
 * and opens the console, stopping at the first failure. Everything it keeps lives in res_, so an
 * early false return leaves cleanup to the Resources destructor. start_launcher relies on all of
 * this: it needs the directory for PATH, the segment ids for argv, and the lifeline and console
 * descriptors.
 */
#include "run_session.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "case_protocol.h"
#include "programs.h"
#include "run_resources.h"
#include "run.h"
#include "script/script_writer.h"
#include "launcher/test_case.h"
#include "lib/lib.h"

extern char **environ;

namespace quillbench {

bool Run::prepare()
{
    sigset_t run_signals;
    sigemptyset(&run_signals);
    sigaddset(&run_signals, SIGINT);
    sigaddset(&run_signals, SIGTERM);
    sigaddset(&run_signals, SIGHUP);
    // INT, TERM and HUP become records read from this descriptor, which is nonblocking so the
    // watch can poll it. The launcher child clears its signal mask before exec, so it still
    // receives these signals normally.
    res_.signal_fd = signalfd(-1, &run_signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (res_.signal_fd < 0) {
        say("can't watch signals(%s)\n", strerror(errno));
        return false;
    }
    std::string launcher = options_.bin_dir + "/launcher";
    if (access(launcher.c_str(), X_OK) != 0) {
        say("can't find the launcher at %s(%s)\n", launcher.c_str(), strerror(errno));
        return false;
    }
    case_runner_ = options_.case_runner.empty() ? own_dir() + "/quillbench-case" : options_.case_runner;
    if (access(case_runner_.c_str(), X_OK) != 0) {
        say("can't find the case runner at %s(%s)\n", case_runner_.c_str(), strerror(errno));
        return false;
    }
    if (!make_run_dir(res_))
        return false;
    // The end mark is a fresh run id with every dash removed. It is written into each test's
    // settings.
    end_mark_ = new_run_id();
    std::erase(end_mark_, '-');
    int lifeline[2];
    // Both ends are close-on-exec. Only the launcher child clears the flag on the read end, so
    // only the launcher and its descendants inherit it, and the write end stays with us alone.
    if (pipe2(lifeline, O_CLOEXEC) != 0) {
        say("can't create a pipe(%s)\n", strerror(errno));
        return false;
    }
    res_.lifeline_read = lifeline[0];
    res_.lifeline_write = lifeline[1];
    // A table is used when it is asked for, or when the choice is automatic and the screen is a
    // terminal.
    table_ = options_.display == RunOptions::Display::table ||
             (options_.display == RunOptions::Display::automatic && isatty(fileno(options_.screen)));
    // The order matters: write_cases needs lifeline_read and end_mark_, and && stops at the first
    // step that fails.
    return write_cases() && open_channel() && make_fifo(res_) && place_table() && place_image() && open_console();
}

// Every test runs through the case runner: a link named for the test in the
// run's directory (which comes first on PATH) and its settings beside it.
bool Run::write_cases()
{
    for (size_t i = 0; i < plan_.tests.size(); i++) {
        const TestSpec &test = plan_.tests[i];
        // The link name comes from case_link_name; place_table stores the same name in the test's
        // record, and the launcher finds it on PATH.
        std::string name = case_link_name(test, i);
        std::string link = res_.temp_dir + "/" + name;
        if (symlink(case_runner_.c_str(), link.c_str()) != 0) {
            say("can't create %s(%s)\n", link.c_str(), strerror(errno));
            return false;
        }
        CaseSettings settings;
        settings.index = static_cast<int>(i);
        settings.id = test.id;
        // Tests that only prompt get an empty program.
        settings.program = test.prompt_only() ? "" : resolve_program(test.program, options_.bin_dir);
        settings.tool = test.tool;
        settings.timeout = test.timeout;
        settings.lifeline = res_.lifeline_read;
        settings.mark = end_mark_;
        settings.args = test.args;
        // Every test gets one slot, -1 unless the test is held, so holds[i] always belongs to test
        // i.
        res_.holds.push_back(-1);
        if (test.asks() || test.retries > 0) {
            // Held: the case runner waits on it for the test's verdict. We
            // hold both ends, so neither open waits for the other.
            settings.hold = link + ".hold";
            if (mkfifo(settings.hold.c_str(), 0600) != 0 ||
                (res_.holds.back() = open(settings.hold.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
                say("can't create %s(%s)\n", settings.hold.c_str(), strerror(errno));
                return false;
            }
        }
        std::string path = link + case_settings_suffix;
        // O_EXCL refuses an existing file, so each settings file is new in this run's directory.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || !write_all(fd, format_case_settings(settings))) {
            say("can't write %s(%s)\n", path.c_str(), strerror(errno));
            if (fd >= 0)
                close(fd);
            return false;
        }
        close(fd);
    }
    return true;
}

bool Run::open_channel()
{
    std::string path = res_.temp_dir + "/" + case_channel_name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL. With Linux's 108-byte sun_path, a path
    // of 108 characters is refused.
    if (path.size() >= sizeof address.sun_path) {
        say("the path %s is too long for a socket\n", path.c_str());
        return false;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    res_.channel = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (res_.channel < 0 || bind(res_.channel, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        say("can't create the socket %s(%s)\n", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

bool Run::place_table()
{
    size_t count = plan_.tests.size();
    // The segment holds one test_case record per test, under a fresh private key. Its id reaches
    // the launcher through argv.
    table_id_ = shmget(IPC_PRIVATE, count * sizeof(test_case), IPC_CREAT | IPC_EXCL | 0600);
    if (table_id_ < 0) {
        say("can't create the test-case table segment(%s)\n", strerror(errno));
        return false;
    }
    res_.table = attach_and_mark(table_id_);
    if (res_.table == nullptr) {
        say("can't attach the test-case table segment(%s)\n", strerror(errno));
        return false;
    }
    auto *records = static_cast<test_case *>(res_.table);
    // Zeroing first leaves every field that is not set below at zero.
    memset(records, 0, count * sizeof(test_case));
    for (size_t i = 0; i < count; i++) {
        const TestSpec &test = plan_.tests[i];
        // front_end_data carries the test's name, for whoever looks at a table.
        snprintf(records[i].front_end_data, sizeof records[i].front_end_data, "%s", test.name.c_str());
        snprintf(records[i].program, sizeof records[i].program, "%s", case_link_name(test, i).c_str());
        records[i].test_id = test.id;
        // no_wait_a is 1 only for background tests.
        records[i].no_wait_a = test.background ? 1 : 0;
    }
    return true;
}

bool Run::place_image()
{
    // Errors from the builder arrive as exceptions and become a false return. A failure to create
    // the segment shows up instead as a negative id with errno set.
    try {
        qbscript::ImageBuilder image;
        image.version(plan_.version[0], plan_.version[1], plan_.version[2]);
        for (const auto &main : plan_.settings) {
            image.main_key(main.name);
            for (const auto &setting : main.settings) {
                if (setting.is_text)
                    image.text(setting.sub_key, setting.text);
                else
                    image.word(setting.sub_key, setting.word);
            }
        }
        image_id_ = qbscript::place_in_segment(image.build(), 0600);
    } catch (const std::exception &error) {
        say("can't build the configuration image: %s\n", error.what());
        return false;
    }
    if (image_id_ < 0) {
        say("can't create the configuration image segment(%s)\n", strerror(errno));
        return false;
    }
    res_.image = attach_and_mark(image_id_);
    if (res_.image == nullptr) {
        say("can't attach the configuration image segment(%s)\n", strerror(errno));
        return false;
    }
    return true;
}

// Where the launcher's and the programs' console output goes.
bool Run::open_console()
{
    std::string path = options_.console;
    // Without a path of its own, a table run sends console output to console.log in the run's
    // directory. Without a table, console_fd stays -1 and the launcher writes to our standard
    // error.
    if (path.empty() && table_)
        path = res_.temp_dir + "/console.log";
    if (options_.console_fd >= 0) {
        // The duplicate is numbered 3 or higher and belongs to res_, so closing it leaves the
        // caller's descriptor open. dup2 in the child clears close-on-exec on descriptors 1 and 2.
        res_.console_fd = fcntl(options_.console_fd, F_DUPFD_CLOEXEC, 3);
        if (res_.console_fd < 0) {
            say("can't use the console descriptor(%s)\n", strerror(errno));
            return false;
        }
    } else if (!path.empty()) {
        // O_APPEND makes every writer that shares the file add to its end.
        res_.console_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (res_.console_fd < 0) {
            say("can't open %s(%s)\n", path.c_str(), strerror(errno));
            return false;
        }
    }
    return true;
}

bool Run::start_launcher()
{
    std::vector<std::string> env_strings;
    // The run's directory comes first, so test names resolve to the case runner links. Example:
    // with directory D, bin_dir /opt/qb, no extras and PATH unset, the result is
    // D:/opt/qb:/usr/bin:/bin.
    std::string path = res_.temp_dir + ":" + options_.bin_dir;
    for (const auto &dir : options_.path_extra)
        path += ":" + dir;
    const char *old_path = getenv("PATH");
    path += ":" + std::string(old_path ? old_path : "/usr/bin:/bin");
    // PATH, the case-directory variable and any name set in options_.env are skipped here and
    // appended below, so each appears only once.
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (name == "PATH" || name == case_dir_variable || options_.env.count(name))
            continue;
        env_strings.push_back(entry);
    }
    env_strings.push_back("PATH=" + path);
    env_strings.push_back(std::string(case_dir_variable) + "=" + res_.temp_dir);
    for (const auto &[name, value] : options_.env)
        env_strings.push_back(name + "=" + value);
    std::vector<char *> envp;
    // envp points into env_strings, which must stay alive until execve.
    for (auto &entry : env_strings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // The launcher's arguments are pass_through, the image segment id, the test count and the
    // table segment id.
    std::string args[5] = {options_.bin_dir + "/launcher", std::to_string(plan_.pass_through), std::to_string(image_id_),
                           std::to_string(plan_.tests.size()), std::to_string(table_id_)};
    char *argv[6] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), args[4].data(), nullptr};

    // Orphans of the run (test cases of a launcher that died) come to us,
    // so that nothing is left behind.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    // The watch gives way to the tests it watches: as a batch task it takes
    // the processor from none of them at its every wakeup (a line, a start,
    // an end), which on a small board cost each test more than the watch's
    // own work, and catches up when they wait or on another core. The
    // launcher and the tests run as they would without us.
    sched_param normal{};
    // batch_ is true only when we were SCHED_OTHER and the switch succeeded, and only then does
    // the child switch back.
    batch_ = sched_getscheduler(0) == SCHED_OTHER && sched_setscheduler(0, SCHED_BATCH, &normal) == 0;

    // If /dev/null cannot be opened, the launcher keeps our standard input.
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The pid is taken before fork because PR_SET_PDEATHSIG does nothing if we have already died.
    // In that case the child's parent no longer matches self, and the child exits.
    pid_t self = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        say("can't start the launcher(%s)\n", strerror(errno));
        if (devnull >= 0)
            close(devnull);
        return false;
    }
    if (pid == 0) {
        // The launcher dies with us, even when we are killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != self)
            _exit(127);
        // The child and the parent both set the group, so it exists whichever of them runs first;
        // end_children signals -launcher.
        setpgid(0, 0);
        if (batch_)
            sched_setscheduler(0, SCHED_OTHER, &normal);
        sigset_t none;
        sigemptyset(&none);
        // This drops any signals the child inherited as blocked and restores default SIGPIPE, so
        // the launcher starts without our signal setup.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        if (devnull >= 0)
            dup2(devnull, STDIN_FILENO);
        if (res_.console_fd >= 0) {
            dup2(res_.console_fd, STDOUT_FILENO);
            dup2(res_.console_fd, STDERR_FILENO);
        } else {
            dup2(STDERR_FILENO, STDOUT_FILENO); // result lines own our standard output
        }
        fcntl(res_.lifeline_read, F_SETFD, 0); // inherited by the case runners
        execve(argv[0], argv, envp.data());
        // After the dup2 calls above, this message goes to the console when there is one.
        fprintf(stderr, "quillbench: can't run %s(%s)\n", argv[0], strerror(errno));
        _exit(127);
    }
    setpgid(pid, pid);
    if (devnull >= 0)
        close(devnull);
    res_.launcher = pid;
    return true;
}


} // namespace quillbench
