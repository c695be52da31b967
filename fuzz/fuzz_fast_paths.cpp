// The fast paths of raw results against the general path: two routers take
// the same back-end messages, one reading raw results in their common forms
// straight into typed records, the other parsing every raw result whole.
// Whatever the fast path declines goes the general way, so the two must end
// every message alike: the same texts for the front ends and the engine, the
// same console and error lines, the same error (or none), the same events,
// the same state (through the router's accessors), and in the end the same
// capture files.
//
// Input as fuzz_router's: the first byte picks the configuration (odd:
// capture saving on for all three features), the rest is one back-end
// message per line, and a line starting with "#config " replaces the
// configuration file (both routers read the same one).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "formats/json_writer.hpp"
#include "formats/number_text.hpp"
#include "fuzz/scratch_folder.hpp"
#include "fuzz/simulator_configuration.hpp"
#include "processing/router.hpp"
#include "processing/table_csv.hpp"

namespace {

namespace fs = std::filesystem;
using webproxy::Value;

[[noreturn]] void differ(const std::string& what, const std::string& general, const std::string& fast) {
    std::fprintf(stderr, "fast path differs from the general path in %s\n--- general:\n%s\n--- fast:\n%s\n",
                 what.c_str(), general.c_str(), fast.c_str());
    std::abort();
}

// Everything that one router gives out, in order, as lines.
struct Record {
    std::vector<std::string> lines;
    void add(std::string_view kind, std::string_view text) { lines.push_back(std::string(kind) + ": " + std::string(text)); }
};

// The events, told as lines; durations are left out, they differ by nature.
class RecordingEvents : public webproxy::Events {
public:
    explicit RecordingEvents(Record& record) : record_(record) {}
    void backend_connected(bool) override {}
    void backend_connection_attempt(webproxy::ConnectionAttempt) override {}
    void backend_bytes_received(std::size_t) override {}
    void message_received(webproxy::MessageKind kind) override { add("received", std::to_string(static_cast<int>(kind))); }
    void message_error(webproxy::MessageError kind) override { add("error", std::to_string(static_cast<int>(kind))); }
    void text_relayed(std::string_view text) override { add("relayed", text); }
    void raw_handled(webproxy::Feature feature, std::chrono::steady_clock::duration) override {
        add("raw handled", webproxy::name_of(feature));
    }
    void settings_loaded(webproxy::Feature feature, const webproxy::AoaSettings&) override {
        add("settings", webproxy::name_of(feature));
    }
    void settings_loaded(const webproxy::HadmSettings&) override { add("settings", "hadm"); }
    void configuration_loaded(webproxy::Feature feature, std::optional<std::string_view> failure) override {
        add("configuration", std::string(webproxy::name_of(feature)) + " " + std::string(failure.value_or("loaded")));
    }
    void packet_sent(webproxy::Feature feature, const Value& identifier, std::string_view packet) override {
        add("packet", std::string(webproxy::name_of(feature)) + " " + webproxy::to_packet_text(identifier) + " " +
                          std::string(packet));
    }
    void chunk_dropped(webproxy::Feature feature, const Value& identifier) override {
        add("dropped", std::string(webproxy::name_of(feature)) + " " + webproxy::to_packet_text(identifier));
    }
    void aoa_measurement(const webproxy::AoaMeasurement& m) override {
        add("measurement", webproxy::to_packet_text(m.identifier) + " " + webproxy::to_packet_text(m.packet));
    }
    void hadm_outcome(const webproxy::HadmOutcome& outcome) override {
        std::string text = webproxy::to_packet_text(outcome.identifier) + (outcome.succeeded ? " ok" : " short");
        if (const webproxy::HadmTones* tones = outcome.tones) {
            text += " " + webproxy::number_text(outcome.rtt_mean_raw) + " " + webproxy::number_text(outcome.rssi) + " " +
                    std::to_string(tones->paths) + " paths";
            for (const auto* numbers : {&tones->freq, &tones->rtt_dist, &tones->iq}) {
                text += "\n";
                for (const double v : *numbers) text += webproxy::number_text(v) + ",";
            }
        }
        add("hadm", text);
    }
    void capture_written(webproxy::Feature) override {}
    void capture_failed(webproxy::Feature) override {}
    void raw_data_level(const webproxy::RawDataLevel&) override {}
    void raw_data_removed(std::size_t) override {}
    void engine_listening(bool) override {}
    void engine_answer(std::string_view) override {}
    void engine_datagram_dropped(webproxy::DatagramDrop, std::size_t) override {}
    void engine_bytes_sent(std::size_t) override {}
    void engine_silent(bool) override {}
    void frontend_connected(int) override {}
    void frontend_refused(webproxy::FrontEndRefusal) override {}
    void texts_delivered(std::size_t, std::size_t) override {}
    void line_written(std::string_view line) override { add("line", line); }

private:
    void add(std::string_view kind, std::string_view text) { record_.add(kind, text); }
    Record& record_;
};

// A value with its kind, which the packet text does not always show (an
// array kept as packet text, an array built), and what it takes.
std::string value_state(const Value& v) {
    return std::to_string(static_cast<int>(v.kind())) + "/" + std::to_string(v.heap_bytes()) + " " +
           webproxy::to_packet_text(v);
}

std::string array_state(const webproxy::Array& values) {
    std::string text;
    for (const Value& v : values) text += value_state(v) + "; ";
    return text;
}

std::string aoa_state(const webproxy::AoaRawData& table) {
    std::vector<std::string> records;
    table.for_each([&](const Value& identifier, const webproxy::HandleRecords& handles) {
        handles.for_each([&](const Value& handle, const webproxy::ChannelRecords& channels) {
            channels.for_each([&](const Value& channel, const webproxy::OpenRecord& r) {
                std::string text = value_state(identifier) + " | " + value_state(handle) + " | " +
                                   value_state(channel) + "\n  rssi " + array_state(r.rssi) + "\n  antenna " +
                                   array_state(r.antenna) + "\n  samplesLength " + std::to_string(r.samplesLength) +
                                   "\n  slot " + array_state(r.slot_duration) + "\n  rate " +
                                   array_state(r.sample_rate) + "\n  filtering " + array_state(r.filtering);
                for (const auto& [offset, samples] : r.offset_vs_samples)
                    text += "\n  at " + offset + " " + value_state(samples);
                if (r.place) text += "\n  counted " + std::to_string((*r.place)->bytes);
                records.push_back(std::move(text));
            });
        });
    });
    std::sort(records.begin(), records.end());
    std::string text;
    for (const auto& r : records) text += r + "\n";
    return text;
}

std::string router_state(const webproxy::Router& router) {
    std::string text = "AoA\n" + aoa_state(router.aoa_raw_data()) + "CL AoA\n" + aoa_state(router.cl_aoa_raw_data()) +
                       "open record bytes " + std::to_string(router.open_records().bytes()) + "\n";
    const webproxy::HadmState& hadm = router.hadm_state();
    text += "HADM changes " + std::to_string(hadm.changes) + ", value bytes " + std::to_string(hadm.value_bytes);
    if (hadm.kept_analysis)
        text += ", kept at " + std::to_string(hadm.kept_analysis->at_changes) + " " +
                hadm.kept_analysis->error.value_or("(no error)");
    if (hadm.HADM_RAW_DATA) {
        const webproxy::Table& table = *hadm.HADM_RAW_DATA;
        text += "\n" + webproxy::table_csv_text(table, webproxy::RowLabels::with);
        // Kinds and sizes, which the CSV text does not show.
        for (std::size_t c = 0; c < table.column_count(); ++c)
            for (const auto& cell : table.column_cells(c)) text += cell ? value_state(*cell) + ";" : std::string("-;");
    }
    return text;
}

// The capture files of a folder: names without their time stamp or the
// suffix that a name taken within the same second gets, and contents.
std::vector<std::string> capture_files(const fs::path& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder / "raw_data", ec)) {
        std::string name = entry.path().filename().string();
        name = std::regex_replace(name, std::regex("^[0-9]{14}_|_[0-9]+(\\.csv)$"), "$1");
        std::ifstream in(entry.path(), std::ios::binary);
        files.push_back(name + "\n" + std::string(std::istreambuf_iterator<char>(in), {}));
    }
    std::sort(files.begin(), files.end());
    return files;
}

