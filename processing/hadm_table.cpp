/*
 * Turns messages that carry a run of tones into rows of one table, keeping each side's values in
 * its own group of columns. Two thin adapters, one over a parsed message and one over a typed
 * record, offer the same member names, so a single template does the writing for both. The
 * configured id decides the number of antenna paths and with it the column layout. Each write
 * checks the size limits first, then fills the cells while updating the state's change counter and
 * byte total, and finally reports whether both sides have filled their peak RSSI columns.
 */
#include "processing/hadm_table.hpp"

#include <cmath>
#include <limits>

#include "formats/conversions.hpp"

namespace webproxy {

namespace {

// A table sized by a count beyond this would take the memory of the host;
// such a count is refused like any other unusable samplesLength.
constexpr std::int64_t max_table_rows = 65536;

// These two must stay above HADM_ANT_PATH_COMBINATION: objects of one source file are initialised
// in order of definition, and that map's initialiser copies both strings through counts().
const std::string initiator_key(HADM_INITIATOR);
const std::string reflector_key(HADM_REFLECTOR);

AntennaCounts counts(std::int64_t initiator, std::int64_t reflector) {
    return {{initiator_key, initiator}, {reflector_key, reflector}};
}

// The configured id as a key of HADM_ANT_PATH_COMBINATION: an integer, or a
// real holding a whole number.
const AntennaCounts& antenna_counts(const Value& id) {
    std::optional<std::int64_t> key;
    // An integer is used directly, and a real such as 3.0 becomes 3 while 2.5 leaves the key
    // empty. The 1e9 bound keeps the cast within range and turns away infinity, which passes the
    // trunc test; NaN fails that test because it never equals itself.
    if (id.kind() == Value::Kind::Int)
        key = id.as_int64();
    else if (id.is_real() && std::trunc(id.as_real()) == id.as_real() && std::abs(id.as_real()) < 1e9)
        key = static_cast<std::int64_t>(id.as_real());
    if (key) {
        auto it = HADM_ANT_PATH_COMBINATION.find(*key);
        if (it != HADM_ANT_PATH_COMBINATION.end()) return it->second;
    }
    // Reached both for a value that gave no key and for a key outside the map, so null, text and
    // the integer 8 all end here. Null gets its own wording, "no ... id loaded".
    throw JsonError("no tone antenna configuration id " + (id.is_null() ? std::string("loaded") : shown_text(id)));
}

std::string path_column(std::string_view prefix, std::int64_t path) {
    return std::string(prefix) + std::to_string(path);
}

const char* const common_columns[] = {"tone_ant_config_id", "num_antenna_paths"};
// SideColumns takes cell positions from the order of these names, so a name added, removed or
// moved here needs the same change there.
const char* const side_columns[] = {"sample_index", "status", "freq", "pk_rssi", "pk_rtt_ticks", "dc_i", "dc_q"};

// Column positions of one side ("i_" or "r_") in the tone table.
struct SideColumns {
    std::size_t status, freq, sample_index, pk_rssi, pk_rtt_ticks, dc_i, dc_q;
    std::vector<std::size_t> path_i, path_q;

