// A private root for a simulated board: the programs use fixed paths
// (/tmp/cmd_pipe, /sys/class/input, /sys/bus/iio/devices, /dev/input, ...),
// so the process enters a private mount and IPC namespace (a user namespace
// too when not root) where /tmp, /sys and /dev are tmpfs trees of its own.
// Device nodes are symlinks to pty slaves, and ioctls on them are answered
// by a small LD_PRELOAD shim from a table file.
//
// Used by the quillbench front end (`quillbench demo`) and by the test bed.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace qbsim {

// Enters the private root. Must be called while the process has a single
// thread. Entries of the host's /tmp that hold one of `keep` (and the
// running program and the working directory) stay reachable by bind
// mounts. Returns false with the reason when the machine gives no private
// namespace; the process is then unchanged or only partly set up.
bool enter_sandbox(std::string &why, const std::vector<std::string> &keep = {});

// ---- files ---------------------------------------------------------------

void make_dirs(const std::string &path);                              // throws std::runtime_error
void write_file(const std::string &path, const std::string &content); // creates parents
bool exists(const std::string &path);                                 // lstat
void remove_tree(const std::string &path);

// ---- device stand-ins ------------------------------------------------------

// A pseudo terminal; the program opens the slave (through a symlink that
// stands for the device node), the simulator plays the device on the master.
class Pty {
public:
    explicit Pty(bool raw = true);
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
    const std::string &slave_path() const { return slave_; }
    int master() const { return master_; }
    void write(const void *data, size_t size);
    void write(const std::string &text) { write(text.data(), text.size()); }
    // One write that never throws, for a master made non-blocking: a full
    // line drops the data, as a device drops what nobody reads.
    void offer(const void *data, size_t size);
    void offer(const std::string &text) { offer(text.data(), text.size()); }
    // Reads what the program sent, waiting up to timeout for the first byte
    // and then as long as more keeps coming within `quiet`.
    std::string read(std::chrono::milliseconds timeout, std::chrono::milliseconds quiet = std::chrono::milliseconds(100));
    // After this the program's reads fail (the line is hung up).
    void close_master();

private:
    int master_ = -1;
    std::string slave_;
};

// Makes `node` (for example /dev/input/event3) stand for the pty's slave.
void link_node(const std::string &node, const Pty &pty);

// ---- ioctl answers -----------------------------------------------------------

// The table file the shim reads (QB_IOCTL_TABLE).
const char *ioctl_table_path();

// An EVIOCGNAME on `path` gives `name`; `request` on `path` returns
// `result` with errno `err`. Paths are resolved (symlinks followed).
void ioctl_name(const std::string &path, const std::string &name);
void ioctl_result(const std::string &path, unsigned long request, long result, int err);
// A read on `path` that meets end of file fails with `err` instead, as on a
// device node whose device went away (a pty reads as end of file once its
// master is closed).
void read_gone(const std::string &path, int err);

// Environment entries for a program that should see the shim at `shim`.
std::map<std::string, std::string> shim_env(const std::string &shim);

} // namespace qbsim
