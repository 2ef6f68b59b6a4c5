// Test bed for whole-program tests: the programs use fixed paths
// (/tmp/cmd_pipe, /sys/class/input, /sys/bus/iio/devices, /dev/input, ...),
// so every test process runs in a private mount namespace where /tmp, /sys
// and /dev are tmpfs trees of its own. Device nodes are symlinks to pty
// slaves, and ioctls on them are answered by a small LD_PRELOAD shim.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/sandbox.h"

namespace qbtest {

// ---- private root --------------------------------------------------------

// Called once from main(), before any thread exists. Returns false (and the
// reason) when the machine cannot give a private namespace.
bool enter_sandbox(std::string &why);
bool sandbox_ready();
const std::string &sandbox_failure();

// Skips the current test with the reason when there is no private root.
#define QB_NEED_SANDBOX()                                                              \
    do {                                                                               \
        if (!::qbtest::sandbox_ready())                                                \
            GTEST_SKIP() << "no private mount namespace: " << ::qbtest::sandbox_failure(); \
    } while (0)

// Where the build put the programs, test helpers and the shim.
std::string bin_dir();
std::string program(const std::string &name); // bin_dir() + "/" + name
std::string shim_path();

// ---- files ---------------------------------------------------------------

// make_dirs(path), write_file(path, content) (creates parents),
// exists(path) (lstat) and remove_tree(path): see sim/sandbox.h.
using qbsim::exists;
using qbsim::make_dirs;
using qbsim::remove_tree;
using qbsim::write_file;
std::string read_file(const std::string &path);
// A fresh, empty scratch directory inside the private /tmp.
std::string scratch_dir(const std::string &name);

// ---- System V shared memory ------------------------------------------------

class Shm {
public:
    explicit Shm(size_t size, int mode = 0600);
    Shm(const void *data, size_t size);
    ~Shm(); // removes the segment
    Shm(const Shm &) = delete;
    Shm &operator=(const Shm &) = delete;
    int id() const { return id_; }
    void *data() const { return addr_; }
    size_t size() const { return size_; }

private:
    int id_ = -1;
    void *addr_ = nullptr;
    size_t size_ = 0;
};

// ---- result pipe -------------------------------------------------------------

// Creates the FIFO (default /tmp/cmd_pipe) and holds it open for reading
// before the program starts; a thread collects what arrives.
class ResultPipe {
public:
    explicit ResultPipe(std::string path = "/tmp/cmd_pipe");
    ~ResultPipe(); // stops reading and removes the FIFO
    ResultPipe(const ResultPipe &) = delete;
    ResultPipe &operator=(const ResultPipe &) = delete;

    // Everything written before the call: both read what the FIFO still
    // holds before they answer, so a test may call them as soon as the
    // program under test has exited.
    std::vector<std::string> lines() const; // complete lines, without "\n"
    std::string raw() const;
    // Waits until at least n complete lines have arrived.
    bool wait_lines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits until every writer has closed the FIFO after one had opened it.
    bool wait_eof(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    void run();
    bool drain_locked() const;
    std::string path_;
    int fd_ = -1;
    bool stop_ = false;
    // Filled by the reader thread and by lines() and raw() alike.
    mutable bool eof_ = false;
    mutable std::string data_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::thread reader_;
};

// ---- processes -----------------------------------------------------------------

using Env = std::map<std::string, std::string>;

// Environment for a program that should see the ioctl shim.
Env shim_env();

// A program started in a process group of its own, standard output and
// standard error captured separately, no other descriptor inherited.
class Process {
public:
    Process(const std::vector<std::string> &argv, const Env &env = {});
    ~Process(); // kills what is left of the group
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the exit; on timeout kills the group and returns false.
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void kill_group(int sig = 9);

    bool exited() const;
    int exit_code() const; // 0..255
    bool signaled() const;
    int term_signal() const;
    std::string out() const;
    std::string err() const;

private:
    void collect();
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    mutable std::mutex mutex_;
    std::thread reader_;
};

struct RunResult {
    bool finished = false; // false: killed at the timeout
    int exit_code = -1;
    bool signaled = false;
    std::string out;
    std::string err;
};

RunResult run(const std::vector<std::string> &argv, const Env &env = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

// ---- device stand-ins ------------------------------------------------------------

// A pseudo terminal; the program opens the slave (through a symlink that
// stands for the device node), the test plays the device on the master.
// Pty(raw = true), slave_path(), master(), write(data, size), write(text),
// read(timeout, quiet = 100 ms), close_master(): see sim/sandbox.h.
using qbsim::Pty;

// link_node(node, pty) makes `node` (for example /dev/input/event3) stand
// for the pty's slave. Answers through the shim: ioctl_name(path, name),
// ioctl_result(path, request, result, err), read_gone(path, err). See
// sim/sandbox.h.
using qbsim::ioctl_name;
using qbsim::ioctl_result;
using qbsim::link_node;
using qbsim::read_gone;

// ---- console -----------------------------------------------------------------

// The prefixes the programs write before each console message.
inline const std::string msg = "quillbench(msg): ";
inline const std::string warn = "quillbench(warn): ";
inline const std::string err = "quillbench(error): ";
inline const std::string dbg = "quillbench(debug): ";

// ---- small text helpers ----------------------------------------------------------

std::vector<std::string> split_lines(const std::string &text);
// Entries of a directory in the order the listing gives them, without . and ..
std::vector<std::string> listing(const std::string &path);
// True once process `pid` holds `target` open (a device node, say).
bool wait_open(pid_t pid, const std::string &target, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Bytes process `pid` has read so far from any file (its rchar); 0 once it is gone.
uint64_t bytes_read(pid_t pid);
// True once process `pid` has read `total` bytes in all: a test that plays a
// device waits with it until the program has taken in what was written.
bool wait_bytes_read(pid_t pid, uint64_t total, std::chrono::milliseconds timeout = std::chrono::seconds(10));
size_t count_of(const std::string &text, const std::string &needle);
// Processes whose environment holds `entry` (NAME=VALUE); zombies have none.
std::vector<pid_t> processes_with(const std::string &entry);
// Starts `argv` with QB_KILL_TEST=mark in its environment (which every
// process it starts inherits), kills it with SIGKILL after `delay` and
// returns the processes of it still there 5 s later.
std::vector<pid_t> killed_leaves(const std::vector<std::string> &argv, const std::string &mark, useconds_t delay);

} // namespace qbtest