    SideColumns(const Table& table, const std::string& side, std::int64_t paths) {
        // A table of this many paths has the columns of get_headers: the
        // positions follow from its layout. Any other is searched by name,
        // which refuses a column that is not there.
        const auto count = static_cast<std::size_t>(paths);
        // The first column of this side: two shared columns come first, then seven named ones and
        // two per path for each side. With 4 paths, "i_" starts at 2 and "r_" at 2 + 7 + 8 = 17.
        const std::size_t first = 2 + (side == "i_" ? 0 : std::size(side_columns) + 2 * count);
        // Both the width and the name at the computed start must agree before the positions are
        // taken from the layout. For 4 paths the expected width is 2 + 2 * (7 + 8) = 32.
        if (table.column_count() == 2 + 2 * (std::size(side_columns) + 2 * count) &&
            table.columns()[first] == side + side_columns[0]) {
            sample_index = first, status = first + 1, freq = first + 2, pk_rssi = first + 3;
            pk_rtt_ticks = first + 4, dc_i = first + 5, dc_q = first + 6;
            for (std::size_t p = 0; p < count; ++p) {
                path_i.push_back(first + std::size(side_columns) + 2 * p);
                path_q.push_back(first + std::size(side_columns) + 2 * p + 1);
            }
            return;
        }
        // This road serves a table made for a different number of paths than the id now in use
        // gives.
        status = table.column_index(side + "status");
        freq = table.column_index(side + "freq");
        sample_index = table.column_index(side + "sample_index");
        pk_rssi = table.column_index(side + "pk_rssi");
        pk_rtt_ticks = table.column_index(side + "pk_rtt_ticks");
        dc_i = table.column_index(side + "dc_i");
        dc_q = table.column_index(side + "dc_q");
        for (std::int64_t p = 0; p < paths; ++p) {
            path_i.push_back(table.column_index(path_column(side + "i_", p)));
            path_q.push_back(table.column_index(path_column(side + "q_", p)));
        }
    }
};

Table make_tone_table(const Value& tone_ant_config_id, const Value& samplesLength) {
    // The headers come first, so an unknown configuration id is reported before samplesLength is
    // looked at.
    std::vector<std::string> headers = get_headers(tone_ant_config_id);
    if (samplesLength.kind() != Value::Kind::Int)
        throw JsonError(std::string("samplesLength must be an integer to size the HADM tone table, got ") +
                        samplesLength.kind_name());
    const std::int64_t rows = samplesLength.as_int64();
    if (rows > max_table_rows)
        throw JsonError("samplesLength " + std::to_string(rows) + " is beyond the largest HADM tone table (" +
                        std::to_string(max_table_rows) + " rows)");
    return Table::with_label_range(rows, std::move(headers));
}

Table::Label row_label(std::int64_t offset, std::size_t position) {
    const auto k = static_cast<std::int64_t>(position);
    // The limit is compared by subtraction because offset + k could itself overflow, which is
    // undefined for signed integers. With the largest offset, k = 0 passes and k = 1 throws.
    if (offset > std::numeric_limits<std::int64_t>::max() - k) throw JsonError("sample index beyond the integer range");
    return offset + k;
}

// Whether the rows that tones at this offset add keep the table within the
// largest size.
bool rows_fit(const Table& table, std::int64_t offset, std::size_t tones) {
    // Only labels not yet in the table count as growth, so a full table of 65,536 rows still
    // accepts tones that rewrite existing rows. Labels within one run are consecutive and
    // distinct, so no new row is counted twice.
    std::size_t rows = table.row_count();
    for (std::size_t k = 0; k < tones; ++k)
        if (!table.find_row(row_label(offset, k)) && ++rows > static_cast<std::size_t>(max_table_rows)) return false;
    return true;
}

// A null pointer stands for a cell without a value, which contributes no bytes.
std::size_t cell_value_bytes(const Value* cell) { return cell ? cell->heap_bytes() : 0; }

// The most that the values of a message's tones can add to the table: every
// value of every tone (what the samples take), and the two shared cells of
// each tone.
std::size_t most_value_bytes_added(std::size_t samples_heap_bytes, std::size_t tones, const Value& numAntennaPaths,
                                   const Value& tone_ant_config_id) {
    // This is an upper bound: the bytes freed by overwriting old values are not deducted, so a
    // message can be refused near the limit although the final total would have fitted.
    return samples_heap_bytes + tones * (numAntennaPaths.heap_bytes() + tone_ant_config_id.heap_bytes());
}

}  // namespace

// The largest product here is 4 paths (ids 3, 6 and 7). TypedRun::Tone::path reads the path number
// as a single digit, so an entry with more than 10 paths would break it.
const std::map<std::int64_t, AntennaCounts> HADM_ANT_PATH_COMBINATION = {
    {0, counts(1, 1)}, {1, counts(2, 1)}, {2, counts(3, 1)}, {3, counts(4, 1)},
    {4, counts(1, 2)}, {5, counts(1, 3)}, {6, counts(1, 4)}, {7, counts(2, 2)},
};

std::int64_t get_num_of_ant_paths(const Value& tone_ant_config_id) {
    const AntennaCounts& c = antenna_counts(tone_ant_config_id);
    // Every initiator antenna pairs with every reflector antenna, so the counts multiply: id 5
    // gives 1 * 3 = 3 paths, and ids 1 and 4 both give 2.
    return c.at(initiator_key) * c.at(reflector_key);
}

std::vector<std::string> get_headers(const Value& tone_ant_config_id) {
    const std::int64_t paths = get_num_of_ant_paths(tone_ant_config_id);
    std::vector<std::string> headers(std::begin(common_columns), std::end(common_columns));
    for (const char* side : {"i_", "r_"}) {
        for (const char* name : side_columns) headers.push_back(std::string(side) + name);
        for (std::int64_t p = 0; p < paths; ++p) {
            headers.push_back(path_column(std::string(side) + "i_", p));
            headers.push_back(path_column(std::string(side) + "q_", p));
        }
    }
    return headers;
}

// Columns are grouped by path first and side second, unlike the tone table. Two paths give i_i_0,
// i_q_0, r_i_0, r_q_0, then the same four ending in 1.
std::vector<std::string> get_vennic_headers(const Value& tone_ant_config_id) {
    const std::int64_t paths = get_num_of_ant_paths(tone_ant_config_id);
    std::vector<std::string> headers;
    for (std::int64_t p = 0; p < paths; ++p)
        for (const char* prefix : {"i_i_", "i_q_", "r_i_", "r_q_"}) headers.push_back(path_column(prefix, p));
    return headers;
}

namespace {

// A run of tones read from a parsed message: each member is looked up where
// it is read, so that an absent one ends the handling there.
class ParsedRun {
public:
    // Keeps only a reference into the message, which must therefore outlive this object.
    explicit ParsedRun(const Value& message) : payload_(message["message"]["payload"]) {}

