/*
 * Reads a CSV capture and rebuilds the back-end messages that would have produced it. The header
 * line picks the route: one fixed header leads to the AoA builder, a known header start to the
 * HADM builder, and other text throws. Both builders put the enable acknowledgement first and the
 * raw results after it, in ascending offset. The file name matters as much as the text, since the
 * identifier, the CL AoA distinction and the announced sample count come from it. Lines are views
 * into the caller's text, while the returned messages own their characters.
 */
#include "tools/common/capture_replay.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "tools/common/backend_messages.hpp"
#include "tools/common/json_text.hpp"

namespace webproxy::tools {

namespace {

// The AoA header is compared whole, which is what lets aoa_messages address cells by fixed
// position. An HADM header has more columns the more antenna paths there are, so only its start is
// compared and cells are found by column name.
constexpr std::string_view kAoaHeader = "pkt,sample_idx,rssi,ant_array,channel,i,q,slot_duration,sample_rate,filtering";
constexpr std::string_view kHadmHeaderStart = "tone_ant_config_id,num_antenna_paths,i_sample_index,";

// Returns one field more than the line has commas, so empty cells keep their position: "1,,3,"
// gives "1", "", "3" and "".
std::vector<std::string> csv_fields(std::string_view line) {
    // Capture files quote only fields that hold a comma, a quote or a line end;
    // the fields replayed here never do, so a plain split serves.
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const auto comma = line.find(',', start);
        fields.emplace_back(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) return fields;
        start = comma + 1;
    }
}

// Blank lines are dropped and a carriage return before the line end is cut off, so both line-end
// styles match the headers. Line numbers in later error messages therefore count only the lines
// kept here.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

bool is_number(std::string_view field) {
    if (field.empty()) return false;
    double v = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    // The number must fill the whole field, so "12a" is treated as text. from_chars also accepts
    // "nan" and "inf", which JSON has no notation for; both contain an n, and the search for that
    // letter rejects them.
    return ec == std::errc{} && end == field.data() + field.size() &&
           field.find_first_of("nN") == std::string_view::npos;  // no NaN or Infinity words
}

// A field as a JSON value: a number as written, an empty field as null, other text as a string.
void field_value(JsonText& t, std::string_view field) {
    if (is_number(field)) t.raw(field);
    else if (field.empty()) t.null();
    else t.value(field);
}

// "..._raw_iq_samples_for_01ab23cd45ef.csv" -> "01:AB:23:CD:45:EF".
std::string identifier_from_name(std::string_view name) {
    constexpr std::string_view marker = "_raw_iq_samples_for_";
    const auto at = name.find(marker);
    if (at == std::string_view::npos) return "REPLAY";
    std::string_view id = name.substr(at + marker.size());
    if (id.ends_with(".csv")) id.remove_suffix(4);
    std::string out;
    for (std::size_t k = 0; k < id.size(); ++k) {
        // Only an id of 12 characters gets colons, before characters 2, 4, 6, 8 and 10. Another
        // length is just put in upper case.
        if (k > 0 && k % 2 == 0 && id.size() == 12) out += ':';
        // toupper is undefined for negative values, hence the detour through unsigned char.
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(id[k])));
    }
    return out;
}

std::vector<std::string> aoa_messages(std::string_view name, const std::vector<std::string_view>& lines) {
    const bool cl_aoa = name.find("_rtls_cl_aoa_") != std::string_view::npos;
    const std::string identifier = identifier_from_name(name);
    struct Chunk {
        std::vector<std::vector<std::string>> rows;
    };
    // The map sorts chunks by offset whatever the order of the file. Rows inside a chunk keep file
    // order and their index is not written to the message, so the capture must list them ascending
    // and without gaps.
    std::map<long long, Chunk> chunks;
    long long count = 0;
    for (std::size_t l = 1; l < lines.size(); ++l) {
        auto fields = csv_fields(lines[l]);
        if (fields.size() != 10) throw std::runtime_error("AoA capture line " + std::to_string(l + 1) + " has not 10 fields");
        const long long index = std::stoll(fields[1]);
        // Integer division rounds down to the chunk start: index 70 gives 70 / 32 * 32 = 64. The
        // index has to be read before the fields are moved away.
        chunks[index / kAoaChunkSamples * kAoaChunkSamples].rows.push_back(std::move(fields));
        count = std::max(count, index + 1);
    }
    // The announced count is the one in the file name when there is one.
    const auto tag = cl_aoa ? std::string_view("_rtls_cl_aoa_") : std::string_view("_rtls_aoa_");
    std::string announced = std::to_string(count);
    if (const auto at = name.find(tag); at != std::string_view::npos) {
        const auto rest = name.substr(at + tag.size());
        // A name holding "_rtls_aoa_624_raw" yields "624". A piece that is not a number falls back
        // to the highest index plus one; the check matters because the text goes unquoted into the
        // JSON below.
        announced = std::string(rest.substr(0, rest.find('_')));
        if (!is_number(announced)) announced = std::to_string(count);
    }

    std::vector<std::string> out{enable_ack_text(identifier, cl_aoa ? kCmdClAoaEnable : kCmdAoaEnable)};
    for (const auto& [offset, chunk] : chunks) {
        // A chunk exists only once a row was pushed, so front() is valid. Channel, RSSI and
        // antenna of the message are those of the chunk's first row.
        const auto& first = chunk.rows.front();
        JsonText t;
        t.begin_object().member("identifier", identifier);
        t.key("message").begin_object().member("originator", "Replay").member("command", cl_aoa ? kCmdClAoaRaw : kCmdAoaRaw);
        t.key("payload").begin_object();
        t.member(cl_aoa ? "syncHandle" : "connHandle", 1).member("offset", static_cast<std::int64_t>(offset));
        t.key("channel");
        field_value(t, first[4]);
        t.key("samplesLength").raw(announced);
        t.key("rssi");
        field_value(t, first[2]);
        t.key("antenna");
        field_value(t, first[3]);
        t.key("samples").begin_array();
        for (const auto& row : chunk.rows) {
            t.begin_object().key("i");
            field_value(t, row[5]);
            t.key("q");
            field_value(t, row[6]);
            t.end_object();
        }
        t.end_array().end_object().end_object().end_object();
        out.push_back(t.take());
    }
    return out;
}

