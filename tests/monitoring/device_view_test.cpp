/*
 * Sends measurements with known values through a DeviceFeed into a DeviceTable and compares the
 * JSON that device_document builds with figures worked out from the input. The AoA tests use a
 * small two-chunk packet and look at sample order, antennas and which measurement is kept. The
 * HADM test generates tones for a chosen distance and expects the phases, amplitudes and distance
 * back. The final test calls unwrapped_phase directly, with jumps and a gap.
 */
#include "monitoring/device_view.hpp"

#include <cmath>
#include <complex>
#include <numbers>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "formats/json_writer.hpp"
#include "monitoring/device_feed.hpp"

namespace webproxy {
namespace {

using namespace std::chrono_literals;

// The feed's events filed into a table, as the monitoring thread does.
void drain(DeviceFeed& feed, DeviceTable& table) {
    // take() empties the feed, and device_document reads the table alone, so this has to run
    // between feeding and looking.
    table.apply_all(feed.take());
}

// A null becomes NAN instead of being skipped, so positions still line up with the other series of
// the document.
std::vector<double> numbers_of(const Value& array) {
    std::vector<double> out;
    for (const Value& v : array.as_array()) out.push_back(v.is_null() ? NAN : v.as_double());
    return out;
}

// Samples as the router keeps them: written.
Value samples(const std::vector<std::pair<int, int>>& iq) {
    Array array;
    for (const auto& [i, q] : iq) {
        Object sample;
        sample.set("i", Value(i));
        sample.set("q", Value(q));
        array.emplace_back(std::move(sample));
    }
    return Value::written(to_packet_text(Value(std::move(array))));
}

// An AoA packet of 34 samples whose chunk at 32 (antenna 2) came before the
// one at 0 (antenna 1).
Value aoa_packet(const char* ant_type, Array antenna) {
    // i is k + 1 and so never zero, which gives each sample a defined phase; the pairs differ from
    // one another, so a sample put in the wrong place shows up.
    std::vector<std::pair<int, int>> first;
    for (int k = 0; k < 32; ++k) first.emplace_back(k + 1, 2 * k - 5);
    Object offsets;
    // Set before offset 0 on purpose: the antenna list follows the order of arrival, not that of
    // the offsets.
    offsets.set("32", samples({{3, 4}, {-1, 0}}));
    offsets.set("0", samples(first));
    Object acc_data;
    acc_data.set("rssi", Value(Array{Value(-50), Value(-54.5)}));
    acc_data.set("antenna", Value(std::move(antenna)));
    acc_data.set("samplesLength", Value(34));
    acc_data.set("offset_vs_samples", Value(std::move(offsets)));
    Object packet;
    packet.set("feature", Value("aoa"));
    packet.set("ant_type", Value(ant_type));
    packet.set("identifier", Value("01:AB"));
    packet.set("connHandle", Value(7));
    packet.set("channel", Value(12));
    packet.set("acc_data", Value(std::move(acc_data)));
    return Value(std::move(packet));
}

// Samples must come out sorted by offset and each with its chunk's antenna: {2, 1} in order of
// arrival means antenna 2 for samples 32 and 33, and antenna 1 for 0 to 31.
TEST(DeviceDocument, AoaMeasurementAsDrawn) {
    DeviceFeed feed;
    DeviceTable table;
    feed.aoa_measurement(Feature::aoa, Value("01:AB"),
                         aoa_packet("lumarq_aoa_triangular_ant", Array{Value(2), Value(1)}));
    drain(feed, table);
    const auto document = device_document(table, "01:AB", DeviceNow{});
    ASSERT_TRUE(document);
    const Value& aoa = (*document)["aoa"];
    EXPECT_TRUE((*document)["cl_aoa"].is_null());
    EXPECT_TRUE((*document)["hadm"].is_null());
    // The mean of the packet's two values, -50 and -54.5.
    EXPECT_EQ((*document)["aoa_rssi"], Value(-52.25));
    EXPECT_EQ(aoa["connHandle"], Value(7));
    EXPECT_EQ(aoa["channel"], Value(12));
    EXPECT_EQ(aoa["samplesLength"], Value(34));
    EXPECT_EQ(aoa["cut"], Value(false));

    const auto index = numbers_of(aoa["index"]);
    const auto i = numbers_of(aoa["i"]);
    const auto q = numbers_of(aoa["q"]);
    const auto amplitude = numbers_of(aoa["amplitude"]);
    const auto phase = numbers_of(aoa["phase"]);
    const auto antenna = numbers_of(aoa["antenna"]);
    ASSERT_EQ(index.size(), 34u);
    for (int k = 0; k < 32; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(index[k], k);
        EXPECT_EQ(i[k], k + 1);
        EXPECT_EQ(q[k], 2 * k - 5);
        EXPECT_NEAR(amplitude[k], std::sqrt((k + 1.0) * (k + 1.0) + (2.0 * k - 5) * (2.0 * k - 5)), 1e-9);
        // Comparing cosine and sine checks the angle in its full circle without depending on which
        // multiple of two pi the view picks.
        EXPECT_NEAR(std::cos(phase[k]) * amplitude[k], k + 1.0, 1e-9);
        EXPECT_NEAR(std::sin(phase[k]) * amplitude[k], 2.0 * k - 5, 1e-9);
        EXPECT_EQ(antenna[k], 1);
    }
    EXPECT_EQ(index[32], 32);
    EXPECT_EQ(amplitude[32], 5.0);
    EXPECT_NEAR(phase[32], 0.9272952180016122, 1e-12);  // atan(4/3)
    // The sample {-1, 0} lies on the negative axis; a plain atan(q/i) would give 0 here.
    EXPECT_NEAR(phase[33], std::numbers::pi, 1e-12);
    EXPECT_EQ(antenna[32], 2);
    EXPECT_EQ(antenna[33], 2);
}

// Two ways to lose the match between chunks and antennas: an antenna type whose two entries are
// both 6, and three entries for two chunks. The samples are drawn all the same, with antenna null
// rather than a guess.
TEST(DeviceDocument, AntennaUnknownUnlessEachChunkNamedItOnce) {
    for (const auto& [ant_type, antenna] :
         {std::pair{"linear_4", Array{Value(6), Value(6)}},
          std::pair{"lumarq_aoa_triangular_ant", Array{Value(1), Value(2), Value(1)}}}) {
        DeviceFeed feed;
        DeviceTable table;
        feed.aoa_measurement(Feature::cl_aoa, Value("01:AB"), aoa_packet(ant_type, antenna));
        drain(feed, table);
        const Value cl_aoa = (*device_document(table, "01:AB", DeviceNow{}))["cl_aoa"];
        EXPECT_EQ(cl_aoa["antenna_told"], Value(false)) << ant_type;
        EXPECT_TRUE(cl_aoa["antenna"].is_null()) << ant_type;
        EXPECT_EQ(cl_aoa["index"].as_array().size(), 34u);
    }
}

TEST(DeviceDocument, TheLastMeasurementHandedOverIsDrawn) {
    DeviceFeed feed;
    DeviceTable table;
    Value first = aoa_packet("linear_4", Array{Value(6), Value(6)});
    first.as_object().set("channel", Value(13));
    feed.aoa_measurement(Feature::aoa, Value("01:AB"), first);
    // The feature argument decides where the measurement is filed; the packet's own text still
    // says aoa.
    feed.aoa_measurement(Feature::cl_aoa, Value("01:AB"), first);
    feed.aoa_measurement(Feature::aoa, Value("01:AB"), aoa_packet("linear_4", Array{Value(6), Value(6)}));
    drain(feed, table);
    const Value document = *device_document(table, "01:AB", DeviceNow{});
    // Channel 12 came second under aoa and replaced 13, while cl_aoa keeps its own latest. Both
    // aoa measurements are counted although one is drawn.
    EXPECT_EQ(document["aoa"]["channel"], Value(12));
    EXPECT_EQ(document["cl_aoa"]["channel"], Value(13));
    EXPECT_EQ(document["measurements"]["aoa"], Value(2));
}

// An identifier that is not in the table gives an empty result rather than an empty document, so a
// caller can tell the two apart.
TEST(DeviceDocument, UnknownIdentifierHasNone) {
    DeviceTable table;
    EXPECT_FALSE(device_document(table, "nobody", DeviceNow{}));
    EXPECT_FALSE(device_document(table, "", DeviceNow{}));
}

// An HADM analysis of a device at 7.3 m: tones at 2402 to 2476 MHz, two
// antenna paths with phases of their own, the two sides' local phases
// cancelling in the product.
struct HadmCase {
    static constexpr double distance = 7.3;
    static constexpr std::size_t tones = 75;
    static constexpr std::size_t paths = 2;
    std::vector<double> freq, rtt_dist, iq;  // iq: i_i_p, i_q_p, r_i_p, r_q_p per path, tone after tone

