#include "formats/hadm_run_reader.hpp"

#include <string>

#include "formats/raw_result_envelope.hpp"

namespace webproxy {

namespace {

using raw_result_envelope::same_key;

constexpr std::size_t max_tones = 1024;
constexpr std::size_t max_paths = 4;
constexpr std::string_view path_keys[max_paths] = {"ant0Sample", "ant1Sample", "ant2Sample", "ant3Sample"};

// The heap that an object of n members takes when parse_json builds it
// with values that hold none, beside the values' own (member names of at
// most 15 characters hold none either).
std::size_t object_heap_bytes(std::size_t members) { return Object::block_bytes(members); }

// The payload, its tones read into rows.
class RunPayload {
public:
    explicit RunPayload(HadmRun& run) : run_(run) {}

    bool key(std::string_view key) {
        switch (at_) {
        case At::member_key: return expect(same_key(key, member_keys[field_]), member_value());
        case At::tone_key: return tone_key(key);
        case At::pair_i_key: return expect(same_key(key, "i"), At::pair_i);
        case At::pair_q_key: return expect(same_key(key, "q"), At::pair_q);
        default: return false;
        }
    }

    bool number(std::string_view text) {
        std::optional<Value> number = common_number(text);
        if (!number) return false;
        switch (at_) {
        case At::member_number:
            *member_values()[field_++] = std::move(*number);
            return expect(true, field_ == std::size(member_keys) ? At::end : At::member_key);
        case At::tone_number:
            *tone_values()[tone_field_++] = std::move(*number);
            return expect(true, At::tone_key);
        case At::pair_i:
            *pair_i_ = std::move(*number);
            return expect(true, At::pair_q_key);
        case At::pair_q:
            *pair_q_ = std::move(*number);
            return expect(true, At::pair_end);
        default: return false;
        }
    }

    bool string(std::string_view text) {
        switch (at_) {
        case At::member_text:
            *member_values()[field_++] = Value(std::string(text));
            return expect(true, At::member_key);
        case At::tone_text:
            tone().status = status(text);
            ++tone_field_;
            return expect(true, At::tone_key);
        default: return false;
        }
    }

    bool scalar(const Value&) { return false; }

    bool start_array() { return expect(at_ == At::samples, At::tone); }

    bool start_object() {
        switch (at_) {
        case At::tone:
            if (run_.tones.size() == max_tones) return false;
            if (run_.tones.empty()) run_.tones.reserve(64);  // a run's usual length, without moves of rows
            run_.tones.emplace_back();
            tone_field_ = 0;
            return expect(true, At::tone_key);
        case At::pair: return expect(true, At::pair_i_key);
        default: return false;
        }
    }

    bool end_object() {
        switch (at_) {
        case At::pair_end: return expect(true, At::tone_key);
        case At::tone_key: {
            // The tone ends: its first five members were all read.
            if (tone_field_ < 5) return false;
            const HadmRunTone& t = tone();
            samples_heap_bytes_ += object_heap_bytes(5 + t.paths) + t.status.heap_bytes() +
                                   (1 + t.paths) * object_heap_bytes(2);
            return expect(true, At::tone);
        }
        default: return false;
        }
    }

    bool end_array() {
        if (at_ != At::tone) return false;
        // An empty array holds nothing on the heap; parse_json's array is as long as it is full.
        if (!run_.tones.empty())
            samples_heap_bytes_ += allocation_bytes(sizeof(Array)) + allocation_bytes(run_.tones.size() * sizeof(Value));
        run_.samples_heap_bytes = samples_heap_bytes_;
        ++field_;
        return expect(true, At::member_key);
    }

    bool finish() const { return at_ == At::end; }

private:
    // What the next event must be.
    enum class At {
        member_key,     // the next of member_keys
        member_number,
        member_text,    // the role
        samples,        // an array starts
        tone,           // an object starts, or the array ends
        tone_key,       // the next member of the tone, or the tone ends
        tone_number,
        tone_text,      // the status
        pair,           // dcOffset or an antenna-path sample: an object starts
        pair_i_key,
        pair_i,
        pair_q_key,
        pair_q,
        pair_end,
        end,            // the payload ends
    };

    static constexpr std::string_view member_keys[] = {"connHandle", "offset", "samplesLength",
                                                       "role",       "samples", "numAntennaPaths"};
    static constexpr std::string_view tone_keys[] = {"freq", "status", "pkRssi", "pkRttTicks", "dcOffset"};

    bool expect(bool expected, At next) {
        at_ = next;
        return expected;
    }

    At member_value() const {
        if (field_ == 3) return At::member_text;
        if (field_ == 4) return At::samples;
        return At::member_number;
    }

    // Where the payload's members go, samples apart (null).
    std::array<Value*, 6> member_values() {
        return {&run_.connHandle, &run_.offset, &run_.samplesLength, &run_.role, nullptr, &run_.numAntennaPaths};
    }

    HadmRunTone& tone() { return run_.tones.back(); }

    // The tone's values in the order of tone_keys, status and dcOffset apart.
    std::array<Value*, 4> tone_values() { return {&tone().freq, nullptr, &tone().pkRssi, &tone().pkRttTicks}; }

    bool tone_key(std::string_view key) {
        HadmRunTone& t = tone();
        if (tone_field_ < std::size(tone_keys)) {
            if (!same_key(key, tone_keys[tone_field_])) return false;
            if (tone_field_ == 1) return expect(true, At::tone_text);
            if (tone_field_ < 4) return expect(true, At::tone_number);
            ++tone_field_;
            pair_i_ = &t.dc_i;
            pair_q_ = &t.dc_q;
            return expect(true, At::pair);
        }
        if (t.paths == max_paths || !same_key(key, path_keys[t.paths])) return false;
        pair_i_ = &t.path_i[t.paths];
        pair_q_ = &t.path_q[t.paths];
        ++t.paths;
        return expect(true, At::pair);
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
    At at_ = At::member_key;
    std::size_t field_ = 0;
    std::size_t tone_field_ = 0;
    Value* pair_i_ = nullptr;
    Value* pair_q_ = nullptr;
    std::vector<Value> statuses_;
    std::size_t samples_heap_bytes_ = 0;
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