    const Value& connHandle() const { return payload_["connHandle"]; }
    const Value& offset() const { return payload_["offset"]; }
    const Value& samplesLength() const { return payload_["samplesLength"]; }
    const Value& role() const { return payload_["role"]; }
    const Value& samples() const { return payload_["samples"]; }
    const Value& numAntennaPaths() const { return payload_["numAntennaPaths"]; }
    static const Array& tones(const Value& samples) { return samples.as_array(); }
    static std::size_t samples_heap_bytes(const Value& samples) { return samples.heap_bytes(); }

    // One tone of tones().
    class Tone {
    public:
        explicit Tone(const Value& sample) : sample_(sample) {}
        const Value& freq() const { return sample_["freq"]; }
        const Value& status() const { return sample_["status"]; }
        const Value& pkRssi() const { return sample_["pkRssi"]; }
        const Value& pkRttTicks() const { return sample_["pkRttTicks"]; }
        const Value& dcOffset() const { return sample_["dcOffset"]; }
        const Value& path(const std::string& key) const { return sample_[key]; }

    private:
        const Value& sample_;
    };

private:
    const Value& payload_;
};

// A run of tones read straight into a typed record: every member is there.
class TypedRun {
public:
    explicit TypedRun(const HadmRun& run) : run_(run) {}