struct Side {
    Side(const fs::path& dir, const fs::path& configuration, bool fast)
        : folder(dir),
          writers([this](std::string line) { writer_lines.push_back(std::move(line)); }, std::chrono::milliseconds(0)),
          events(record),
          router(configuration.string(),
                 webproxy::Outputs{[this](std::string t) { record.add("front end", t); },
                                   [this](std::string t) { record.add("engine", t); },
                                   [this](std::string t) { record.add("console", t); }, &events,
                                   [this](std::string t) { record.add("stderr", t); }},
                 writers, webproxy::CaptureFolder{dir}) {
        router.use_fast_paths(fast);
    }

    // The outcome of one message: its error, if any, and what it gave out.
    std::string handle(const std::string& message) {
        std::string outcome;
        try {
            router.onMessage(message);
            outcome = "handled";
        } catch (const webproxy::UnreadableRawResult& e) {
            outcome = std::string("unreadable: ") + e.what();
        } catch (const std::exception& e) {
            outcome = std::string("error: ") + e.what();
        }
        for (const auto& line : record.lines) outcome += "\n" + line;
        record.lines.clear();
        return outcome;
    }

    fs::path folder;
    std::vector<std::string> writer_lines;  // written on the capture writers' threads; read once they are idle
    webproxy::CaptureWriters writers;
    Record record;
    RecordingEvents events;
    webproxy::Router router;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const webproxy::fuzz::ScratchFolder scratch("webproxy-fuzz-fast-paths");
    scratch.write_configuration(webproxy::fuzz::simulator_configuration((data[0] & 1) != 0));

