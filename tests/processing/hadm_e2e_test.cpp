// One HADM procedure through the running proxy: four raw results from the
// back end, one hadm packet at the engine, and the two capture files.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "formats/number_text.hpp"
#include "tests/support/back_end_messages.hpp"
#include "tests/support/feature_configuration.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/running_proxy.hpp"
#include "tests/support/scoped_umask.hpp"

namespace webproxy::test {
namespace {

constexpr int kTones = 80;
constexpr int kPaths = 4;  // tone antenna configuration 7

struct Side {
    std::string status = "PACKET_CORRECTLY_RECEIVED";
    long freq = 0;
    long pk_rssi = 0;
    long ticks = 0;
    double dc_i = 0, dc_q = 0;
    long ant_i[kPaths] = {};
    double ant_q[kPaths] = {};
};

struct ToneRow {
    Side i, r;
};

// A procedure with a few tones that must be left out: label 0, a repeated
// frequency (19 repeats 18), a status that does not qualify (4), sides that
// disagree on the frequency (44). That leaves 76 candidates; the walk takes 75.
std::vector<ToneRow> procedure() {
    std::vector<ToneRow> tones(kTones);
    for (int k = 0; k < kTones; ++k) {
        ToneRow& t = tones[k];
        t.i.freq = t.r.freq = 2402 + (k * 31) % 80;
        if (k % 13 == 7) t.r.status = "ONE_OR_MORE_BIT_ERROR";
        t.i.pk_rssi = -40 - (k * 7) % 25;
        t.r.pk_rssi = -50 - k % 9;
        t.i.ticks = 1180 + (k * 13) % 60;
        t.r.ticks = 1190 + k % 7;
        t.i.dc_i = ((k % 9) - 4) * 0.125;
        t.i.dc_q = ((k % 5) - 2) * 0.375;
        t.r.dc_i = ((k % 7) - 3) * 0.0625;
        t.r.dc_q = ((k % 3) - 1) * 1.5;
        for (int p = 0; p < kPaths; ++p) {
            t.i.ant_i[p] = 100 - 3 * k + 7 * p;
            t.i.ant_q[p] = -20.5 + k * 0.5 + p;
            t.r.ant_i[p] = 80 + 2 * k - p;
            t.r.ant_q[p] = 5.25 - 0.25 * k + p;
        }
    }
    tones[19].i.freq = tones[19].r.freq = tones[18].i.freq;
    tones[4].i.status = "SYNC_LOST";
    tones[44].r.freq += 1;
    return tones;
}

// One side's raw result holding tones offset .. offset + count - 1.
std::string raw_result(const std::vector<ToneRow>& tones, bool initiator, int offset, int count, int samples_length) {
    HadmMessage m;
    m.role = Value(initiator ? "HADM_INITIATOR" : "HADM_REFLECTOR");
    m.connHandle = Value(3);
    m.offset = Value(offset);
    m.samplesLength = Value(samples_length);
    m.numAntennaPaths = Value(kPaths);
    m.tones = make_tones(static_cast<std::size_t>(count), [&](std::size_t j) {
        const Side& s = initiator ? tones[offset + j].i : tones[offset + j].r;
        Tone t{Value(s.freq), Value(s.status), Value(s.pk_rssi), Value(s.ticks), Value(s.dc_i), Value(s.dc_q), {}, {}};
        for (int p = 0; p < kPaths; ++p) t.paths.emplace_back(Value(s.ant_i[p]), Value(s.ant_q[p]));
        return t;
    });
    return message_text(m);
}

// The four messages, two per role, the last one completing the table.
void send_procedure(TestBackEnd& back_end, const std::vector<ToneRow>& tones, int completing_samples_length) {
    back_end.send(raw_result(tones, true, 0, 40, kTones));
    back_end.send(raw_result(tones, false, 0, 40, kTones));
    back_end.send(raw_result(tones, true, 40, 40, kTones));
    back_end.send(raw_result(tones, false, 40, 40, completing_samples_length));
}

bool qualifies(const std::string& status) {
    return status == "PACKET_CORRECTLY_RECEIVED" || status == "ONE_OR_MORE_BIT_ERROR";
}

// The packet text worked out with plain loops.
std::string expected_packet(const std::vector<ToneRow>& tones) {
    std::vector<int> taken;
    std::set<long> freqs;
    for (int k = 1; k < kTones && taken.size() < 75; ++k) {
        const ToneRow& t = tones[k];
        if (!qualifies(t.i.status) || !qualifies(t.r.status) || t.i.freq != t.r.freq) continue;
        if (freqs.insert(t.i.freq).second) taken.push_back(k);
    }
    EXPECT_EQ(taken.size(), 75u);
    std::sort(taken.begin(), taken.end(), [&](int a, int b) { return tones[a].i.freq < tones[b].i.freq; });

    double rssi = 0, rtt = 0, dc[4] = {0, 0, 0, 0};
    for (int k : taken) {
        const ToneRow& t = tones[k];
        rssi += static_cast<double>(t.i.pk_rssi);
        rtt += 300000000.0 * (static_cast<double>(t.i.ticks) * 2.0833333333333335e-08 / 2);
        dc[0] += t.i.dc_i, dc[1] += t.i.dc_q, dc[2] += t.r.dc_i, dc[3] += t.r.dc_q;
    }
    for (double& d : dc) d /= 75;

    std::string acc = ",i_i_0,i_q_0,r_i_0,r_q_0,i_i_1,i_q_1,r_i_1,r_q_1,i_i_2,i_q_2,r_i_2,r_q_2,i_i_3,i_q_3,r_i_3,r_q_3\\n";
    for (int k : taken) {
        const ToneRow& t = tones[k];
        acc += std::to_string(k);
        for (int p = 0; p < kPaths; ++p) {
            acc += "," + number_text(static_cast<double>(t.i.ant_i[p]) - dc[0]);
            acc += "," + number_text(t.i.ant_q[p] - dc[1]);
            acc += "," + number_text(static_cast<double>(t.r.ant_i[p]) - dc[2]);
            acc += "," + number_text(t.r.ant_q[p] - dc[3]);
        }
        acc += "\\n";
    }
    return "{\"feature\": \"hadm\", \"identifier\": \"01:AB:23:CD:45:EF\", \"connHandle\": 3, \"rssi\": " +
           number_text(rssi / 75) + ", \"algo\": \"vennic\", \"acc_data\": \"" + acc +
           "\", \"rtt_mean_raw\": " + number_text(rtt / 75) + "}";
}


// Capture file names by their part after the time stamp.
std::multimap<std::string, std::filesystem::path> capture_files(const std::filesystem::path& folder) {
    std::multimap<std::string, std::filesystem::path> files;
    if (!std::filesystem::exists(folder)) return files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".csv") files.emplace(entry.path().filename().string().substr(14), entry.path());
    return files;
}

// The capture files once count of them have been published (capture writers
// publish each file whole, under its name).
std::multimap<std::string, std::filesystem::path> capture_files(const std::filesystem::path& folder,
                                                                 std::size_t count) {
    poll_until([&] { return capture_files(folder).size() >= count; });
    return capture_files(folder);
}


TEST(HadmEndToEnd, ProcedureArrivesAsOnePacketAndIsSavedWithoutLosingAFile) {
    RunningProxyOptions options{configuration_text({hadm_section("7", "yes")})};
    options.own_binary_copy = true;  // capture files land in the test's own folder
    // Captures are for the proxy's user and group, even when started with a umask that lets everyone read.
    std::optional<ScopedUmask> open_to_all(0);
    RunningProxy proxy(options);
    open_to_all.reset();
    proxy.back_end.send(flat_enable_ack("RTLS_CMD_HADM_ENABLE"));
    const std::vector<ToneRow> tones = procedure();
    const std::string expected = expected_packet(tones);

    send_procedure(proxy.back_end, tones, kTones);
    EXPECT_EQ(proxy.engine.receive(20s), expected);
    // Both files are written by a capture writer, the whole table first.
    auto files = capture_files(proxy.capture_folder(), 2);
    ASSERT_EQ(files.size(), 2u) << proxy.proxy->transcript();
    EXPECT_EQ(std::filesystem::status(proxy.capture_folder()).permissions(), std::filesystem::perms(0750));
    for (const auto& [name, path] : files)
        EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0640)) << name;
    const auto whole = file_lines(files.find("_rtls_hadm_80_raw_iq_samples_for_01ab23cd45ef.csv")->second);
    ASSERT_EQ(whole.size(), 81u);
    EXPECT_EQ(whole[0],
              "tone_ant_config_id,num_antenna_paths,i_sample_index,i_status,i_freq,i_pk_rssi,i_pk_rtt_ticks,i_dc_i,"
              "i_dc_q,i_i_0,i_q_0,i_i_1,i_q_1,i_i_2,i_q_2,i_i_3,i_q_3,r_sample_index,r_status,r_freq,r_pk_rssi,"
              "r_pk_rtt_ticks,r_dc_i,r_dc_q,r_i_0,r_q_0,r_i_1,r_q_1,r_i_2,r_q_2,r_i_3,r_q_3");
    EXPECT_TRUE(whole[1].starts_with("7,4,0,PACKET_CORRECTLY_RECEIVED,2402,-40,1180,-0.5,-0.75,100,-20.5,107,"))
        << whole[1];
    const auto subset = file_lines(files.find("_rtls_hadm_75_raw_iq_samples_for_01ab23cd45ef.csv")->second);
    ASSERT_EQ(subset.size(), 76u);
    EXPECT_TRUE(subset[0].ends_with(",r_q_3,i_rtt_dist")) << subset[0];

    // A completing message that says 75 gives the whole-table file the
    // subset file's name: both files are kept.
    send_procedure(proxy.back_end, tones, 75);
    EXPECT_EQ(proxy.engine.receive(20s), expected);
    files = capture_files(proxy.capture_folder(), 4);
    EXPECT_EQ(files.size(), 4u);
    std::size_t whole_tables = 0;
    for (const auto& [name, path] : files) whole_tables += file_lines(path).size() == 81 ? 1 : 0;
    EXPECT_EQ(whole_tables, 2u);
    EXPECT_EQ(proxy.engine.receive(300ms), std::nullopt);
}

}  // namespace
}  // namespace webproxy::test