std::vector<std::string> hadm_messages(std::string_view name, const std::vector<std::string_view>& lines) {
    const std::string identifier = identifier_from_name(name);
    const auto header = csv_fields(lines[0]);
    std::map<std::string, std::size_t> column;
    for (std::size_t c = 0; c < header.size(); ++c) column[header[c]] = c;
    std::vector<std::vector<std::string>> rows;
    for (std::size_t l = 1; l < lines.size(); ++l) {
        rows.push_back(csv_fields(lines[l]));
        // Equal field counts guarantee that a column index taken from the header is in range for
        // each row.
        if (rows.back().size() != header.size())
            throw std::runtime_error("HADM capture line " + std::to_string(l + 1) + " has the wrong field count");
    }
    // Paths are counted from i_i_0 upwards until a number is missing, so a gap in the numbering
    // ends the count.
    int paths = 0;
    while (column.contains("i_i_" + std::to_string(paths))) ++paths;
    // The returned view points into the row, so rows must stay unchanged while messages are built.
    // A missing column throws by name.
    auto cell = [&](const std::vector<std::string>& row, const std::string& name) -> std::string_view {
        const auto it = column.find(name);
        if (it == column.end()) throw std::runtime_error("HADM capture lacks the column " + name);
        return row[it->second];
    };

    constexpr std::size_t kTonesPerMessage = 20;
    std::vector<std::string> out{enable_ack_text(identifier, kCmdHadmEnable)};
    // Each block of tones gives two messages, initiator first. With 45 rows the offsets are 0, 20
    // and 40, which makes six messages, the last two holding 5 tones each.
    for (std::size_t offset = 0; offset < rows.size(); offset += kTonesPerMessage) {
        for (const char* side : {"i_", "r_"}) {
            const std::string s = side;
            JsonText t;
            t.begin_object().member("identifier", identifier);
            t.key("message").begin_object().member("originator", "Replay").member("command", kCmdHadmRaw);
            t.key("payload").begin_object().member("connHandle", 1).member("offset", static_cast<std::int64_t>(offset));
            t.member("samplesLength", static_cast<std::int64_t>(rows.size()));
            t.member("role", s == "i_" ? "HADM_INITIATOR" : "HADM_REFLECTOR");
            t.key("samples").begin_array();
            for (std::size_t r = offset; r < std::min(rows.size(), offset + kTonesPerMessage); ++r) {
                const auto& row = rows[r];
                t.begin_object();
                // Pairs of JSON key and column suffix. The side goes in front, so "pkRssi" of the
                // reflector is read from r_pk_rssi.
                for (const auto& [key, col] : {std::pair{"freq", "freq"}, {"status", "status"}, {"pkRssi", "pk_rssi"},
                                               {"pkRttTicks", "pk_rtt_ticks"}}) {
                    t.key(key);
                    field_value(t, cell(row, s + col));
                }
                t.key("dcOffset").begin_object().key("i");
                field_value(t, cell(row, s + "dc_i"));
                t.key("q");
                field_value(t, cell(row, s + "dc_q"));
                t.end_object();
                for (int p = 0; p < paths; ++p) {
                    t.key("ant" + std::to_string(p) + "Sample").begin_object().key("i");
                    field_value(t, cell(row, s + "i_" + std::to_string(p)));
                    t.key("q");
                    field_value(t, cell(row, s + "q_" + std::to_string(p)));
                    t.end_object();
                }
                t.end_object();
            }
            t.end_array().key("numAntennaPaths");
            field_value(t, rows.empty() ? std::string_view("1") : cell(rows[offset], "num_antenna_paths"));
            t.end_object().end_object().end_object();
            out.push_back(t.take());
        }
    }
    return out;
}

}  // namespace

// Looks at the extension alone; whether the content is a capture is decided by its header in
// messages_from_capture_text.
bool is_capture_file(const std::filesystem::path& path) { return path.extension() == ".csv"; }

std::vector<std::string> messages_from_capture_text(std::string_view file_name, std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.empty()) throw std::runtime_error("empty capture file");
    if (lines[0] == kAoaHeader) return aoa_messages(file_name, lines);
    if (lines[0].starts_with(kHadmHeaderStart)) return hadm_messages(file_name, lines);
    throw std::runtime_error("not a capture file of the proxy: unknown header");
}

std::vector<std::string> messages_from_capture(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::stringstream text;
    // An empty file leaves the stream's text empty, which the next call reports as an empty
    // capture.
    text << in.rdbuf();
    return messages_from_capture_text(path.filename().string(), text.str());
}

}  // namespace webproxy::tools
