/*
 * Builds each round in two passes. Truths and status reports go out first, device by device; then
 * the raw results are collected as streams and dealt out in turn. Every regular text passes
 * through emit, which may add a malformed one behind it. All random draws come from one generator
 * in a fixed order, so inserting, removing or reordering a draw changes the traffic that a seed
 * gives.
 */
#include "tools/common/traffic.hpp"

#include <algorithm>

namespace webproxy::tools {

TrafficGenerator::TrafficGenerator(Scene scene, TrafficOptions options)
    : scene_(std::move(scene)), options_(options), rng_(options.seed), malformed_by_kind_(kMalformedKinds, 0) {}

int TrafficGenerator::measurements_per_round() const {
    int n = 0;
    for (const auto& d : scene_.devices) n += int{d.aoa} + int{d.cl_aoa} + int{d.hadm};
    return n;
}

std::vector<std::string> TrafficGenerator::acknowledgements() {
    bool aoa = false, cl_aoa = false, hadm = false;
    for (const auto& d : scene_.devices) {
        aoa = aoa || d.aoa;
        cl_aoa = cl_aoa || d.cl_aoa;
        hadm = hadm || d.hadm;
    }
    std::vector<std::string> out;
    if (aoa) out.push_back(enable_ack_text("SIMULATOR", kCmdAoaEnable));
    if (cl_aoa) out.push_back(enable_ack_text("SIMULATOR", kCmdClAoaEnable));
    if (hadm) out.push_back(enable_ack_text("SIMULATOR", kCmdHadmEnable));
    counts_.acks += out.size();
    return out;
}

void TrafficGenerator::add_malformed(std::vector<std::string>& out) {
    // At rate 0 the test stops before drawing, so the random sequence is left untouched. The cap
    // at 1.0 keeps the probability in the range that the distribution requires.
    if (options_.malformed_rate <= 0 || !std::bernoulli_distribution(std::min(1.0, options_.malformed_rate))(rng_))
        return;
    const auto kind = static_cast<Malformed>(std::uniform_int_distribution<int>(0, kMalformedKinds - 1)(rng_));
    // Needs at least one device, or size() - 1 would wrap around. That holds because emit is
    // reached only for texts that belong to a device.
    const auto& device = scene_.devices[std::uniform_int_distribution<std::size_t>(0, scene_.devices.size() - 1)(rng_)];
    out.push_back(malformed_text(kind, device.identifier, rng_));
    ++counts_.malformed;
    ++malformed_by_kind_[static_cast<int>(kind)];
}

std::vector<std::string> TrafficGenerator::next_round() {
    // Read before the round number goes up, so the first round plays at scene time 0.
    const double t = scene_time();
    ++round_;
    std::vector<std::string> out;
    // The malformed text is appended directly and not through emit, so one regular text brings at
    // most one malformed text with it.
    auto emit = [&](std::string text) {
        out.push_back(std::move(text));
        add_malformed(out);
    };

    const bool status_due = t >= next_status_time_;
    // The next report is timed from this round, not from a fixed grid. With rounds 0.45 s apart
    // and an interval of 1 s, reports fall at 0, 1.35 and 2.7 s.
    if (status_due) next_status_time_ = t + options_.status_interval_s;
    for (const auto& device : scene_.devices) {
        emit(truth_text(device.identifier, t, position_at(device, t)));
        ++counts_.truths;
        if (status_due) {
            // The value starts at 100, drops by one per 600 s of scene time down to 1, then starts
            // again at 100.
            emit(device_status_text(device.identifier, t, 100 - static_cast<int>(t / 600.0) % 100));
            ++counts_.statuses;
        }
    }

    // Streams of raw results that the round interleaves: one per AoA and CL
    // AoA measurement, and one holding the HADM procedures one after another.
    std::vector<std::vector<std::string>> streams;
    std::vector<std::string> hadm_stream;
    const std::uint64_t channel_hop = round_ * 7;
    for (std::size_t k = 0; k < scene_.devices.size(); ++k) {
        const auto& device = scene_.devices[k];
        const Position where = position_at(device, t);
        for (const bool cl_aoa : {false, true}) {
            if (!(cl_aoa ? device.cl_aoa : device.aoa)) continue;
            AoaMeasurement m;
            m.cl_aoa = cl_aoa;
            m.identifier = device.identifier;
            m.handle = cl_aoa ? device.sync_handle : device.conn_handle;
            // Spreads the measurements over channels 0 to 36. In the first round the hop is 7, so
            // the second device's CL AoA gets 7 + 3 + 11 = 21; in the fifth its AoA gets 35 + 3 =
            // 38, which wraps to 1.
            m.channel = static_cast<int>((channel_hop + 3 * k + (cl_aoa ? 11 : 0)) % 37);
            m.rssi = rssi_for_distance(where.distance_m, rng_);
            m.samples = simulate_aoa_samples(where.angle_deg, m.channel, scene_.aoa_samples, scene_.aoa_array, rng_);
            auto chunks = aoa_chunk_texts(m);
            // Twins are counted when they are emitted instead. The simulation draws above are made
            // in either mode, so the same seed and scene give matching measurements.
            if (!options_.plain_twins) {
                (cl_aoa ? counts_.cl_aoa_chunks : counts_.aoa_chunks) += chunks.size();
                ++(cl_aoa ? counts_.cl_aoa_measurements : counts_.aoa_measurements);
            }
            streams.push_back(std::move(chunks));
        }
        if (device.hadm) {
            const auto procedure = simulate_hadm_procedure(where.distance_m, scene_.tone_antenna_config_id, rng_);
            const bool reflector_first = std::bernoulli_distribution(0.5)(rng_);
            auto texts = hadm_procedure_texts(device.identifier, device.conn_handle, scene_.tone_antenna_config_id,
                                              procedure, scene_.hadm_tones_per_message, reflector_first);
            if (!options_.plain_twins) {
                counts_.hadm_messages += texts.size();
                ++counts_.hadm_procedures;
            }
            std::ranges::move(texts, std::back_inserter(hadm_stream));
        }
    }
    if (!hadm_stream.empty()) streams.push_back(std::move(hadm_stream));

    // Takes the text at position step from each stream that is long enough. Streams A, B and C of
    // 3, 1 and 2 texts come out as A0 B0 C0 A1 C1 A2, and the step that finds no text ends the
    // loop. Order within a stream is kept, which keeps HADM procedures one after another.
    for (std::size_t step = 0;; ++step) {
        bool any = false;
        for (auto& stream : streams) {
            if (step >= stream.size()) continue;
            any = true;
            if (options_.plain_twins) {
                emit(plain_twin(std::move(stream[step])));
                ++counts_.plain_twins;
            } else {
                emit(std::move(stream[step]));
            }
        }
        if (!any) break;
    }
    return out;
}

}  // namespace webproxy::tools