    std::error_code ignored;
    fs::remove_all(scratch.dir() / "general", ignored);
    fs::remove_all(scratch.dir() / "fast", ignored);
    {
        Side general(scratch.dir() / "general", scratch.configuration(), false);
        Side fast(scratch.dir() / "fast", scratch.configuration(), true);
        const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
        for (std::size_t start = 0; start <= input.size();) {
            const std::size_t end = std::min(input.find('\n', start), input.size());
            const std::string line(input.substr(start, end - start));
            start = end + 1;
            if (line.starts_with("#config ")) {
                scratch.write_configuration(std::string_view(line).substr(8));
                continue;
            }
            const std::string general_outcome = general.handle(line);
            const std::string fast_outcome = fast.handle(line);
            if (general_outcome != fast_outcome) differ("the outcome of\n" + line, general_outcome, fast_outcome);
            const std::string general_state = router_state(general.router);
            const std::string fast_state = router_state(fast.router);
            if (general_state != fast_state) differ("the state after\n" + line, general_state, fast_state);
        }
        if (!general.writers.wait_idle(std::chrono::seconds(30)) || !fast.writers.wait_idle(std::chrono::seconds(30)))
            std::abort();
        const auto join = [](const std::vector<std::string>& parts) {
            std::string text;
            for (const auto& p : parts) text += p + "\n";
            return text;
        };
        if (general.writer_lines.size() != fast.writer_lines.size())
            differ("the capture writers' lines", join(general.writer_lines), join(fast.writer_lines));
        const auto general_files = capture_files(general.folder);
        const auto fast_files = capture_files(fast.folder);
        if (general_files != fast_files) differ("the capture files", join(general_files), join(fast_files));
    }
    return 0;
}
