// launcher: runs one batch of test cases from the test-case table.
//
//   launcher PASS SCRIPT_SHMID COUNT TABLE_SHMID
//
// Every record with a program is started as a child with the vector
// {program, PASS, SCRIPT_SHMID, test_id}. Foreground children are waited for
// before the next record; background children are waited for after the last
// record, newest first. The run ends with the line "done".

#include "console.h"
#include "record_check.h"
#include "result_channel.h"
#include "test_case.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Room for any 32-bit value in decimal: "-2147483648" and the terminator.
constexpr size_t decimal_size = 12;

struct no_wait_task {
    pid_t pid;
    const test_case *task;
    no_wait_task *next;
    no_wait_task *prev;
};

} // namespace

FILE *cmd_pipe;
// Circular list of the background children with a static sentinel head;
// new nodes go in right after the head, so a walk from the front meets the
// most recently started child first.
no_wait_task no_wait_task_list = {0, nullptr, &no_wait_task_list, &no_wait_task_list};

void wait_completion(pid_t pid)
{
    int status;
    if (waitpid(pid, &status, 0) < 0) {
        log_error("launcher: waitpid(%d) failed(%s)\n", pid, strerror(errno));
        return;
    }
    int exit_code = (status >> 8) & 0xff;
    if ((status & 0x7f) != 0 || exit_code != 0)
        log_error("launcher: error in process %d(%d)\n", pid, exit_code);
}

namespace {

void no_wait_list_push_front(pid_t pid, const test_case *task)
{
    auto *node = static_cast<no_wait_task *>(malloc(sizeof(no_wait_task)));
    if (node == nullptr)
        return; // neither listed nor waited for
    node->pid = pid;
    node->task = task;
    node->next = no_wait_task_list.next;
    node->prev = &no_wait_task_list;
    no_wait_task_list.next->prev = node;
    no_wait_task_list.next = node;
}

char *decimal_text(int value)
{
    char *text = static_cast<char *>(malloc(decimal_size));
    if (text != nullptr)
        snprintf(text, decimal_size, "%d", value);
    return text;
}

void free_vector(char **vector)
{
    if (vector == nullptr)
        return;
    for (int i = 1; i < 4; i++)
        free(vector[i]);
    free(vector);
}

// {program, pass, script, test_id, null}; program is the record's own field.
char **build_vector(const test_case *task, int pass, int script_id)
{
    auto **vector = static_cast<char **>(calloc(5, sizeof(char *)));
    if (vector == nullptr)
        return nullptr;
    vector[0] = const_cast<char *>(task->program);
    vector[1] = decimal_text(pass);
    vector[2] = decimal_text(script_id);
    vector[3] = decimal_text(task->test_id);
    if (vector[1] == nullptr || vector[2] == nullptr || vector[3] == nullptr) {
        free_vector(vector);
        return nullptr;
    }
    return vector;
}

// Number of whole records the segment holds, or -1 when its size is unknown.
long records_in_segment(int shmid)
{
    shmid_ds info;
    if (shmctl(shmid, IPC_STAT, &info) < 0)
        return -1;
    return static_cast<long>(info.shm_segsz / sizeof(test_case));
}

void start(const test_case *task, int pass, int script_id)
{
    char **vector = build_vector(task, pass, script_id);
    if (vector == nullptr) {
        result_fail(cmd_pipe, task->test_id);
        log_error("launcher: can't build the arguments of %s(%s)\n", task->program, strerror(ENOMEM));
        return;
    }

    // Console output that is still buffered (standard output to a file or a
    // pipe) would otherwise be written once by the parent and once more by
    // the child.
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        log_error("launcher: fork %s process failed(%s)\n", task->program, strerror(errno));
        free_vector(vector);
        return;
    }
    if (pid == 0) {
        log_msg("launcher: starting %s\n", task->program);
        fflush(stdout); // exec discards the stdio buffers
        execvp(task->program, vector);
        int err = errno;
        result_fail(cmd_pipe, task->test_id);
        log_error("launcher: can't run %s(%s)\n", task->program, strerror(err));
        _exit(-1);
    }

    // The child has its own copy of the vector; the parent is done with it.
    free_vector(vector);
    usleep(1000);
    if (task->no_wait_b != 0 || task->no_wait_a != 0) {
        no_wait_list_push_front(pid, task);
    } else {
        log_msg("launcher: wait %s completion\n", task->program);
        wait_completion(pid);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc <= 4) {
        log_error("launcher: invalid parameters count #%d\n", argc);
        return -1;
    }
    log_msg("launcher: runing...\n");
    cmd_pipe = open_result_channel();
    no_wait_task_list.next = no_wait_task_list.prev = &no_wait_task_list;

    int pass = atoi(argv[1]);
    int script_id = atoi(argv[2]);
    int count = atoi(argv[3]);
    int table_id = atoi(argv[4]);

    void *table = shmat(table_id, nullptr, 0);
    if (table == reinterpret_cast<void *>(-1)) {
        log_error("launcher: attach the share memory segment for test case basic information failed(%s)\n",
                  strerror(errno));
        return -1;
    }
    if (count == 0) {
        log_error("launcher: no test cases will be launched\n");
        return -1;
    }
    log_debug("launcher: total test cases #%d\n", count);

    // The table lives in memory the front end wrote: never read a record
    // that lies outside the segment.
    long available = records_in_segment(table_id);
    if (available < 0) {
        log_error("launcher: can't get the size of the share memory segment(%s)\n", strerror(errno));
        available = 0;
    }
    const auto *records = static_cast<const test_case *>(table);
    for (int i = 0; i < count; i++) {
        record_check check = check_record(records, available, i);
        if (check == record_outside) {
            log_error("launcher: test cases #%d to #%d lie outside the share memory segment\n", i, count - 1);
            break;
        }
        const test_case *task = &records[i];
        if (check == record_no_program) {
            result_fail(cmd_pipe, task->test_id);
            continue;
        }
        if (check == record_unterminated) {
            result_fail(cmd_pipe, task->test_id);
            log_error("launcher: program of test case %d is not terminated within %d bytes\n", task->test_id,
                      TEST_CASE_PROGRAM_SIZE);
            continue;
        }
        start(task, pass, script_id);
    }

    for (no_wait_task *node = no_wait_task_list.next; node != &no_wait_task_list;) {
        log_msg("launcher: wait %s completion\n", node->task->program);
        wait_completion(node->pid);
        no_wait_task *next = node->next;
        no_wait_task_list.next = next;
        next->prev = &no_wait_task_list;
        free(node);
        node = next;
    }

    result_done(cmd_pipe);
    fclose(cmd_pipe);
    shmdt(table);
    return 0;
}
