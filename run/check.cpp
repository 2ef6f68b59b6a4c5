/*
 * Prints each test of a plan as it would run, then checks the setup the run depends on before any
 * program starts. The listing goes to standard output. Problems go to standard error through a
 * counting lambda, so one call reports all of them instead of stopping at the first. The checks
 * cover the bin directory and its launcher, each prompt image, where each program resolves, and
 * whether sensor testers carry enough args. The result is exit_setup when any problem was counted,
 * else exit_passed.
 */
#include "check.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "programs.h"
#include "readings.h"
#include "lib/lib.h"

namespace quillbench {

namespace {

// Extra arguments a sensor tester needs after the launcher's three: the
// sensor name and, for the IIO testers, the device node name.
size_t sensor_args_needed(const std::string &program)
{
    // The count depends only on the program's kind. Any kind not listed needs nothing beyond the
    // launcher's own arguments.
    switch (program_kind(program)) {
    case ProgramKind::imu:
    case ProgramKind::mag:
        return 2;
    case ProgramKind::triple:
    case ProgramKind::single:
        return 1;
    default:
        return 0;
    }
}

} // namespace

int check(const Plan &plan, const std::string &bin_dir)
{
    printf("%s: %zu test%s, %zu main key%s\n", plan.source.c_str(), plan.tests.size(), plan.tests.size() == 1 ? "" : "s",
           plan.settings.size(), plan.settings.size() == 1 ? "" : "s");
    for (size_t i = 0; i < plan.tests.size(); i++) {
        const TestSpec &t = plan.tests[i];
        printf("  %5d %-20s %s%s%s as %s\n", t.id, t.name.c_str(), t.prompt_only() ? "(a prompt alone)" : t.program.c_str(),
               t.background ? " (background)" : "", t.tool ? " (tool)" : "", case_link_name(t, i).c_str());
        if (t.asks())
            printf("        asks (%s, %g s): %s\n", prompt_kind_name(t.prompt.kind), t.prompt.timeout,
                   visible_text(t.prompt.text).c_str());
    }
    int problems = 0;
    // A line of 0 or below ties the problem to no plan line, so the message leaves the line number
    // out.
    auto problem = [&](int line, const std::string &text) {
        if (line > 0)
            fprintf(stderr, "%s:%d: error: %s\n", plan.source.c_str(), line, text.c_str());
        else
            fprintf(stderr, "%s: error: %s\n", plan.source.c_str(), text.c_str());
        problems++;
    };
    struct stat st;
    // The launcher is looked for only when the directory exists, so a missing directory yields one
    // problem rather than two.
    if (stat(bin_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        problem(0, "the bin directory " + bin_dir + " does not exist");
    else if (access((bin_dir + "/launcher").c_str(), X_OK) != 0)
        problem(0, "there is no launcher in " + bin_dir);
    for (const TestSpec &t : plan.tests) {
        if (!t.prompt.image.empty()) {
            std::string image = plan.image_path(t);
            if (stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                problem(t.line, "test " + t.name + ": its prompt's image " + image + " is not a file");
        }
        // A prompt-only test runs no program, so after its image check there is nothing more to
        // check.
        if (t.prompt_only())
            continue;
        std::string found = resolve_program(t.program, bin_dir);
        // A result without a slash means resolve_program found no path. The wording then depends
        // on whether the plan named a path or a bare name to search for.
        if (found.find('/') == std::string::npos || access(found.c_str(), X_OK) != 0)
            problem(t.line, "test " + t.name + ": program " + t.program + " is not " +
                                (t.program.find('/') != std::string::npos ? "an executable file" : "in " + bin_dir + " or on PATH"));
        // Tool tests are exempt from the count. For example, an imu tester with one arg needs 2
        // and is reported as lacking the sensor and device node names.
        size_t needed = t.tool ? 0 : sensor_args_needed(t.program);
        if (t.args.size() < needed)
            problem(t.line, "test " + t.name + ": " + t.program + " needs " +
                                (needed == 2 ? "the sensor name and the device node name" : "the sensor name") +
                                " in args");
    }
    if (problems > 0) {
        fprintf(stderr, "%s: %d problem%s\n", plan.source.c_str(), problems, problems == 1 ? "" : "s");
        return exit_setup;
    }
    return exit_passed;
}

} // namespace quillbench
