// The group reaper: a small process (named qb-keeper) that outlives the
// station for one purpose. Slot commands die with the station
// (PR_SET_PDEATHSIG), but what they started in their process groups would
// not when the station is killed with SIGKILL and gets no chance to end
// them. The reaper holds the read end of a pipe that only the station
// writes; when the pipe ends, however the station ended, it ends every slot
// group the station had not forgotten (TERM, then KILL), and exits.
#pragma once

#include <sys/types.h>

namespace quillbench::station {

class GroupReaper {
public:
    GroupReaper() = default;
    ~GroupReaper(); // ends the reaper process, which then has no group left to kill
    GroupReaper(const GroupReaper &) = delete;
    GroupReaper &operator=(const GroupReaper &) = delete;

    // Forks the reaper process; call while the process has a single thread. False
    // when it cannot (the station then goes on without one).
    bool start();
    // A slot's group, as soon as it exists / once it is gone for good.
    void add(pid_t group);
    void remove(pid_t group);

private:
    void tell(char what, pid_t group);
    int pipe_ = -1;
    pid_t pid_ = -1;
};

} // namespace quillbench::station
