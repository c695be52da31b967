#include "processing/hadm_analysis.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/console.hpp"
#include "core/events.hpp"
#include "core/outputs.hpp"
#include "formats/conversions.hpp"
#include "formats/csv.hpp"
#include "formats/json_writer.hpp"
#include "formats/number_text.hpp"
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
// with a cell that is not a number stay as given, for sort_by to refuse, and
// the answer is false.
bool order_by_numbers(const Table& table, std::size_t column, std::vector<std::size_t>& rows) {
    std::vector<std::pair<double, std::size_t>> keyed;
    keyed.reserve(rows.size());
    for (const std::size_t row : rows) {
        const Value* key = table.cell(row, column);
        if (!key || !key->is_number()) return false;
        keyed.emplace_back(key->as_double(), row);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 0; k < rows.size(); ++k) rows[k] = keyed[k].second;
    return true;
}

Table subset_of(const Table& table, std::span<const std::size_t> rows) {
    Table subset({}, table.columns());
    subset.reserve_rows(rows.size());
    subset.append_rows_from(table, rows);
    return subset;
}

// The subset as the analysis and its capture file have it: sorted by
// frequency, with the distances added.
Table sorted_subset_with_distances(const Table& table, std::span<const std::size_t> rows) {
    Table subset = subset_of(table, rows);
    subset.sort_by("i_freq");
    add_rtt_distances(subset);
    return subset;
}

constexpr double no_number = std::numeric_limits<double>::quiet_NaN();

// The analysed tones as numbers, NaN where a cell is missing, with their
// row labels and the Vennic table's column names.
struct AnalysedTones {
    std::vector<Table::Label> labels;
    std::vector<std::string> vennic_headers;
    std::vector<double> freq, rtt_dist, iq;  // iq: vennic_headers.size() per tone
    double rtt_mean_raw = no_number;
    double rssi = no_number;

    HadmTones view() const { return {vennic_headers.size() / 4, freq, rtt_dist, iq}; }
};

double number_or_nan(const Value* cell) { return cell && cell->is_number() ? cell->as_double() : no_number; }

// The tones as the general road's tables hold them.
AnalysedTones tones_of_tables(const Table& subset, const Table& vennic) {
    AnalysedTones tones;
    tones.vennic_headers = vennic.columns();
    const auto freq = subset.find_column("i_freq");
    const auto rtt_dist = subset.find_column("i_rtt_dist");
    const std::size_t rows = std::min(subset.row_count(), vennic.row_count());
    for (std::size_t row = 0; row < rows; ++row) {
        tones.freq.push_back(freq ? number_or_nan(subset.cell(row, *freq)) : no_number);
        tones.rtt_dist.push_back(rtt_dist ? number_or_nan(subset.cell(row, *rtt_dist)) : no_number);
        for (std::size_t c = 0; c < vennic.column_count(); ++c) tones.iq.push_back(number_or_nan(vennic.cell(row, c)));
    }
    return tones;
}

// The mean of the numbers that are not NaN, summed in order, as Table::mean
// takes it of the cells that are not missing.
double mean_of_numbers(std::span<const double> numbers, std::size_t stride = 1, std::size_t first = 0) {
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t k = first; k < numbers.size(); k += stride) {
        if (std::isnan(numbers[k])) continue;
        sum += numbers[k];
        ++count;
    }
    return count == 0 ? no_number : sum / static_cast<double>(count);
}

// The typed road: the subset's tones (the rows, in order of frequency) read
// once from the table's cells as numbers, the distances, means and Vennic
// I/Q computed on them as the table operations compute them. Nothing when a
// cell that the analysis reads holds something other than a number, or a
// column is not there: the table operations then give the error.
std::optional<AnalysedTones> typed_tones(const Table& table, std::span<const std::size_t> rows,
                                         const Value& tone_ant_config_id) {
    AnalysedTones tones;
    try {
        tones.vennic_headers = get_vennic_headers(tone_ant_config_id);
    } catch (const JsonError&) {
        return std::nullopt;
    }
    const auto column = [&table](std::string_view name) { return table.find_column(name); };
    const auto freq = column("i_freq"), ticks = column("i_pk_rtt_ticks"), rssi = column("i_pk_rssi");
    const std::array dc = {column("i_dc_i"), column("i_dc_q"), column("r_dc_i"), column("r_dc_q")};
    if (!freq || !ticks || !rssi || !dc[0] || !dc[1] || !dc[2] || !dc[3]) return std::nullopt;
    std::vector<std::size_t> paths;
    for (const auto& name : tones.vennic_headers) {
        const auto c = column(name);
        if (!c) return std::nullopt;
        paths.push_back(*c);
    }

    bool numbers = true;
    const auto read = [&](std::size_t row, std::size_t c) {
        const Value* cell = table.cell(row, c);
        if (!cell) return no_number;
        if (!cell->is_number()) numbers = false;
        return number_or_nan(cell);
    };
    const std::size_t width = paths.size();
    std::vector<double> rssis, dcs;
    tones.labels.reserve(rows.size());
    tones.freq.reserve(rows.size());
    tones.rtt_dist.reserve(rows.size());
    tones.iq.reserve(rows.size() * width);
    rssis.reserve(rows.size());
    dcs.reserve(4 * rows.size());
    for (const std::size_t row : rows) {
        tones.labels.push_back(table.label_at(row));
        tones.freq.push_back(read(row, *freq));
        const double tick = read(row, *ticks);
        tones.rtt_dist.push_back(std::isnan(tick) ? no_number : rtt_distance(tick));
        rssis.push_back(read(row, *rssi));
        for (const auto& c : dc) dcs.push_back(read(row, *c));
        for (const std::size_t c : paths) tones.iq.push_back(read(row, c));
    }
    if (!numbers) return std::nullopt;

    tones.rtt_mean_raw = mean_of_numbers(tones.rtt_dist);
    tones.rssi = mean_of_numbers(rssis);
    std::array<double, 4> dc_means{};
    for (std::size_t j = 0; j < 4; ++j) dc_means[j] = mean_of_numbers(dcs, 4, j);
    for (std::size_t k = 0; k < tones.iq.size(); ++k) tones.iq[k] -= dc_means[(k % width) % 4];
    return tones;
}

