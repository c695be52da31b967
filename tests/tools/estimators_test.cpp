// The engine stand-in's estimators recover the simulator's truth from the
// simulator's own data, and notice the faults a broken proxy would bring.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "formats/json_reader.hpp"
#include "formats/json_writer.hpp"
#include "tests/tools/hadm_reference.hpp"
#include "tools/common/backend_messages.hpp"
#include "tools/common/engine_answers.hpp"
#include "tools/common/estimators.hpp"

namespace webproxy::tools::test {
namespace {

// A tone configuration, which sets the number of antenna paths, and the true distance that the
// estimate must find again.
struct HadmCase {
    int config_id;
    double distance_m;
};

class HadmDistance : public ::testing::TestWithParam<HadmCase> {};

// Two independent ways to the distance are held against the truth: the phase slope, computed from
// the I/Q text, and the round-trip mean, which reference_vennic takes from the tick counts.
TEST_P(HadmDistance, PhaseSlopeAndRoundTripMeanRecoverTheDistance) {
    const auto [config_id, distance] = GetParam();
    // The generator is seeded once and runs on through the five procedures, so they differ from
    // each other while a failure can still be repeated.
    std::mt19937_64 rng(1000 + config_id);
    for (int procedure = 0; procedure < 5; ++procedure) {
        const auto p = simulate_hadm_procedure(distance, config_id, rng);
        const auto vennic = reference_vennic(p);
        // reference_vennic stops at 75 rows but may return fewer when too few tones qualify, so
        // this also proves that the simulated table was long enough.
        ASSERT_EQ(vennic.labels.size(), 75u);
        const auto estimate = estimate_hadm_distance(vennic.text);
        EXPECT_EQ(estimate.tones, 75);
        EXPECT_EQ(estimate.paths, hadm_antenna_paths(config_id));
        EXPECT_NEAR(estimate.distance_m, distance, 0.15) << "procedure " << procedure;
        // The tolerance is much wider than for the phase slope because the round-trip time is
        // counted in whole ticks, each worth metres.
        EXPECT_NEAR(vennic.rtt_mean_m, distance, 1.0) << "procedure " << procedure;
    }
}

INSTANTIATE_TEST_SUITE_P(ConfigsAndDistances, HadmDistance,
                         ::testing::Values(HadmCase{0, 0.8}, HadmCase{0, 6.3}, HadmCase{0, 19.0}, HadmCase{1, 4.2},
                                           HadmCase{3, 11.5}, HadmCase{5, 2.0}, HadmCase{7, 15.7}));

// The slope is taken along rising frequency. Rows left in table order must give an error, not a
// plausible but wrong distance.
TEST(HadmDistanceFaults, RowsOutOfFrequencyOrderAreRejected) {
    std::mt19937_64 rng(7);
    const auto p = simulate_hadm_procedure(5.0, 0, rng);
    EXPECT_THROW(estimate_hadm_distance(reference_vennic(p, {.keep_table_order = true}).text), std::runtime_error);
}

// With the offsets left in, the text is still well formed, so nothing is thrown. The fault shows
// only as an estimate more than 1 m off, far outside the 0.15 m allowed for a correct text.
TEST(HadmDistanceFaults, MissingDcCorrectionMissesTheDistanceByFar) {
    std::mt19937_64 rng(8);
    for (double distance : {2.0, 9.0, 17.0}) {
        const auto p = simulate_hadm_procedure(distance, 0, rng);
        const auto estimate = estimate_hadm_distance(reference_vennic(p, {.skip_dc_correction = true}).text);
        EXPECT_GT(std::abs(estimate.distance_m - distance), 1.0) << distance;
    }
}

TEST(HadmDistanceFaults, MalformedTextsAreRejected) {
    // In turn: no text, a header without the empty label column, a header without r_q_0, a row one
    // field short, a field that is no number, and a row labelled 99 after rows 1 and 2.
    for (const char* text : {"", "i_i_0,i_q_0,r_i_0,r_q_0\n1,1,1,1,1\n2,1,1,1,1\n",
                             ",i_i_0,i_q_0,r_i_0\n1,1,1,1\n2,1,1,1\n3,1,1,1\n",
                             ",i_i_0,i_q_0,r_i_0,r_q_0\n1,1,1,1\n2,1,1,1,1\n3,1,1,1,1\n",
                             ",i_i_0,i_q_0,r_i_0,r_q_0\n1,1,x,1,1\n2,1,1,1,1\n3,1,1,1,1\n",
                             ",i_i_0,i_q_0,r_i_0,r_q_0\n1,1,1,1,1\n2,1,1,1,1\n99,1,1,1,1\n"})
        EXPECT_THROW(estimate_hadm_distance(text), std::runtime_error) << text;
}

// The AoA packet that the proxy would build from the chunks, offsets in the given arrival order.
Value aoa_packet(const AoaMeasurement& m, const std::vector<int>& arrival) {
    // The chunks are made in sample order, so k picks the chunk at offset 32 * k for 624 samples.
    // Leaving a k out of arrival plays a lost chunk.
    const auto chunks = aoa_chunk_texts(m);
    Object offsets;
    for (int k : arrival) {
        const Value chunk = parse_json(chunks[k]);
        const auto& payload = chunk["message"]["payload"];
        // Keyed by the chunk's own offset written as text, so arrival changes the order of the
        // members but not which samples belong to which offset.
        offsets.set(std::to_string(payload["offset"].as_int64()), payload["samples"]);
    }
    Object acc;
    // The length of the whole measurement, even when arrival leaves chunks out; it is what a gap
    // can be measured against.
    acc.set("samplesLength", Value(static_cast<std::int64_t>(m.samples.size())));
    acc.set("offset_vs_samples", Value(std::move(offsets)));
    Object packet;
    packet.set("feature", Value(m.cl_aoa ? "cl_aoa" : "aoa"));
    packet.set("identifier", Value(m.identifier));
    packet.set("connHandle", Value(m.handle));
    packet.set("channel", Value(m.channel));
    packet.set("acc_data", Value(std::move(acc)));
    return Value(std::move(packet));
}

TEST(AoaAngle, RecoversTheAngleOnEveryKindOfChannel) {
    std::mt19937_64 rng(11);
    const AoaArray array;
    for (double angle : {-55.0, -20.0, 0.0, 7.5, 33.0, 58.0})
        for (int channel : {0, 10, 11, 36, 37, 39}) {
            const auto samples = simulate_aoa_samples(angle, channel, 624, array, rng);
            std::vector<std::complex<double>> z;
            for (const auto& s : samples) z.emplace_back(s.i, s.q);
            // The phase step between antennas depends on the wavelength, so the estimator needs
            // the frequency of the channel that the samples were made for.
            EXPECT_NEAR(estimate_aoa_angle_deg(z, ble_channel_frequency_hz(channel), array), angle, 1.0)
                << angle << " deg on channel " << channel;
        }
}

TEST(AoaAngle, PacketSamplesComeTogetherWhateverTheChunkOrder) {
    std::mt19937_64 rng(12);
    AoaMeasurement m;
    m.samples = simulate_aoa_samples(10.0, 5, 624, AoaArray{}, rng);
    std::vector<int> arrival(20);
    // Fully reversed: the chunk at offset 608 comes first and the one at offset 0 last. Joining
    // the samples by arrival would put them in the wrong places.
    for (int k = 0; k < 20; ++k) arrival[k] = 19 - k;
    const auto z = aoa_packet_samples(aoa_packet(m, arrival));
    ASSERT_EQ(z.size(), 624u);
    // Compared without tolerance, since joining must move the samples and not alter them.
    for (std::size_t s = 0; s < z.size(); ++s) ASSERT_EQ(z[s], std::complex<double>(m.samples[s].i, m.samples[s].q)) << s;

    arrival.pop_back();  // the chunk at offset 0 never came
    // The other 19 chunks hold 592 samples while samplesLength still says 624, so the gap at the
    // start must be refused and not closed up.
    EXPECT_THROW(aoa_packet_samples(aoa_packet(m, arrival)), std::runtime_error);
}

// Packets go through the whole text road: written as the proxy would, answered by the engine, then
// read back as a front end would. The numbers 41 and 42 are given by the caller and must return in
// the answer.
TEST(EngineAnswers, AnswerCarriesTheEstimatesAndReadsBack) {
    std::mt19937_64 rng(13);
    const auto p = simulate_hadm_procedure(7.0, 7, rng);
    const auto vennic = reference_vennic(p);
    Object hadm;
    hadm.set("feature", Value("hadm"));
    hadm.set("identifier", Value("01:AB:23:CD:45:EF"));
    hadm.set("connHandle", Value(3));
    hadm.set("rssi", Value(-60.5));
    hadm.set("algo", Value("phase_slope"));
    hadm.set("acc_data", Value(vennic.text));
    hadm.set("rtt_mean_raw", Value(vennic.rtt_mean_m));
    const std::string hadm_answer = engine_answer_text(to_packet_text(Value(hadm)), 41, AoaArray{});
    const auto a = read_engine_answer(hadm_answer);
    ASSERT_TRUE(a) << hadm_answer;
    EXPECT_EQ(a->number, 41u);
    EXPECT_EQ(a->feature, "hadm");
    EXPECT_EQ(a->identifier, "01:AB:23:CD:45:EF");
    EXPECT_TRUE(a->error.empty()) << a->error;
    ASSERT_TRUE(a->distance_m && a->rtt_distance_m);
    EXPECT_NEAR(*a->distance_m, 7.0, 0.15);
    // Exact, unlike the estimate above: this value is handed in with the packet and must survive
    // writing and reading unchanged.
    EXPECT_EQ(*a->rtt_distance_m, vennic.rtt_mean_m);

    AoaMeasurement m;
    m.cl_aoa = true;
    m.identifier = "02:AB:23:CD:45:F0";
    m.channel = 21;
    m.samples = simulate_aoa_samples(-30.0, m.channel, 624, AoaArray{}, rng);
    std::vector<int> arrival(20);
    for (int k = 0; k < 20; ++k) arrival[k] = k;
    const auto b = read_engine_answer(engine_answer_text(to_packet_text(aoa_packet(m, arrival)), 42, AoaArray{}));
    // Guards the dereference below; an answer that holds only an error has no angle.
    ASSERT_TRUE(b && b->angle_deg);
    EXPECT_EQ(b->feature, "cl_aoa");
    EXPECT_NEAR(*b->angle_deg, -30.0, 1.0);
}

// A bad packet must not go unanswered or throw. The cases are text that is not JSON, JSON that is
// no object, an unknown feature, and a HADM text with a header but no rows.
TEST(EngineAnswers, UnusablePacketsGetAnErrorAnswer) {
    for (const char* packet : {"not json", "[1, 2]", "{\"feature\": \"other\"}",
                               "{\"feature\": \"hadm\", \"identifier\": \"X\", \"acc_data\": \",i_i_0\\n\"}"}) {
        const std::string answer = engine_answer_text(packet, 1, AoaArray{});
        const auto a = read_engine_answer(answer);
        ASSERT_TRUE(a) << answer;
        EXPECT_FALSE(a->error.empty()) << answer;
        // Even an error answer must not contain the mark by which raw results are known.
        EXPECT_EQ(answer.find("RESULT_RAW"), std::string::npos);
    }
    // Text that is no answer gives an empty result: first JSON without the answer's mark, then the
    // mark in text that does not parse.
    EXPECT_FALSE(read_engine_answer("{\"identifier\": \"X\"}"));
    EXPECT_FALSE(read_engine_answer("\"engine_answer\" but not JSON"));
}

}  // namespace
}  // namespace webproxy::tools::test
