/*
 * Renders one finished session report twice: as a console line for people and as JSON for
 * programs. Both forms take messages, bytes and seconds from the phases by way of totals(), and
 * the figures per kind of traffic from the report's counts. A new count therefore has to be added
 * to both functions.
 */
#include "tools/common/simulator_summary.hpp"

#include <sstream>

#include "tools/common/json_text.hpp"

namespace webproxy::tools {

namespace {

struct Totals {
    std::uint64_t messages = 0, bytes = 0;
    double seconds = 0;
};

// Adds up the phases' own lengths, so a pause between two phases is left out: 10.0 to 12.0 and
// 12.5 to 14.0 give 3.5 s, not 4.0. The phases must have been closed, since a running one has
// end_s 0 and would subtract its start time.
Totals totals(const std::vector<Phase>& phases) {
    Totals t;
    for (const auto& p : phases) {
        t.messages += p.messages;
        t.bytes += p.bytes;
        t.seconds += p.end_s - p.start_s;
    }
    return t;
}

}  // namespace

std::string summary_line(const SessionReport& report) {
    const Totals total = totals(report.phases);
    const TrafficCounts& c = report.counts;
    std::ostringstream line;
    line << "backend_simulator sent " << total.messages << " messages (" << total.bytes << " bytes) in "
         << total.seconds << " s, " << report.ended << ": acks " << c.acks << ", aoa " << c.aoa_measurements
         << " measurements (" << c.aoa_chunks << " chunks), cl_aoa " << c.cl_aoa_measurements << " measurements ("
         << c.cl_aoa_chunks << " chunks), hadm " << c.hadm_procedures << " procedures (" << c.hadm_messages
         << " messages), truths " << c.truths << ", statuses " << c.statuses << ", malformed " << c.malformed;
    // The breakdown appears only when there is something to break down, and kinds with a count of
    // 0 are skipped. The flag first keeps the comma away from the first kind printed, which need
    // not be kind 0.
    if (c.malformed) {
        line << " (";
        bool first = true;
        for (int k = 0; k < kMalformedKinds; ++k) {
            if (!report.malformed_by_kind[k]) continue;
            line << (first ? "" : ", ") << malformed_name(static_cast<Malformed>(k)) << " " << report.malformed_by_kind[k];
            first = false;
        }
        line << ")";
    }
    line << ", plain twins " << c.plain_twins << ", replayed " << c.replayed;
    return line.str();
}

std::string summary_json(const SessionReport& report) {
    const Totals total = totals(report.phases);
    const TrafficCounts& c = report.counts;
    JsonText t;
    t.begin_object();
    t.count("acks", c.acks);
    t.count("aoa_measurements", c.aoa_measurements);
    t.count("aoa_chunks", c.aoa_chunks);
    t.count("cl_aoa_measurements", c.cl_aoa_measurements);
    t.count("cl_aoa_chunks", c.cl_aoa_chunks);
    t.count("hadm_procedures", c.hadm_procedures);
    t.count("hadm_messages", c.hadm_messages);
    t.count("truths", c.truths);
    t.count("statuses", c.statuses);
    t.count("malformed", c.malformed);
    t.key("malformed_by_kind").begin_object();
    // Unlike the console line, the JSON also lists kinds with a count of 0, so a reader finds the
    // same keys in each summary. The vector is indexed by kind and must hold kMalformedKinds
    // entries.
    for (int k = 0; k < kMalformedKinds; ++k)
        t.count(malformed_name(static_cast<Malformed>(k)), report.malformed_by_kind[k]);
    t.end_object();
    t.count("plain_twins", c.plain_twins);
    t.count("replayed", c.replayed);
    t.count("non_raw", c.non_raw());
    t.count("messages", total.messages);
    t.count("bytes", total.bytes);
    t.member("ended", report.ended);
    t.key("phases").begin_array();
    for (const auto& p : report.phases) {
        t.begin_object().member("name", p.name);
        t.count("messages", p.messages);
        t.count("bytes", p.bytes);
        t.member("start_s", p.start_s).member("end_s", p.end_s).end_object();
    }
    t.end_array().end_object();
    return t.take();
}

}  // namespace webproxy::tools