// The Vennic table's CSV text with row labels, as table_csv_text gives it,
// each line ended by line_end (inside a packet text the escaped line feed).
void append_vennic_csv(std::string& out, const AnalysedTones& tones, std::string_view line_end) {
    for (const auto& name : tones.vennic_headers) {
        out += ',';
        append_csv_field(out, name);
    }
    out += line_end;
    // One line at a time laid out in a buffer of room enough.
    const std::size_t width = tones.vennic_headers.size();
    std::vector<char> line(24 + width * (1 + max_number_text_size) + line_end.size());
    for (std::size_t k = 0; k < tones.labels.size(); ++k) {
        char* at = std::to_chars(line.data(), line.data() + 24, tones.labels[k]).ptr;
        for (std::size_t c = 0; c < width; ++c) {
            *at++ = ',';
            const double v = tones.iq[k * width + c];
            if (!std::isnan(v)) at = write_number_text(at, v);  // NaN: a missing cell
        }
        at = std::copy(line_end.begin(), line_end.end(), at);
        out.append(line.data(), at);
    }
}

// The hadm packet's text laid out member by member, as to_packet_text gives
// it for the packet object: the Vennic text written escaped in place.
std::string typed_packet_text(const AnalysedTones& tones, const HadmSettings& settings, const Value& identifier,
                              const Value& connHandle) {
    std::string out;
    out.reserve(256 + tones.labels.size() * (24 + tones.vennic_headers.size() * (1 + max_number_text_size)));
    const auto member = [&out](std::string_view name, const Value& value) {
        if (out.size() > 1) out += packet_separator;
        append_member_name(out, name);
        append_packet_text(out, value);
    };
    out += '{';
    member("feature", Value(name_of(Feature::hadm)));
    member("identifier", identifier);
    member("connHandle", connHandle);
    member("rssi", Value(tones.rssi));
    member("algo", settings.algo);
    out += packet_separator;
    append_member_name(out, "acc_data");
    out += '"';
    append_vennic_csv(out, tones, "\\n");
    out += '"';
    member("rtt_mean_raw", Value(tones.rtt_mean_raw));
    out += '}';
    return out;
}

// The general road: the analysis by table operations.
std::string general_packet_text(const Table& table, std::span<const std::size_t> rows, const HadmSettings& settings,
                                const Value& identifier, const Value& connHandle, const Outputs& outputs,
                                std::vector<CaptureFile>& captures) {
    Table subset = sorted_subset_with_distances(table, rows);
    const double rtt_mean_raw = subset.mean("i_rtt_dist");
    if (settings.save_raw)
        captures.push_back(hadm_table_capture(subset, Value(static_cast<std::int64_t>(hadm_subset_size))));

    const Table vennic = make_vennic_table(subset, settings.tone_antenna_config_id);
    const double rssi = subset.mean("i_pk_rssi");
    if (outputs.events) {
        const AnalysedTones tones = tones_of_tables(subset, vennic);
        const HadmTones view = tones.view();
        outputs.events->hadm_outcome({identifier, true, rtt_mean_raw, rssi, &view});
    }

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

// The hadm packet's text, or nullopt when 75 tones cannot be gathered. Adds
// the subset file to captures when saving.
std::optional<std::string> analyse(const Table& table, const HadmSettings& settings, const Value& identifier,
                                   const Value& connHandle, const Outputs& outputs,
                                   std::vector<CaptureFile>& captures, HadmAnalysisRoad road) {
    std::vector<std::size_t> rows = subset_rows(table);
    if (rows.size() != hadm_subset_size) {
        report_hadm_shortfall(outputs, identifier);
        return std::nullopt;
    }
    // In order of frequency, so that the sort finds the subset's rows in
    // place and only checks the column.
    const bool ordered = order_by_numbers(table, table.column_index("i_freq"), rows);
    std::optional<AnalysedTones> tones;
    if (road == HadmAnalysisRoad::typed && ordered) tones = typed_tones(table, rows, settings.tone_antenna_config_id);
    if (!tones) return general_packet_text(table, rows, settings, identifier, connHandle, outputs, captures);

    if (settings.save_raw)
        captures.push_back(hadm_table_capture(sorted_subset_with_distances(table, rows),
                                              Value(static_cast<std::int64_t>(hadm_subset_size))));
    if (outputs.events) {
        const HadmTones view = tones->view();
        outputs.events->hadm_outcome({identifier, true, tones->rtt_mean_raw, tones->rssi, &view});
    }
    return typed_packet_text(*tones, settings, identifier, connHandle);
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
                        Captures& captures, HadmAnalysisRoad road) {
    // One writer saves the whole table, then the subset, also when the
    // analysis fails part-way; a failed capture costs the capture alone. The
    // names are made before the packet is queued.
    std::vector<CaptureFile> files;
    if (settings.save_raw) files.push_back(hadm_table_capture(table, samplesLength));
    std::optional<std::string> packet;
    try {
        packet = analyse(table, settings, identifier, connHandle, outputs, files, road);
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
