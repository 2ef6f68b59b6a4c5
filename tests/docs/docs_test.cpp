// The documentation cannot drift from the program: the README's quick start
// runs as written, and the manual in docs/ is what `quillbench help` prints.
#include "testbed.h"

#include <unistd.h>

using namespace qbtest;

namespace {

const std::string source = QB_SOURCE_DIR;

// The fenced block that starts after `marker` in `text`, without its fences.
std::string block_after(const std::string &text, const std::string &marker)
{
    size_t at = text.find(marker);
    if (at == std::string::npos)
        return "";
    size_t start = text.find("```", at);
    start = text.find('\n', start) + 1;
    size_t end = text.find("\n```", start);
    return end == std::string::npos ? "" : text.substr(start, end - start + 1);
}

TEST(Docs, QuillbenchHelpPrintsTheManualOfDocs)
{
    std::string manual = block_after(read_file(source + "/docs/manual.md"), "# The quillbench manual");
    ASSERT_FALSE(manual.empty()) << "docs/manual.md has no text block";
    RunResult r = run({program("quillbench"), "help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, manual);
}

// In a directory of its own, which sees the repository's examples and this
// build as a checkout would after scripts/demo.sh.
TEST(Docs, ReadmeQuickStartRunsAsWritten)
{
    QB_NEED_SANDBOX();
    std::string commands = block_after(read_file(source + "/README.md"), "<!-- quick start:");
    ASSERT_NE(commands.find("quillbench stats"), std::string::npos) << commands;
    std::string dir = scratch_dir("readme");
    make_dirs(dir + "/build/release");
    ASSERT_EQ(symlink(bin_dir().c_str(), (dir + "/build/release/bin").c_str()), 0);
    ASSERT_EQ(symlink((source + "/examples").c_str(), (dir + "/examples").c_str()), 0);
    RunResult r = run({"/bin/bash", "-euo", "pipefail", "-c", "cd '" + dir + "'\n" + commands}, {},
                      std::chrono::seconds(110));
    ASSERT_TRUE(r.finished) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("first-pass yield"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SN-0001"), std::string::npos) << r.out;
    EXPECT_TRUE(exists(dir + "/demo.html"));
}

} // namespace
