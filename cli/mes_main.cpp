// quillbench-mes: `quillbench mes flush`, a program of its own so that only
// what talks to the MES maps the AMQP client. quillbench runs it in its
// place for `mes`, and a run with --mes calls it once its messages wait in
// the outbox.
#include <cstdio>

#include "help.h"
#include "lib/lib.h"
#include "mes/mes.h"
#include "spool/spool.h"

using namespace quillbench;

namespace {

// Another sender (the station, another run) may hold the outbox while it
// sends; a flush waits this long for it before leaving the rest to it.
constexpr auto lock_wait = std::chrono::seconds(30);

const Option options[] = {
    {"--mes", "URL", nullptr},         {"--mes-address", "ADDRESS", nullptr}, {"--mes-credentials", "FILE", nullptr},
    {"--mes-gzip", nullptr, nullptr}, {"--state", "DIR", nullptr},
};

int usage(const std::string &what)
{
    fprintf(stderr, "quillbench: %s\nTry 'quillbench mes --help'.\n", what.c_str());
    return exit_setup;
}

std::string messages_text(size_t n)
{
    return std::to_string(n) + (n == 1 ? " message" : " messages");
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] != "mes") {
        fprintf(stderr, "quillbench-mes: sends what waits for quillbench's MES; use 'quillbench mes flush ...'\n");
        return exit_setup;
    }
    args.erase(args.begin());
    mes::Link link;
    std::string outbox;
    try {
        ParsedArgs parsed = parse_options(args, options);
        if (parsed.help) {
            fputs(mes_help, stdout);
            return exit_passed;
        }
        if (parsed.words.empty() || parsed.words[0] != "flush")
            return usage(parsed.words.empty() ? "mes needs a command: flush" : "unknown mes command " + parsed.words[0]);
        if (parsed.words.size() > 1)
            return usage("unexpected argument " + parsed.words[1]);
        if (!parsed.has("--mes") || !parsed.has("--mes-address"))
            return usage("mes flush needs the broker and the address: --mes URL --mes-address ADDRESS");
        link.broker = parsed.value("--mes");
        link.address = parsed.value("--mes-address");
        link.credentials_file = parsed.value("--mes-credentials");
        link.gzip = parsed.has("--mes-gzip");
        // The messages carry their handle already; this one only names the
        // connection.
        link.handle = mes::default_handle("");
        outbox = mes::outbox_dir(spool::state_dir(parsed.value("--state")));
        mes::prepare_link(link);
        outbox = mes::Outbox(outbox).dir();
    } catch (const UsageError &error) {
        return usage(error.what());
    } catch (const mes::MesError &error) {
        fprintf(stderr, "quillbench: %s\n", error.what());
        return exit_setup;
    }
    mes::Delivery delivery = mes::send_waiting(link, outbox, lock_wait);
    if (delivery.waiting == 0 && delivery.error.empty()) {
        if (delivery.sent > 0)
            printf("quillbench: %s sent to the MES\n", messages_text(delivery.sent).c_str());
        return exit_passed;
    }
    if (delivery.sent > 0)
        printf("quillbench: %s sent to the MES\n", messages_text(delivery.sent).c_str());
    fprintf(stderr, "quillbench: %s\n", delivery.error.c_str());
    if (delivery.waiting > 0)
        fprintf(stderr, "quillbench: %s %s for the MES in %s; 'quillbench mes flush' with the same --mes options sends %s\n",
                messages_text(delivery.waiting).c_str(), delivery.waiting == 1 ? "waits" : "wait", outbox.c_str(),
                delivery.waiting == 1 ? "it" : "them");
    return exit_failed;
}
