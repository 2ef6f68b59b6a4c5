// The outbox: the state folder's spool of messages on their way to the MES.
#include "mes.h"

#include <algorithm>
#include <string_view>

#include "run/run.h"
#include "spool/spool.h"

namespace quillbench::mes {

std::string outbox_dir(const std::string &state_dir)
{
    return state_dir + "/spool/mes";
}

Outbox::Outbox(std::string dir) : dir_(std::move(dir))
{
    try {
        spool::Spool spool(dir_);
        dir_ = spool.dir();
    } catch (const spool::SpoolError &error) {
        throw MesError(std::string("the MES outbox can't be used: ") + error.what());
    }
}

void Outbox::put(const RunMessages &run) const
{
    if (run.envelopes.empty())
        return;
    std::vector<std::string_view> lines;
    for (const auto &message : run.envelopes)
        lines.insert(lines.end(), {message, "\n"});
    const std::string &run_id = run.run_id;
    // The run id goes into a file name: only a plain one.
    bool plain = !run_id.empty() && run_id.size() <= 36 && run_id.find_first_not_of("0123456789abcdef-") == std::string::npos;
    try {
        spool::Spool(dir_).put(spool::entry_name(plain ? run_id : new_run_id()), lines);
    } catch (const spool::SpoolError &error) {
        throw MesError(std::string("the run's messages can't wait in the MES outbox: ") + error.what());
    }
}

size_t Outbox::waiting() const
{
    size_t count = 0;
    try {
        spool::Spool spool(dir_);
        for (const auto &path : spool.entries()) {
            std::string text;
            try {
                text = spool::read_entry(path);
            } catch (const spool::SpoolError &) {
                continue; // sent and taken away while we looked
            }
            count += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
        }
    } catch (const spool::SpoolError &error) {
        throw MesError(std::string("the MES outbox can't be read: ") + error.what());
    }
    return count;
}

} // namespace quillbench::mes
