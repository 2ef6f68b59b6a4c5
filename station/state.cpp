/*
 * Turns the station's facts and each slot's view into one compact JSON text, with a slots array in
 * the order of `views`, each slot carrying its open prompts.
 */
#include "state.h"

#include <nlohmann/json.hpp>

#include "mes_worker.h"
#include "store_worker.h"

namespace quillbench::station {

std::string state_json(const StationFacts &station, const std::vector<SlotView> &views)
{
    nlohmann::json slots = nlohmann::json::array();
    for (const SlotView &v : views) {
        // Prompts keep the view's order, oldest first; a slot with none gets an empty array, not
        // null.
        nlohmann::json prompts = nlohmann::json::array();
        for (const OpenPrompt &p : v.prompts)
            prompts.push_back({{"id", p.id},
                               {"test", p.test},
                               {"text", p.text},
                               {"kind", p.kind},
                               {"units", p.units},
                               {"choices", p.choices},
                               {"timeout", p.timeout},
                               {"left", p.left}});
        slots.push_back({{"name", v.name},
                         {"serial", v.serial},
                         {"next_serial", v.next_serial},
                         {"state", state_name(v.state)},
                         {"busy", v.busy},
                         {"done", v.done},
                         {"total", v.total},
                         {"elapsed", v.elapsed},
                         {"current", v.current},
                         {"failed_test", v.failed_test},
                         {"reason", v.reason},
                         {"failures", v.failures},
                         {"runs", v.runs},
                         {"answers", v.answers},
                         {"prompts", prompts}});
    }
    nlohmann::json state = {{"station", station.name},
                            {"plan", station.plan},
                            {"token", station.token},
                            {"yield", station.yield ? nlohmann::json(*station.yield) : nlohmann::json()},
                            {"yield_text", station.yield_text},
                            {"waiting", station.waiting},
                            {"waiting_text", waiting_text(station.waiting)},
                            {"mes_waiting", station.mes_waiting},
                            {"mes_waiting_text", mes_waiting_text(station.mes_waiting)},
                            {"alarms", station.alarms},
                            {"slots", slots}};
    // Compact output (indent -1) with non-ASCII kept as UTF-8; the replace handler puts U+FFFD for
    // invalid UTF-8 in any string, such as a board's test names, instead of throwing.
    return state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace quillbench::station