    const Value& connHandle() const { return run_.connHandle; }
    const Value& offset() const { return run_.offset; }
    const Value& samplesLength() const { return run_.samplesLength; }
    const Value& role() const { return run_.role; }
    // Returns the whole run, because the static helpers below need both its tones and its byte
    // count; the parsed counterpart returns just the samples member.
    const HadmRun& samples() const { return run_; }
    const Value& numAntennaPaths() const { return run_.numAntennaPaths; }
    static const std::vector<HadmRunTone>& tones(const HadmRun& run) { return run.tones; }
    static std::size_t samples_heap_bytes(const HadmRun& run) { return run.samples_heap_bytes; }

    class Tone {
    public:
        explicit Tone(const HadmRunTone& tone) : tone_(tone) {}
        const Value& freq() const { return tone_.freq; }
        const Value& status() const { return tone_.status; }
        const Value& pkRssi() const { return tone_.pkRssi; }
        const Value& pkRttTicks() const { return tone_.pkRttTicks; }
        // The two values of dcOffset or of an antenna-path sample.
        struct Pair {
            const Value& i;
            const Value& q;
            // Lets write_run index a typed pair with "i" and "q" exactly as it indexes a parsed
            // object. Any part other than "i" yields q.
            const Value& operator[](std::string_view part) const { return part == "i" ? i : q; }
        };
        Pair dcOffset() const { return {tone_.dc_i, tone_.dc_q}; }
        Pair path(const std::string& key) const {
            // The character after "ant" is the path number, so "ant2Sample" gives 2. This relies
            // on the keys that write_run builds.
            const auto p = static_cast<std::size_t>(key[3] - '0');  // "ant<p>Sample", p below 8
            // A tone holding fewer paths than the configuration asks for fails here with a
            // JsonError, before the arrays are read past the tone's own count.
            if (p >= tone_.paths) throw JsonError("missing member '" + key + "'");
            return {tone_.path_i[p], tone_.path_q[p]};
        }

