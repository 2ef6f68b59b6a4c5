// The MES of a run or demo: its messages are made here, from the run's
// JSON report, and wait in the outbox until quillbench-mes has sent them.
#include "cli.h"
#include "spool/spool.h"

namespace quillbench::cli {

namespace {

// Named in the message given when quillbench-mes cannot be run; it is the same text main passes to
// exec_sibling for mes.
const char *const mes_lacking = "Debian's libqpid-proton-cpp12-dev (the MES link)";

} // namespace

// The handle is derived from --station only when --mes-handle is absent.
MesLink::MesLink(const ParsedArgs &args)
{
    link_.broker = args.value("--mes");
    link_.address = args.value("--mes-address");
    link_.handle = args.has("--mes-handle") ? args.value("--mes-handle") : mes::default_handle(args.value("--station"));
    link_.credentials_file = args.value("--mes-credentials");
    link_.gzip = args.has("--mes-gzip");
    state_ = spool::state_dir(args.value("--state"));
}

// Both steps throw MesError on failure. The Outbox is built only to test the outbox folder and is
// dropped at once.
bool MesLink::check()
{
    try {
        mes::prepare_link(link_);
        mes::Outbox outbox(mes::outbox_dir(state_));
    } catch (const mes::MesError &error) {
        fprintf(stderr, "quillbench: %s; nothing was run\n", error.what());
        return false;
    }
    return true;
}

// Nothing here changes the run's status. When the outbox refuses the messages, no flush is
// attempted.
void MesLink::publish(const std::string &report, FILE *screen) const
{
    try {
        mes::Outbox(mes::outbox_dir(state_)).put(mes::run_messages(report, link_.handle, 1, ""));
    } catch (const mes::MesError &error) {
        fprintf(stderr, "quillbench: the run's messages are not for the MES: %s\n", error.what());
        return;
    }
    std::vector<std::string> args = {"mes", "flush", "--mes", link_.broker, "--mes-address", link_.address,
                                     "--state", state_};
    if (!link_.credentials_file.empty())
        args.insert(args.end(), {"--mes-credentials", link_.credentials_file});
    if (link_.gzip)
        args.push_back("--mes-gzip");
    // Keeps this process's buffered lines ahead of the child's on the shared descriptor.
    fflush(screen);
    run_sibling("quillbench-mes", args, fileno(screen), mes_lacking);
}

} // namespace quillbench::cli
