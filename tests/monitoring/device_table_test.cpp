/*
 * Feeds hand-made events into a DeviceTable and checks what the table keeps, drops and computes
 * from them. Time comes from the time points stamped on the events and passed to the queries, so
 * ten-minute limits and five-second steps are tested without waiting. The first tests push the
 * table to its limits on devices, age, outcomes and heap bytes; the next ones cover identifier
 * keys and the figures that devices_document and devices_summary read out. The last test turns to
 * DeviceFeed, whose take() hands over the queued events and leaves the feed empty.
 */
#include "monitoring/device_table.hpp"

#include <malloc.h>

#include <algorithm>
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "monitoring/device_feed.hpp"
#include "monitoring/device_view.hpp"
#include "tests/support/process_resources.hpp"

namespace webproxy {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// 1000 hours is 3,600,000 s: far enough from the clock's epoch that looking back ten minutes stays
// positive, and a whole number of five-second steps, which the sparkline checks below rely on.
const DeviceClock::time_point t0 = DeviceClock::time_point(std::chrono::hours(1000));

// The identifier goes through key_of here, so the event carries the same bounded text that the
// tests later pass to find().
DeviceEvent event(DeviceEvent::Kind kind, Feature feature, const Value& identifier, DeviceClock::time_point time) {
    DeviceEvent e;
    e.kind = kind;
    e.feature = feature;
    e.identifier = DeviceTable::key_of(identifier);
    e.time = time;
    return e;
}

// Leaves the aoa contents unset: such an event moves the counts, the RSSI and the time last seen,
// but brings no samples.
DeviceEvent aoa(const Value& identifier, DeviceClock::time_point time, double rssi = -60, Feature f = Feature::aoa) {
    DeviceEvent e = event(DeviceEvent::Kind::aoa_measurement, f, identifier, time);
    e.rssi = rssi;
    return e;
}

// The zero defaults serve failed outcomes, whose distance and RSSI must not reach the device's
// figures.
DeviceEvent hadm(const Value& identifier, DeviceClock::time_point time, bool succeeded, double rtt = 0,
                 double rssi = 0) {
    DeviceEvent e = event(DeviceEvent::Kind::hadm_outcome, Feature::hadm, identifier, time);
    e.succeeded = succeeded;
    e.rtt_mean_raw = rtt;
    e.rssi = rssi;
    return e;
}

// key_of leaves this text as it is, so tests can look a device up by the literal "dev-1".
Value id(int n) { return Value("dev-" + std::to_string(n)); }

// The order of eviction follows the last event, not the first: dev-0 is the oldest entry until it
// is seen again at 2 s, which leaves dev-1 and then dev-2 as the next to go.
TEST(DeviceTableBounds, KeepsAThousandPushingOutTheLeastRecentlySeen) {
    DeviceTable table;
    for (int n = 0; n < 1000; ++n) table.apply(aoa(id(n), t0 + n * 1ms));
    table.apply(aoa(id(0), t0 + 2s));  // seen again: now the most recent
    table.apply(aoa(id(1000), t0 + 3s));
    EXPECT_EQ(table.size(), 1000u);
    EXPECT_NE(table.find("dev-0"), nullptr);
    EXPECT_EQ(table.find("dev-1"), nullptr);
    EXPECT_NE(table.find("dev-1000"), nullptr);
    table.apply(aoa(id(1001), t0 + 4s));
    EXPECT_EQ(table.find("dev-2"), nullptr);
    // The evictions happened at 3 s and 4 s, so both still count at 5 s and both are more than ten
    // minutes old at 11 min.
    EXPECT_EQ(table.left_out(t0 + 5s), 2u);
    EXPECT_EQ(table.left_out(t0 + 11min), 0u);  // counted for ten minutes
    std::vector<std::string> latest;
    // The walk visits the whole table, so the callback itself stops collecting after three names.
    table.for_each_latest_first([&](const Device& d) {
        if (latest.size() < 3) latest.push_back(d.identifier);
    });
    EXPECT_THAT(latest, ElementsAre("dev-1001", "dev-1000", "dev-0"));
}

// The limit is inclusive: a device last seen at t0 is still there 1 ms before ten minutes and gone
// at exactly ten.
TEST(DeviceTableBounds, ForgetsADeviceUnseenForTenMinutes) {
    DeviceTable table;
    table.apply(aoa(id(1), t0));
    // A dropped chunk counts as a sighting too: it alone creates dev-2 and keeps it one second
    // longer than dev-1.
    table.apply(event(DeviceEvent::Kind::chunk_dropped, Feature::cl_aoa, id(2), t0 + 1s));
    table.expire(t0 + 10min - 1ms);
    EXPECT_EQ(table.size(), 2u);
    table.expire(t0 + 10min);
    EXPECT_EQ(table.find("dev-1"), nullptr);
    EXPECT_NE(table.find("dev-2"), nullptr);
    table.expire(t0 + 10min + 1s);
    EXPECT_EQ(table.size(), 0u);
}

// Of outcomes 0 to 24 the last twenty stay, so the oldest one kept is number 5, at t0 + 5 s.
TEST(DeviceTableBounds, KeepsTheLatestTwentyHadmOutcomes) {
    DeviceTable table;
    for (int n = 0; n < 25; ++n) table.apply(hadm(id(1), t0 + n * 1s, n % 5 != 0, 2.0));
    const Device& d = *table.find("dev-1");
    ASSERT_EQ(d.hadm_outcomes.size(), DeviceTable::kept_outcomes);
    EXPECT_EQ(d.hadm_outcomes.front().time, t0 + 5s);
    // Outcomes 0, 5, 10, 15 and 20 failed. The total still includes number 0, which has already
    // left the list, so it cannot be recounted from the kept outcomes.
    EXPECT_EQ(d.hadm_subset_failures, 5u);
}

// A thousand devices, each with the largest measurements it may keep: within
// the stated bound (the heap counted by the allocator).
TEST(DeviceTableBounds, AThousandFullDevicesStayWithinTheStatedBytes) {
    if (test::sanitized_build) GTEST_SKIP() << "the sanitizers' allocators keep their own books";
    std::string chunk = "[";
    for (int k = 0; k < 64; ++k) chunk += std::string(k ? ", " : "") + "{\"i\": 1, \"q\": 2}";
    chunk += "]";
    // Twenty chunks of 64 samples at offsets 0, 64, ... 1216 make 1280 samples, with handle and
    // channel at their longest shown size. A fresh handover is built per event because the event
    // takes ownership of it.
    const auto full_aoa = [&] {
        auto handover = std::make_unique<AoaHandover>();
        handover->handle = Value(std::string(DeviceTable::max_shown_value_bytes, 'h'));
        handover->channel = Value(std::string(DeviceTable::max_shown_value_bytes, 'c'));
        for (int k = 0; k < 20; ++k) handover->chunks.push_back({std::to_string(64 * k), Value::written(chunk), 1});
        return handover;
    };
    const auto full_hadm = [] {
        auto drawing = std::make_unique<HadmDrawing>();
        drawing->paths = 4;
        drawing->tones.resize(DeviceTable::max_hadm_tones);
        return drawing;
    };
    DeviceTable table;
    // Read after the chunk text is built and before the first event, so the difference taken later
    // is what the devices hold.
    const std::size_t before = mallinfo2().uordblks;
    for (int n = 0; n < 1000; ++n) {
        // 10000000 + n has eight digits for n below 1000, so the identifier is exactly
        // max_identifier_bytes long and differs from device to device.
        const Value identifier(std::string(DeviceTable::max_identifier_bytes - 8, 'x') + std::to_string(10000000 + n));
        // The latest measurement is kept per feature, so a full device needs samples under both
        // AoA features.
        for (const Feature f : {Feature::aoa, Feature::cl_aoa}) {
            DeviceEvent e = aoa(identifier, t0 + n * 1ms, -50, f);
            e.aoa = full_aoa();
            table.apply(std::move(e));
        }
        // Twenty-five outcomes overfill the list of twenty, so the figure includes a device whose
        // old outcomes have been pushed out.
        for (int k = 0; k < 25; ++k) {
            DeviceEvent e = hadm(identifier, t0 + n * 1ms, true, 2.0);
            e.hadm = full_hadm();
            table.apply(std::move(e));
        }
    }
    const std::size_t used = mallinfo2().uordblks - before;
    ASSERT_EQ(table.size(), 1000u);
    // Shows that the samples really arrived in the table; without this, a low byte count could
    // simply mean empty devices.
    EXPECT_EQ(table.find(DeviceTable::key_of(Value(std::string(DeviceTable::max_identifier_bytes - 8, 'x') + "10000000")))
                  ->latest_aoa[1]->samples.size(),
              DeviceTable::max_aoa_samples);
    EXPECT_LE(used, 1000 * DeviceTable::max_device_bytes);
    // The lower limit keeps the constant honest: if devices shrink to under half of
    // max_device_bytes, the bound has to be lowered with them.
    EXPECT_GT(used, 1000 * DeviceTable::max_device_bytes / 2) << "the bound is far from what a full device takes";
}

TEST(DeviceTableKeys, IdentifiersAreShownAsTextBoundedAndValidUtf8) {
    EXPECT_EQ(DeviceTable::key_of(Value("01:AB:23")), "01:AB:23");
    EXPECT_EQ(DeviceTable::key_of(Value(42)), "42");
    // The byte ff is not valid UTF-8 and becomes the three-byte replacement character. The literal
    // is split because "\xffb" would be read as one hex escape.
    EXPECT_EQ(DeviceTable::key_of(Value(std::string("a\xff" "b"))), "a\xef\xbf\xbd" "b");
    const std::string long_a(300, 'a');
    std::string long_b = long_a;
    long_b.back() = 'b';
    const std::string key_a = DeviceTable::key_of(Value(long_a));
    EXPECT_LE(key_a.size(), DeviceTable::max_identifier_bytes);
    EXPECT_EQ(key_a.substr(0, 100), long_a.substr(0, 100));
    // The two texts differ in their last byte alone, far behind the shared prefix. Shortened keys
    // must still differ, or two devices would be merged into one row.
    EXPECT_NE(key_a, DeviceTable::key_of(Value(long_b)));
    // A cut never splits a character: the key is its own key.
    std::string accents = "x";
    // The leading x puts the two-byte characters at odd offsets, so a cut at an even length would
    // land inside one.
    for (int n = 0; n < 100; ++n) accents += "\xc3\xa9";
    const std::string key_e = DeviceTable::key_of(Value(accents));
    EXPECT_LE(key_e.size(), DeviceTable::max_identifier_bytes);
    // Half a character at the cut would be replaced on the second pass and change the key. A key
    // that maps to itself can be taken from a row and used for a lookup.
    EXPECT_EQ(DeviceTable::key_of(Value(key_e)), key_e);
}

// A scripted run of one device: the figures the row shows.
TEST(DeviceTableFigures, FollowTheEventsOfADevice) {
    DeviceTable table;
    const Value dev("01:AB");
    // The drops come before any measurement, to show that they are counted apart and do not start
    // the measurement rates.
    table.apply(event(DeviceEvent::Kind::chunk_dropped, Feature::aoa, dev, t0));
    table.apply(event(DeviceEvent::Kind::chunk_dropped, Feature::aoa, dev, t0 + 100ms));
    table.apply(event(DeviceEvent::Kind::chunk_dropped, Feature::cl_aoa, dev, t0 + 200ms));
    for (int n = 0; n < 20; ++n) table.apply(aoa(dev, t0 + 1s + n * 500ms, -60 - n));  // 2 a second for 10 s
    table.apply(hadm(dev, t0 + 12s, true, 3.5, -55.0));
    table.apply(hadm(dev, t0 + 13s, false));
    table.apply(hadm(dev, t0 + 14s, true, 4.5, -57.0));
    table.apply(hadm(dev, t0 + 14s + 500ms, false));

    // The last event is at 14.5 s, so the device is 0.5 s old at this moment, and last_seen is the
    // wall time less that age.
    const DeviceNow now{t0 + 15s, std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
    const Value row = devices_document(table, now, 7)["list"].as_array().at(0);
    EXPECT_EQ(row["identifier"], Value("01:AB"));
    // cl_aoa is listed on the strength of its one dropped chunk, although its measurement count is
    // 0 and its RSSI is null.
    EXPECT_EQ(row["features"], Value(Array{Value("aoa"), Value("cl_aoa"), Value("hadm")}));
    EXPECT_EQ(row["measurements"]["aoa"], Value(20));
    EXPECT_EQ(row["measurements"]["hadm"], Value(4));
    EXPECT_EQ(row["measurements"]["cl_aoa"], Value(0));
    // AoA: the measurements of seconds 6 to 15 (at 6.0, 6.5, ..., 10.5: ten)
    // over the time from the start of second 6 to now.
    EXPECT_DOUBLE_EQ(row["rates"]["aoa"].as_double(), 10.0 / 9.0);
    // HADM: four since its first at 12 s, three seconds ago.
    EXPECT_DOUBLE_EQ(row["rates"]["hadm"].as_double(), 4.0 / 3.0);
    EXPECT_EQ(row["chunks_dropped"]["aoa"], Value(2));
    EXPECT_EQ(row["chunks_dropped"]["cl_aoa"], Value(1));
    EXPECT_EQ(row["hadm_subset_failures"], Value(2));
    // The value of the success at 14 s. The failure at 14.5 s is newer but brings no distance, so
    // it leaves this and the RSSI alone.
    EXPECT_EQ(row["hadm_rtt_mean_raw"], Value(4.5));
    EXPECT_EQ(row["hadm_rssi"], Value(-57.0));
    // The last of the twenty measurements: -60 - 19.
    EXPECT_EQ(row["aoa_rssi"], Value(-79.0));
    EXPECT_TRUE(row["cl_aoa_rssi"].is_null());
    EXPECT_DOUBLE_EQ(row["last_seen"].as_double(), 1'700'000'000 - 0.5);
    EXPECT_DOUBLE_EQ(row["age_s"].as_double(), 0.5);
    // The sparkline: five-second means, the last step the one of now (15 s
    // from t0, itself a multiple of five seconds): 12 s and 14 s share the step before.
    const Array& history = row["rtt_history"].as_array();
    ASSERT_EQ(history.size(), ValueHistory::points);
    EXPECT_TRUE(history.back().is_null());
    EXPECT_DOUBLE_EQ(history[history.size() - 2].as_double(), 4.0);
    // The failures at 13 s and 14.5 s add no points; a zero from them would have pulled the mean
    // below 4.0.
    EXPECT_EQ(std::count_if(history.begin(), history.end(), [](const Value& v) { return !v.is_null(); }), 1);

    // missed_events is the number handed in by the caller, since the table cannot know what the
    // feed had to turn away.
    const Value status = devices_summary(table, now, 7);
    EXPECT_EQ(status["active"], Value(1));
    EXPECT_EQ(status["missed_events"], Value(7));
    EXPECT_EQ(status["limit"], Value(1000));
    EXPECT_FALSE(status.as_object().contains("list"));

    // Five minutes on, the distances are out of the sparkline.
    const DeviceNow later{t0 + 15s + 5min, now.wall + 5min};
    const Value later_row = devices_document(table, later, 0)["list"].as_array().at(0);
    const Array& later_history = later_row["rtt_history"].as_array();
    EXPECT_TRUE(std::all_of(later_history.begin(), later_history.end(), [](const Value& v) { return v.is_null(); }));
    EXPECT_DOUBLE_EQ(later_row["rates"]["aoa"].as_double(), 0.0);
}

// The monotonic clock counts from boot: in the first five minutes the
// sparkline's five-minute ring reaches back before the clock's epoch. A
// device's distance and its history hold at any clock age, the steps before
// the first value stay empty, and the next step takes the next value.
TEST(DeviceTableFigures, KeepTheDistanceHistoryAtAnyClockAge) {
    // Sixty five-second steps fill the ring, so the oldest starts 295 s before the current one. At
    // age 295 s it starts exactly at the epoch; at 294 s, in the step from 290 s, it starts at -5
    // s.
    const std::chrono::seconds ages[] = {0s, 15s, 120s, 280s, 294s, 295s, 24h};
    for (const auto age : ages) {
        SCOPED_TRACE("clock age " + std::to_string(age.count()) + " s");
        const DeviceClock::time_point t{age};
        DeviceTable table;
        table.apply(hadm(id(1), t, true, 3.5, -55.0));
        // The reference is used again after the second event, so the table must update a known
        // device in place.
        const Device& d = *table.find("dev-1");
        EXPECT_EQ(d.hadm_rtt_mean_raw, 3.5);
        EXPECT_EQ(d.hadm_rssi, -55.0);
        EXPECT_EQ(d.figures(Feature::hadm).measurements, 1u);
        // means() returns the steps oldest first, with NaN for a step without values; the last
        // entry is the step holding the given time.
        const auto first = d.rtt_history.means(t);
        EXPECT_EQ(first.back(), 3.5);
        EXPECT_TRUE(std::all_of(first.begin(), first.end() - 1, [](double x) { return std::isnan(x); }));

        // Exactly one step later the first value moves one place towards the front and must not be
        // averaged with the new one.
        table.apply(hadm(id(1), t + ValueHistory::step, true, 4.5, -56.0));
        const auto second = d.rtt_history.means(t + ValueHistory::step);
        EXPECT_EQ(second[ValueHistory::points - 2], 3.5);
        EXPECT_EQ(second.back(), 4.5);
        EXPECT_TRUE(std::all_of(second.begin(), second.end() - 2, [](double x) { return std::isnan(x); }));
    }
}

// Two limits are at work: past max_events the event itself is lost and counted as missed, while
// past max_bytes it is kept without its samples.
TEST(DeviceFeedBounds, CountsWhatItCannotHold) {
    DeviceFeed feed;
    for (std::size_t n = 0; n < DeviceFeed::max_events + 3; ++n) feed.chunk_dropped(Feature::aoa, Value("x"));
    EXPECT_EQ(feed.missed(), 3u);
    EXPECT_EQ(feed.take().size(), DeviceFeed::max_events);
    EXPECT_TRUE(feed.take().empty());

    // Contents past the byte bound go without their samples; the figures still count.
    // Each measurement's samples take two sevenths of the bound: three fit.
    std::string text(DeviceFeed::max_bytes * 2 / 7, ' ');
    // Brackets around blanks are a valid, empty JSON array, so the text is large in bytes without
    // holding a sample.
    text.front() = '[';
    text.back() = ']';
    const Value samples = Value::written(std::move(text));
    Object offsets;
    offsets.set("0", samples);
    Object acc_data;
    acc_data.set("rssi", Value(Array{Value(-50)}));
    acc_data.set("samplesLength", Value(1));
    acc_data.set("offset_vs_samples", Value(std::move(offsets)));
    Object packet;
    packet.set("acc_data", Value(std::move(acc_data)));
    for (int n = 0; n < 5; ++n) feed.aoa_measurement(Feature::aoa, Value("x"), Value(packet));
    const auto events = feed.take();
    ASSERT_EQ(events.size(), 5u);
    // Three times two sevenths is six sevenths of the bound; a fourth would make eight sevenths.
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const DeviceEvent& e) { return e.aoa != nullptr; }), 3);
    EXPECT_EQ(feed.contents_skipped(), 2u);
    // The last event is one of the two without samples, and its RSSI is still there.
    EXPECT_EQ(events.back().rssi, -50.0);
}

}  // namespace
}  // namespace webproxy
