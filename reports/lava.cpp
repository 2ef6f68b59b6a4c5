#include "lava.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <vector>

#include <nlohmann/json.hpp>
#include "lib/lib.h"

extern char **environ;

namespace quillbench {

namespace {

// LAVA takes letters, digits, '.', '_' and '-' in a test case's name.
std::string case_name(const std::string &text)
{
    std::string name = text;
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            c = '_';
    return name;
}

// A measured value as LAVA records it: six significant digits.
std::string measurement_text(double v)
{
    char text[32];
    snprintf(text, sizeof text, "%.6g", v);
    return text;
}

// The call as a shell would read it back.
std::string shown(const std::vector<std::string> &argv)
{
    std::string line;
    for (const auto &arg : argv) {
        bool plain = !arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                           "0123456789._-/=+:%") == std::string::npos;
        std::string quoted = "'";
        for (char c : arg)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += (line.empty() ? "" : " ") + (plain ? arg : quoted + "'");
    }
    return line;
}

bool call(const std::vector<std::string> &argv, bool dry_run)
{
    if (dry_run) {
        printf("%s\n", shown(argv).c_str());
        return true;
    }
    std::vector<char *> args;
    for (const auto &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int err = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (err != 0) {
        fprintf(stderr, "quillbench: can't run %s(%s)\n", args[0], strerror(err));
        return false;
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    fprintf(stderr, "quillbench: %s failed\n", shown(argv).c_str());
    return false;
}

} // namespace

int lava_report(const std::string &report_path, bool dry_run)
{
    std::ifstream file(report_path);
    if (!file) {
        fprintf(stderr, "quillbench: can't read %s(%s)\n", report_path.c_str(), strerror(errno));
        return 2;
    }
    nlohmann::json report;
    try {
        report = nlohmann::json::parse(file);
        if (!report.at("tests").is_array())
            throw std::runtime_error("\"tests\" is not a list");
    } catch (const std::exception &e) {
        fprintf(stderr, "quillbench: %s is not a quillbench JSON report (%s)\n", report_path.c_str(), e.what());
        return 2;
    }

    // Every call is worked out before the first is made, so that a report
    // with a field of the wrong type makes none.
    std::vector<std::vector<std::string>> calls;
    try {
        for (const auto &test : report["tests"]) {
            // "ID-NAME" keeps two tests of one name apart.
            std::string name = case_name(std::to_string(test.value("id", 0)) + "-" + test.value("name", std::string()));
            calls.push_back({"lava-test-case", name, "--result", test.value("passed", false) ? "pass" : "fail"});
            // Each measurement its own case, named after the test, with its
            // value and units; it fails only when it broke a limit.
            for (const auto &m : test.value("measurements", nlohmann::json::array())) {
                if (!m.contains("value"))
                    continue;
                std::vector<std::string> argv = {"lava-test-case", name + "." + case_name(m.value("name", std::string())),
                                                 "--result", m.value("passed", true) ? "pass" : "fail",
                                                 "--measurement", measurement_text(m["value"].get<double>())};
                if (m.contains("unit")) {
                    argv.push_back("--units");
                    argv.push_back(m["unit"].get<std::string>());
                }
                calls.push_back(argv);
            }
        }
        bool run_passed = report.value("ended", std::string()) == "complete" && report.value("failed", 1) == 0;
        calls.push_back({"lava-test-case", "quillbench-run", "--result", run_passed ? "pass" : "fail"});
    } catch (const std::exception &e) {
        fprintf(stderr, "quillbench: %s is not a quillbench JSON report (%s)\n", report_path.c_str(), e.what());
        return 2;
    }
    bool ok = true;
    for (const auto &argv : calls)
        ok &= call(argv, dry_run);
    return ok ? 0 : 1;
}

} // namespace quillbench