    // The signal covers the distance twice, hence 4 pi and not 2 pi. From one tone to the next, 1
    // MHz apart, the phase falls by about 0.31 rad, well below pi, so unwrapping has a single
    // answer.
    static double two_way_phase(double mhz) { return -4 * std::numbers::pi * mhz * 1e6 * distance / 3e8; }

    HadmCase() {
        for (std::size_t k = 0; k < tones; ++k) {
            const double mhz = 2402.0 + static_cast<double>(k);
            freq.push_back(mhz);
            // Cycles through 0, 3.125 and 6.25, so that a shifted or reordered series would be
            // noticed.
            rtt_dist.push_back(3.125 * static_cast<double>(k % 3));
            for (std::size_t p = 0; p < paths; ++p) {
                // Added on one side and subtracted on the other, this drops out when the two sides
                // are multiplied; what remains is the two-way phase plus 0.7 rad for the second
                // path.
                const double local = 0.4 * static_cast<double>(k);
                const auto initiator = std::polar(100.0, two_way_phase(mhz) / 2 + local + 0.7 * static_cast<double>(p));
                const auto reflector = std::polar(50.0 + static_cast<double>(p), two_way_phase(mhz) / 2 - local);
                // Eight numbers per tone: four for path 0, then four for path 1. The index used in
                // the test below depends on this order.
                iq.insert(iq.end(), {initiator.real(), initiator.imag(), reflector.real(), reflector.imag()});
            }
        }
    }
    HadmTones analysed() const { return {paths, freq, rtt_dist, iq}; }
};

// A success with tones is followed by a failure without any, so everything checked here also shows
// that the failure replaced neither the drawing nor the last distance and RSSI.
TEST(DeviceDocument, HadmAnalysisAsDrawn) {
    const HadmCase c;
    DeviceFeed feed;
    DeviceTable table;
    const HadmTones analysed = c.analysed();
    feed.hadm_outcome(Value("01:AB"), true, 3.125, -61.5, &analysed);
    feed.hadm_outcome(Value("01:AB"), false, 0, 0, nullptr);  // keeps the drawing
    drain(feed, table);
    const auto document = device_document(table, "01:AB", DeviceNow{});
    ASSERT_TRUE(document);
    const Value& hadm = (*document)["hadm"];
    EXPECT_EQ(hadm["rtt_mean_raw"], Value(3.125));
    EXPECT_EQ(hadm["rssi"], Value(-61.5));
    EXPECT_EQ(hadm["paths"], Value(2));
    const auto freq = numbers_of(hadm["freq"]);
    const auto dist = numbers_of(hadm["i_rtt_dist"]);
    ASSERT_EQ(freq.size(), HadmCase::tones);
    ASSERT_EQ(dist.size(), HadmCase::tones);
    for (std::size_t k = 0; k < HadmCase::tones; ++k) {
        EXPECT_EQ(freq[k], 2402.0 + static_cast<double>(k));
        EXPECT_EQ(dist[k], 3.125 * static_cast<double>(k % 3));
    }
    const Array& paths = hadm["path_series"].as_array();
    ASSERT_EQ(paths.size(), 2u);
    for (std::size_t p = 0; p < 2; ++p) {
        SCOPED_TRACE(p);
        const auto phase = numbers_of(paths[p]["phase"]);
        const auto initiator = numbers_of(paths[p]["initiator_amplitude"]);
        const auto reflector = numbers_of(paths[p]["reflector_amplitude"]);
        ASSERT_EQ(phase.size(), HadmCase::tones);
        // Unwrapped: the true two-way phase up to one constant (the path's own phase).
        for (std::size_t k = 0; k < HadmCase::tones; ++k) {
            const double mhz = freq[k];
            // I/Q kept as floats: about seven digits.
            EXPECT_NEAR(phase[k] - phase[0], HadmCase::two_way_phase(mhz) - HadmCase::two_way_phase(2402), 1e-5);
            EXPECT_NEAR(initiator[k], 100.0, 1e-4);
            EXPECT_NEAR(reflector[k], 50.0 + static_cast<double>(p), 1e-4);
        }
        // The tolerance of 1e-5 m holds only if the view turns slope into metres with the same
        // rounded 3e8 as two_way_phase; the exact speed of light would shift 7.3 m by about 5 mm.
        EXPECT_NEAR(paths[p]["slope_distance"].as_double(), HadmCase::distance, 1e-5);
        // Tone 3 begins at 3 * 4 * 2 = 24, so this reads i_i at 24 for path 0 and at 28 for path
        // 1. The cast matches the precision the drawing is kept in.
        EXPECT_EQ(numbers_of(paths[p]["i_i"])[3], static_cast<float>(c.iq[3 * 4 * HadmCase::paths + p * 4]));
    }
    const Value& procedures = (*document)["hadm_procedures"];
    // Both outcomes are kept, but one of them succeeded.
    EXPECT_EQ(procedures["kept"], Value(2));
    EXPECT_EQ(procedures["succeeded"], Value(1));
    EXPECT_EQ((*document)["hadm_subset_failures"], Value(1));
    EXPECT_EQ((*document)["hadm_rtt_mean_raw"], Value(3.125));
}

TEST(PhaseUnwrap, StepsStayBelowPiAndGapsArePassedOver) {
    const double pi = std::numbers::pi;
    const auto out = unwrapped_phase({3.0, -3.0, NAN, -1.0, 1.0, 3.0, -3.0});
    const std::vector<double> expected = {3.0, 2 * pi - 3, NAN, 2 * pi - 1, 2 * pi + 1, 2 * pi + 3, 4 * pi - 3};
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t k = 0; k < out.size(); ++k) {
        // NaN is not equal to itself, so the gap needs a check of its own.
        if (std::isnan(expected[k]))
            EXPECT_TRUE(std::isnan(out[k]));
        else
            EXPECT_NEAR(out[k], expected[k], 1e-12) << k;
    }
}

}  // namespace
}  // namespace webproxy