    private:
        const HadmRunTone& tone_;
    };

private:
    const HadmRun& run_;
};

// Writes one run for either adapter. The order of reads matters: it decides which error is raised
// first and how much of the table has been touched by then.
template <class Run>
HadmWriteResult write_run(HadmState& state, const Value& tone_ant_config_id, const Run& run) {
    std::optional<Table>& table = state.HADM_RAW_DATA;
    HadmWriteResult result;
    result.connHandle = &run.connHandle();
    // Converted before a table is made, so an error here does not leave a new, empty table behind.
    const std::int64_t offset = integer_converted(run.offset());
    result.samplesLength = &run.samplesLength();
    // Remembered so that a refusal can tell a table made by this call from one that was already
    // being filled.
    const bool had_table = table.has_value();
    if (!table) {
        table = make_tone_table(tone_ant_config_id, *result.samplesLength);
        ++state.changes;
    }

    const Value& role = run.role();
    const auto& samples = run.samples();
    const Value& numAntennaPaths = run.numAntennaPaths();
    const std::int64_t paths = get_num_of_ant_paths(tone_ant_config_id);

    // Stays empty when the role matches neither side. The tones then still add rows and fill the
    // two shared columns, but no side's measurements are written.
    std::optional<SideColumns> side;
    if (compared_as_text(role, HADM_INITIATOR))
        side.emplace(*table, "i_", paths);
    else if (compared_as_text(role, HADM_REFLECTOR))
        side.emplace(*table, "r_", paths);
    // Built once per run, since every tone uses the same keys.
    std::vector<std::string> path_keys;
    for (std::int64_t p = 0; p < paths; ++p) path_keys.push_back("ant" + std::to_string(p) + "Sample");
    const std::size_t config_column = table->column_index("tone_ant_config_id");
    const std::size_t paths_column = table->column_index("num_antenna_paths");

    const auto& tones = Run::tones(samples);
    // Checked before anything is written, so that a refused message changes nothing.
    const auto refuse = [&](const std::string& largest) {
        // An existing table has not been touched yet, so only one made by this call has to be
        // dropped. The change counter stays raised, which at worst stops an older kept outcome
        // from matching.
        if (!had_table) table.reset();
        throw JsonError("the tones at offset " + std::to_string(offset) +
                        " would take the HADM tone table beyond its largest size (" + largest + ")");
    };
    if (!rows_fit(*table, offset, tones.size())) refuse(std::to_string(max_table_rows) + " rows");
    // The total already held plus the most this run can add is compared with the limit, so the
    // loop below needs no check for each cell.
    if (state.value_bytes + most_value_bytes_added(Run::samples_heap_bytes(samples), tones.size(), numAntennaPaths,
                                                   tone_ant_config_id) >
        max_tone_table_value_bytes)
        refuse(std::to_string(max_tone_table_value_bytes >> 20) + " MiB of values");
    // Every cell write goes through here to keep the byte total and the change counter in step
    // with the table. The old cell must be measured before set_at replaces it: a 40-byte text
    // overwritten by a 10-byte one lowers the total by 30. The counter rises only when set_at
    // reports a change, so repeating an identical message lets the caller reuse the outcome of its
    // last analysis.
    const auto set = [&state, &table = *table](std::size_t row, std::size_t column, const Value& value) {
        // A value stored as missing (null, NaN) holds nothing on the heap either.
        state.value_bytes = state.value_bytes - cell_value_bytes(table.cell(row, column)) + value.heap_bytes();
        if (table.set_at(row, column, value)) ++state.changes;
    };
    for (std::size_t k = 0; k < tones.size(); ++k) {
        const typename Run::Tone sample(tones[k]);
        const Table::Label label = row_label(offset, k);
        // These four are read before the row is looked up, so a parsed tone lacking one of them
        // adds no row. The offsets and path samples are read later, after part of the row has been
        // written.
        const Value& freq = sample.freq();
        const Value& status = sample.status();
        const Value& pkRssi = sample.pkRssi();
        const Value& pkRttTicks = sample.pkRttTicks();

        // row_for may add the row, and comparing the row counts is how that is noticed and counted
        // as a change.
        const std::size_t rows_before = table->row_count();
        const std::size_t row = table->row_for(label);
        if (table->row_count() != rows_before) ++state.changes;
        set(row, paths_column, numAntennaPaths);
        set(row, config_column, tone_ant_config_id);
        if (!side) continue;

        set(row, side->status, status);
        set(row, side->freq, freq);
        set(row, side->sample_index, Value(label));
        set(row, side->pk_rssi, pkRssi);
        set(row, side->pk_rtt_ticks, pkRttTicks);
        // Binding to a const reference suits both adapters: it refers to the parsed value
        // directly, and it extends the life of the temporary Pair that the typed one returns.
        const auto& dcOffset = sample.dcOffset();
        set(row, side->dc_i, dcOffset["i"]);
        set(row, side->dc_q, dcOffset["q"]);
        for (std::int64_t p = 0; p < paths; ++p) {
            const auto& ant = sample.path(path_keys[static_cast<std::size_t>(p)]);
            set(row, side->path_i[static_cast<std::size_t>(p)], ant["i"]);
            set(row, side->path_q[static_cast<std::size_t>(p)], ant["q"]);
        }
    }
    // Only the peak RSSI columns decide completeness. A row written by one side alone keeps the
    // table incomplete until the other side supplies its value for the same label.
    result.complete = !table->has_missing("i_pk_rssi") && !table->has_missing("r_pk_rssi");
    return result;
}

}  // namespace

// The adapter lasts only for this call, but the pointers in the result refer to values inside the
// message, so they stay usable while the message lives.
HadmWriteResult write_hadm_raw_result(HadmState& state, const Value& tone_ant_config_id, const Value& message) {
    return write_run(state, tone_ant_config_id, ParsedRun(message));
}

HadmWriteResult write_hadm_run(HadmState& state, const Value& tone_ant_config_id, const HadmRun& run) {
    return write_run(state, tone_ant_config_id, TypedRun(run));
}

}  // namespace webproxy
