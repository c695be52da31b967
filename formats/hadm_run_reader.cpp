#include "formats/hadm_run_reader.hpp"

#include <string>

#include "formats/raw_result_envelope.hpp"

namespace webproxy {

namespace {

namespace od = simdjson::ondemand;
using raw_result_envelope::read_number;
using raw_result_envelope::read_text;
using raw_result_envelope::same_key;

constexpr std::size_t max_tones = 1024;
constexpr std::size_t max_paths = 4;
constexpr std::string_view path_keys[max_paths] = {"ant0Sample", "ant1Sample", "ant2Sample", "ant3Sample"};
constexpr std::string_view member_keys[] = {"connHandle", "offset", "samplesLength",
                                            "role",       "samples", "numAntennaPaths"};
constexpr std::string_view tone_keys[] = {"freq", "status", "pkRssi", "pkRttTicks", "dcOffset"};

// The heap that an object of n members takes when parse_json builds it
// with values that hold none, beside the values' own (member names of at
// most 15 characters hold none either).
std::size_t object_heap_bytes(std::size_t members) { return Object::block_bytes(members); }

// The payload, its tones read into rows.
class RunPayload {
public:
    explicit RunPayload(HadmRun& run) : run_(run) {}

    bool operator()(od::value v) {
        Value* const values[] = {&run_.connHandle, &run_.offset, &run_.samplesLength, &run_.role, nullptr,
                                 &run_.numAntennaPaths};
        const auto read = [&](std::size_t at, std::string_view key, od::value value) {
            if (at == std::size(member_keys) || !same_key(key, member_keys[at])) return false;
            if (at == 4) return read_samples(value);
            if (at != 3) return read_number(value, *values[at]);
            std::string_view text;
            if (!read_text(value, text)) return false;
            run_.role = Value(std::string(text));
            return true;
        };
        return raw_result_envelope::read_members(v, read) == std::size(member_keys);
    }

private:
    bool read_samples(od::value v) {
        od::array samples;
        if (v.get_array().get(samples)) return false;
        for (auto element : samples) {
            od::value tone;
            if (std::move(element).get(tone) || run_.tones.size() == max_tones) return false;
            if (run_.tones.empty()) run_.tones.reserve(64);  // a run's usual length, without moves of rows
            if (!read_tone(tone, run_.tones.emplace_back())) return false;
        }
        // An empty array holds nothing on the heap; parse_json's array is as long as it is full.
        if (!run_.tones.empty())
            run_.samples_heap_bytes +=
                allocation_bytes(sizeof(Array)) + allocation_bytes(run_.tones.size() * sizeof(Value));
        return true;
    }

    bool read_tone(od::value v, HadmRunTone& t) {
        const auto read = [&](std::size_t at, std::string_view key, od::value value) {
            if (at < std::size(tone_keys)) return same_key(key, tone_keys[at]) && read_tone_member(at, value, t);
            if (t.paths == max_paths || !same_key(key, path_keys[t.paths])) return false;
            ++t.paths;
            return read_pair(value, t.path_i[t.paths - 1], t.path_q[t.paths - 1]);
        };
        // The tone ends: its first five members were all read.
        if (raw_result_envelope::read_members(v, read).value_or(0) < std::size(tone_keys)) return false;
        run_.samples_heap_bytes += object_heap_bytes(5 + t.paths) + t.status.heap_bytes() +
                                   (1 + t.paths) * object_heap_bytes(2);
        return true;
    }

    // The member of tone_keys[at].
    bool read_tone_member(std::size_t at, od::value value, HadmRunTone& t) {
        switch (at) {
        case 0: return read_number(value, t.freq);
        case 1: {
            std::string_view text;
            if (!read_text(value, text)) return false;
            t.status = status(text);
            return true;
        }
        case 2: return read_number(value, t.pkRssi);
        case 3: return read_number(value, t.pkRttTicks);
        default: return read_pair(value, t.dc_i, t.dc_q);
        }
    }

    // {"i": <number>, "q": <number>}
    static bool read_pair(od::value v, Value& i, Value& q) {
        const auto read = [&](std::size_t at, std::string_view key, od::value value) {
            return at < 2 && key.size() == 1 && key[0] == "iq"[at] && read_number(value, at == 0 ? i : q);
        };
        return raw_result_envelope::read_members(v, read) == 2;
    }

    // A status as a text value, shared with the earlier tones of the same
    // status: a copy of a text value counts the text whole, as a text of its
    // own does, and costs no allocation.
    Value status(std::string_view text) {
        for (const Value& known : statuses_)
            if (known.as_string() == text) return known;
        Value made{std::string(text)};
        if (statuses_.size() < 4) statuses_.push_back(made);
        return made;
    }

    HadmRun& run_;
    std::vector<Value> statuses_;
};

}  // namespace

std::optional<HadmRun> read_hadm_run(std::string_view text, JsonReadScratch& scratch) {
    HadmRun run;
    RunPayload payload(run);
    std::optional<Value> identifier = raw_result_envelope::read_raw_result(text, payload, scratch);
    if (!identifier) return std::nullopt;
    run.identifier = std::move(*identifier);
    return run;
}

}  // namespace webproxy
