#include "processing/hadm_analysis.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/console.hpp"
#include "core/events.hpp"
#include "core/outputs.hpp"
#include "formats/conversions.hpp"
#include "formats/json_writer.hpp"
#include "processing/capture/hadm_capture.hpp"
#include "processing/hadm_table.hpp"
#include "processing/table_csv.hpp"

namespace webproxy {

namespace {

bool qualifying_status(const Value* status) {
    if (!status) return false;
    for (const char* text : hadm_qualifying_statuses)
        if (compared_as_text(*status, text)) return true;
    return false;
}

bool same_value(const Value* a, const Value* b) { return a && b && numeric_equal(*a, *b); }

// Frequencies already taken, compared by value. Integers and reals of the
// usual kinds compare without the general comparison.
class TakenFrequencies {
public:
    bool contains(const Value& freq) const {
        for (const Value* taken : taken_) {
            if (taken->kind() == freq.kind()) {
                if (freq.kind() == Value::Kind::Int && taken->as_int64() != freq.as_int64()) continue;
                if (freq.kind() == Value::Kind::Real && taken->as_real() != freq.as_real()) continue;
            }
            if (numeric_equal(*taken, freq)) return true;
        }
        return false;
    }
    void add(const Value& freq) { taken_.push_back(&freq); }

private:
    std::vector<const Value*> taken_;
};

// The rows of the subset, in table order.
std::vector<std::size_t> subset_rows(const Table& table) {
    const std::size_t sample_index = table.column_index("i_sample_index");
    const std::size_t i_status = table.column_index("i_status");
    const std::size_t r_status = table.column_index("r_status");
    const std::size_t i_freq = table.column_index("i_freq");
    const std::size_t r_freq = table.column_index("r_freq");
    const Value zero(0);
    TakenFrequencies taken;
    std::vector<std::size_t> rows;
    rows.reserve(hadm_subset_size);

    for (std::size_t row = 0; row < table.row_count() && rows.size() < hadm_subset_size; ++row) {
        if (same_value(table.cell(row, sample_index), &zero)) continue;
        const Value* freq = table.cell(row, i_freq);
        if (!qualifying_status(table.cell(row, i_status)) || !qualifying_status(table.cell(row, r_status)) ||
            !same_value(freq, table.cell(row, r_freq)))
            continue;
        if (taken.contains(*freq)) continue;
        rows.push_back(row);
        taken.add(*freq);
    }
    return rows;
}

// Puts the rows in the order of the numbers in column, rows of equal numbers
// in the order given: the order in which Table::sort_by leaves them. Rows
// with a cell that is not a number stay as given, for sort_by to refuse.
void order_by_numbers(const Table& table, std::size_t column, std::vector<std::size_t>& rows) {
    std::vector<std::pair<double, std::size_t>> keyed;
    keyed.reserve(rows.size());
    for (const std::size_t row : rows) {
        const Value* key = table.cell(row, column);
        if (!key || !key->is_number()) return;
        keyed.emplace_back(key->as_double(), row);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 0; k < rows.size(); ++k) rows[k] = keyed[k].second;
}

Table subset_of(const Table& table, std::span<const std::size_t> rows) {
    Table subset({}, table.columns());
    subset.reserve_rows(rows.size());
    subset.append_rows_from(table, rows);
    return subset;
}

// The hadm packet's text, or nullopt when 75 tones cannot be gathered. Adds
// the subset file to captures when saving.
std::optional<std::string> analyse(const Table& table, const HadmSettings& settings, const Value& identifier,
                                   const Value& connHandle, const Outputs& outputs,
                                   std::vector<CaptureFile>& captures) {
    std::vector<std::size_t> rows = subset_rows(table);
    if (rows.size() != hadm_subset_size) {
        report_hadm_shortfall(outputs, identifier);
        return std::nullopt;
    }
    // Copied in order of frequency, so that the sort finds the rows in place
    // and only checks the column.
    order_by_numbers(table, table.column_index("i_freq"), rows);
    Table subset = subset_of(table, rows);
    subset.sort_by("i_freq");
    add_rtt_distances(subset);
    const double rtt_mean_raw = subset.mean("i_rtt_dist");
    if (settings.save_raw)
        captures.push_back(hadm_table_capture(subset, Value(static_cast<std::int64_t>(hadm_subset_size))));

    const Table vennic = make_vennic_table(subset, settings.tone_antenna_config_id);
    const double rssi = subset.mean("i_pk_rssi");
    if (outputs.events) outputs.events->hadm_outcome({identifier, true, rtt_mean_raw, rssi, &subset, &vennic});

    Object packet;
    packet.reserve(7);
    packet.set("feature", Value(name_of(Feature::hadm)));
    packet.set("identifier", identifier);
    packet.set("connHandle", connHandle);
    packet.set("rssi", Value(rssi));
    packet.set("algo", settings.algo);
    packet.set("acc_data", Value(table_csv_text(vennic, RowLabels::with)));
    packet.set("rtt_mean_raw", Value(rtt_mean_raw));
    return to_packet_text(Value(std::move(packet)));
}

}  // namespace

void report_hadm_shortfall(const Outputs& outputs, const Value& identifier) {
    console_lines(outputs)("Couldn't get subset of 75 samples for Vennic analyze");
    if (outputs.events) outputs.events->hadm_outcome({identifier});
}

Table select_hadm_subset(const Table& table) { return subset_of(table, subset_rows(table)); }

double rtt_distance(double ticks) {
    const double time = ticks * hadm_rtt_timebase_resolution;
    const double half = time / 2;
    return static_cast<double>(hadm_speed_of_light) * half;
}

void add_rtt_distances(Table& subset) {
    subset.add_column("i_rtt_dist", "i_pk_rtt_ticks",
                      [](const Value& ticks) { return Value(rtt_distance(Table::arithmetic_value(ticks))); });
}

Table make_vennic_table(const Table& subset, const Value& tone_ant_config_id) {
    // Per path the columns come as i_i_p, i_q_p, r_i_p, r_q_p: each takes the
    // mean DC offset of the same position here.
    const std::array<double, 4> dc_means = {subset.mean("i_dc_i"), subset.mean("i_dc_q"), subset.mean("r_dc_i"),
                                            subset.mean("r_dc_q")};
    const std::vector<std::string> headers = get_vennic_headers(tone_ant_config_id);
    Table vennic = subset.select_columns(headers);
    for (std::size_t c = 0; c < headers.size(); ++c) vennic.subtract(headers[c], dc_means[c % 4]);
    return vennic;
}

bool analyse_hadm_table(const Table& table, const HadmSettings& settings, const Value& identifier,
                        const Value& connHandle, const Value& samplesLength, const Outputs& outputs,
                        Captures& captures) {
    // One writer saves the whole table, then the subset, also when the
    // analysis fails part-way; a failed capture costs the capture alone. The
    // names are made before the packet is queued.
    std::vector<CaptureFile> files;
    if (settings.save_raw) files.push_back(hadm_table_capture(table, samplesLength));
    std::optional<std::string> packet;
    try {
        packet = analyse(table, settings, identifier, connHandle, outputs, files);
    } catch (...) {
        captures.save(identifier, std::move(files));
        throw;
    }
    captures.save(identifier, std::move(files));
    if (!packet) return false;
    send_packet(outputs, Feature::hadm, identifier, std::move(*packet));
    return true;
}

}  // namespace webproxy
