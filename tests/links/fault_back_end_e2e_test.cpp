// Back-end faults, through the real binary: the connection reset in the
// middle of a fragmented message, the connection ended (FIN) inside a frame,
// a back end that never answers the opening handshake or answers it with
// what the proxy did not ask for, and the configuration file replaced while
// enable acknowledgements arrive.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "formats/json_reader.hpp"
#include "tests/support/back_end_messages.hpp"
#include "tests/support/client_frames.hpp"
#include "tests/support/cutting_back_end.hpp"
#include "tests/support/feature_configuration.hpp"
#include "tests/support/numbered_texts.hpp"
#include "tests/support/plain_connection.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process_resources.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/running_proxy.hpp"
#include "tests/support/server_frames.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_front_end.hpp"

namespace webproxy::test {
namespace {

TEST(FaultBackEnd, AResetInTheMiddleOfAFragmentedMessageEndsOnlyTheBackEndLink) {
    TempDir dir;
    const ProxyPorts ports = ProxyPorts::pick();
    // The cut message is a raw result: a fault that passed it on would show it to the front end.
    CuttingBackEnd back_end(ports.webproxy_port_bk, numbered_text(1), numbered_text(2, 3000) + "RESULT_RAW");

    ProxyProcess proxy(proxy_arguments(ports, dir.write_file("configuration.json", "{}"), dir / "lock"));
    TestFrontEnd front_end(ports.webproxy_port_frnt);
    EXPECT_EQ(front_end.receive(), numbered_text(1));
    ASSERT_TRUE(back_end.finished());
    EXPECT_TRUE(proxy.wait_for_line("- WebSocket Proxy Client Raise Error : ")) << proxy.transcript();
    EXPECT_TRUE(proxy.wait_for_line("- WebSocket Proxy Client Disconnected")) << proxy.transcript();
    EXPECT_EQ(proxy.count_lines("- WebSocket Proxy Client Disconnected"), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "lock"));

    // Nothing of the cut message reaches the front end, and the rest of the proxy runs on.
    UdpEndpoint engine;
    engine.send_to(ports.raw_calc_port_in, "engine result");
    EXPECT_EQ(front_end.receive(), "engine result");
    EXPECT_TRUE(proxy.running());
}

// The proxy started against a back end written on raw TCP, whose first
// connection has been accepted (with the given receive buffer size; 0 keeps
// the default).
struct ProxyWithRawBackEnd {
    explicit ProxyWithRawBackEnd(int receive_buffer = 0)
        : back_end(std::make_unique<PlainListener>(ports.webproxy_port_bk, receive_buffer)),
          proxy(proxy_arguments(ports, dir.write_file("configuration.json", "{}"), dir / "lock")),
          connection(back_end->accept()) {}

    TempDir dir;
    ProxyPorts ports = ProxyPorts::pick();
    std::unique_ptr<PlainListener> back_end;
    ProxyProcess proxy;
    std::unique_ptr<PlainConnection> connection;
};

// A back end on raw TCP ends its side (FIN) in the middle of a frame: the
// proxy reports it and closes its own side too, instead of leaving a
// half-open socket behind.
TEST(FaultBackEnd, AnEndOfFileInsideAFrameClosesTheProxysSide) {
    ProxyWithRawBackEnd p;
    ASSERT_TRUE(p.connection);
    ASSERT_TRUE(p.connection->answer_opening_handshake({}));
    ASSERT_TRUE(p.proxy.wait_for_line("- WebSocket Proxy Client Connected")) << p.proxy.transcript();

    const std::string cut_short = text_frame(numbered_text(2, 300)).substr(0, 100);
    const std::string bytes = text_frame(numbered_text(1)) + cut_short;
    ASSERT_EQ(p.connection->write_until_stalled(bytes), bytes.size());
    p.connection->shutdown_send();
    EXPECT_TRUE(p.proxy.wait_for_line("- WebSocket Proxy Client Raise Error : End of file")) << p.proxy.transcript();
    EXPECT_TRUE(p.proxy.wait_for_line("- WebSocket Proxy Client Disconnected")) << p.proxy.transcript();
    EXPECT_TRUE(p.connection->wait_closed(5s)) << "the proxy's side of the connection stayed open";
    EXPECT_TRUE(p.proxy.running());
}

// A back end that sends pings and never reads: once the pongs have filled
// the sockets' buffers, at most one more waits in the proxy (for the latest
// ping), however many pings come. The texts between them are relayed as usual.
TEST(FaultBackEnd, PingsFromABackEndThatNeverReadsMakeNoPongsPileUp) {
    ProxyWithRawBackEnd p;
    ASSERT_TRUE(p.connection);
    ASSERT_TRUE(p.connection->answer_opening_handshake({}));
    TestFrontEnd front_end(p.ports.webproxy_port_frnt);

    std::string pings;
    for (int i = 0; i < 10000; ++i) pings += server_frame(0x89, std::string(125, 'p'));
    // The text after the pings comes out once the proxy has read them all.
    const auto send_pings_then_text = [&](int batches, int number) {
        for (int i = 0; i < batches; ++i) ASSERT_EQ(p.connection->write_until_stalled(pings, 10s), pings.size());
        const std::string text = text_frame(numbered_text(number));
        ASSERT_EQ(p.connection->write_until_stalled(text, 10s), text.size());
        EXPECT_EQ(front_end.receive(10s), numbered_text(number));
    };
    send_pings_then_text(5, 1);  // the buffers fill up
    const long before = resident_kib(p.proxy.pid());
    send_pings_then_text(20, 2);  // 200,000 pings more: 25 MB of pongs
    expect_small_growth(before, resident_kib(p.proxy.pid()));
    EXPECT_EQ(p.proxy.count_lines("- WebSocket Proxy Client Raise Error"), 0u) << p.proxy.transcript();
}

struct ClosingCase {
    const char* name;
    std::string frame;       // what the back end sends to bring the closing about
    std::string close_code;  // the code of the proxy's close frame
    bool error_line;
};

void PrintTo(const ClosingCase& closing, std::ostream* out) { *out << closing.name; }

class FaultBackEndClosing : public ::testing::TestWithParam<ClosingCase> {};

// Whichever side starts the closing handshake, the back end, as the server,
// ends the TCP connection first: the proxy sends its close and keeps its end
// open until the back end has ended its own, then closes at once.
TEST_P(FaultBackEndClosing, TheBackEndEndsTheConnectionFirst) {
    ProxyWithRawBackEnd p;
    ASSERT_TRUE(p.connection);
    ASSERT_TRUE(p.connection->answer_opening_handshake({}));
    ASSERT_TRUE(p.proxy.wait_for_line("- WebSocket Proxy Client Connected")) << p.proxy.transcript();

    ASSERT_EQ(p.connection->write_until_stalled(GetParam().frame), GetParam().frame.size());
    // A client's close: header, masking key, the code masked.
    const std::string close = p.connection->read_until([](std::string_view got) { return got.size() >= 8; }, 5s);
    ASSERT_EQ(close.size(), 8u);
    EXPECT_EQ(static_cast<unsigned char>(close[0]), 0x88);
    std::string code;
    for (int i = 0; i < 2; ++i) code += static_cast<char>(close[6 + i] ^ close[2 + i]);
    EXPECT_EQ(code, GetParam().close_code);
    EXPECT_FALSE(p.connection->wait_closed(300ms)) << "the proxy ended the TCP connection before the back end";

    p.connection->shutdown_send();
    EXPECT_TRUE(p.connection->wait_closed(2s)) << "the proxy kept its end open after the back end's";
    EXPECT_TRUE(p.proxy.wait_for_line("- WebSocket Proxy Client Disconnected")) << p.proxy.transcript();
    EXPECT_EQ(p.proxy.count_lines("- WebSocket Proxy Client Disconnected"), 1u);
    EXPECT_EQ(p.proxy.count_lines("- WebSocket Proxy Client Raise Error"), GetParam().error_line ? 1u : 0u)
        << p.proxy.transcript();
    EXPECT_TRUE(p.proxy.running());
}

INSTANTIATE_TEST_SUITE_P(
    Closings, FaultBackEndClosing,
    ::testing::Values(ClosingCase{"the_back_ends_close", server_frame(0x88, "\x03\xE8"), "\x03\xE8", false},
                      // A server's frames are never masked: the proxy closes with 1002.
                      ClosingCase{"a_protocol_error", client_frame(0x1, "masked"), "\x03\xEA", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A back end that sends pings and never reads, then a frame that ends the
// connection: the proxy's close waits behind a pong that cannot be written,
// and the closing time limit, counted from the start of the closing, still
// ends the connection (reset, as the back end left bytes unread).
TEST(FaultBackEnd, AClosingHeldUpBehindPongsEndsWithinTheClosingLimit) {
    ProxyWithRawBackEnd p(4096);
    ASSERT_TRUE(p.connection);
    ASSERT_TRUE(p.connection->answer_opening_handshake({}));
    ASSERT_TRUE(p.proxy.wait_for_line("- WebSocket Proxy Client Connected")) << p.proxy.transcript();

    // More pongs than the proxy's largest send buffer (4 MiB) and the back end's receive buffer hold.
    std::string pings;
    for (int i = 0; i < 40000; ++i) pings += server_frame(0x89, std::string(125, 'p'));
    ASSERT_EQ(p.connection->write_until_stalled(pings, 10s), pings.size());
    const std::string masked = client_frame(0x1, "masked");
    ASSERT_EQ(p.connection->write_until_stalled(masked), masked.size());
    EXPECT_TRUE(p.proxy.wait_for_line("- WebSocket Proxy Client Disconnected")) << p.proxy.transcript();
    EXPECT_TRUE(p.connection->wait_reset(10s)) << "the proxy's end of the connection stayed open";
    EXPECT_TRUE(p.proxy.running());
}

// The Mersenne Twister's output before its tempering: 624 outputs in a row
// are its whole state.
std::uint32_t untemper(std::uint32_t y) {
    y ^= y >> 18;
    y ^= (y << 15) & 0xEFC60000u;
    std::uint32_t x = y;
    for (int i = 0; i < 5; ++i) x = y ^ ((x << 7) & 0x9D2C5680u);
    std::uint32_t z = x;
    for (int i = 0; i < 3; ++i) z = x ^ (z >> 11);
    return z;
}

// Masking keys must be unforeseeable: keys drawn from a seeded generator
// such as the Mersenne Twister give away what follows (624 of them foretell
// every later one). The proxy's 625th key is not the one its first 624
// foretell.
TEST(FaultBackEnd, MaskingKeysCannotBeForeseenFromEarlierOnes) {
    ProxyWithRawBackEnd p;
    ASSERT_TRUE(p.connection);
    ASSERT_TRUE(p.connection->answer_opening_handshake({}));

    std::vector<std::uint32_t> keys;
    const std::string ping = server_frame(0x89, "k");
    for (int i = 0; i < 625; ++i) {
        ASSERT_EQ(p.connection->write_until_stalled(ping), ping.size());
        const std::string pong = p.connection->read_until([](std::string_view got) { return got.size() >= 7; }, 5s);
        ASSERT_EQ(pong.size(), 7u) << "no pong for ping " << i;  // header, key, one masked byte
        std::uint32_t key = 0;
        for (int b = 3; b >= 0; --b) key = key << 8 | static_cast<unsigned char>(pong[2 + b]);
        keys.push_back(key);
    }
    std::stringstream state;
    for (int i = 0; i < 624; ++i) state << untemper(keys[i]) << ' ';
    std::mt19937 foretold;
    state >> foretold;
    EXPECT_NE(foretold(), keys[624]) << "the masking keys come from a Mersenne Twister";
}

struct RefusedAnswer {
    const char* name;
    std::vector<std::string> lines;  // header lines the answer adds before its own
    std::string error;               // the error line's text
};

void PrintTo(const RefusedAnswer& answer, std::ostream* out) { *out << answer.name; }

class FaultBackEndAnswer : public ::testing::TestWithParam<RefusedAnswer> {};

// The proxy offers no extension and no subprotocol: an answer that names one,
// on any of the lines of its field, fails the attempt like any other (error
// and disconnected lines, no lock directory, the socket closed), as does a
// second Sec-WebSocket-Accept; the proxy tries again until a back end answers
// properly.
TEST_P(FaultBackEndAnswer, IsAFailedAttempt) {
    ProxyWithRawBackEnd p;
    ASSERT_TRUE(p.connection);
    ASSERT_TRUE(p.connection->answer_opening_handshake(GetParam().lines));
    EXPECT_TRUE(p.proxy.wait_for_line("- WebSocket Proxy Client Raise Error : " + GetParam().error))
        << p.proxy.transcript();
    EXPECT_TRUE(p.proxy.wait_for_line("- WebSocket Proxy Client Disconnected")) << p.proxy.transcript();
    EXPECT_TRUE(p.connection->wait_closed(5s)) << "the refused connection stayed open";
    EXPECT_EQ(p.proxy.count_lines("- WebSocket Proxy Client Connected"), 0u) << p.proxy.transcript();
    EXPECT_FALSE(std::filesystem::exists(p.dir / "lock"));

    p.back_end.reset();
    TestBackEnd good_back_end(p.ports.webproxy_port_bk);
    EXPECT_TRUE(good_back_end.wait_connected(15s)) << p.proxy.transcript();
    EXPECT_TRUE(wait_for_path(p.dir / "lock"));
}

const std::string kExtensionNotOffered = "The WebSocket handshake answer agreed to an extension that was not offered";
const std::string kSubprotocolNotOffered = "The WebSocket handshake answer chose a subprotocol that was not offered";

INSTANTIATE_TEST_SUITE_P(
    Answers, FaultBackEndAnswer,
    ::testing::Values(
        RefusedAnswer{"an_extension", {"Sec-WebSocket-Extensions: permessage-deflate"}, kExtensionNotOffered},
        RefusedAnswer{"a_subprotocol", {"Sec-WebSocket-Protocol: chat"}, kSubprotocolNotOffered},
        RefusedAnswer{"an_extension_on_a_second_line",
                      {"Sec-WebSocket-Extensions:", "Sec-WebSocket-Extensions: permessage-deflate"},
                      kExtensionNotOffered},
        RefusedAnswer{"a_subprotocol_on_a_second_line",
                      {"Sec-WebSocket-Protocol: ", "Sec-WebSocket-Protocol: chat"},
                      kSubprotocolNotOffered},
        RefusedAnswer{"a_second_accept",
                      {"Sec-WebSocket-Accept: {accept}"},
                      "The WebSocket handshake answer had more than one Sec-WebSocket-Accept"}),
    [](const auto& info) { return std::string(info.param.name); });

// The lines of one field are one list: "keep-alive" on one Connection line and
// "Upgrade" on the next agree to the upgrade.
TEST(FaultBackEnd, AConnectionFieldOnTwoLinesOpensTheConnection) {
    ProxyWithRawBackEnd p;
    ASSERT_TRUE(p.connection);
    ASSERT_TRUE(p.connection->answer_opening_handshake({"Connection: keep-alive"}));
    EXPECT_TRUE(p.proxy.wait_for_line("- WebSocket Proxy Client Connected")) << p.proxy.transcript();
    EXPECT_TRUE(wait_for_path(p.dir / "lock"));
    EXPECT_EQ(p.proxy.count_lines("- WebSocket Proxy Client Raise Error"), 0u) << p.proxy.transcript();
}

// A back end that accepts the connection but never answers the opening
// handshake: after 10 s the attempt counts as failed (error and disconnected
// lines), the proxy tries again, and it connects once a real back end is there.
TEST(FaultBackEnd, AnOpeningHandshakeLeftUnansweredIsAFailedAttempt) {
    TempDir dir;
    const ProxyPorts ports = ProxyPorts::pick();
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address_v4("127.0.0.1"), ports.webproxy_port_bk});
    silent.non_blocking(true);
    std::vector<boost::asio::ip::tcp::socket> held;
    const auto accept_within = [&](std::chrono::milliseconds timeout) {
        return poll_until(
            [&] {
                boost::system::error_code ec;
                auto socket = silent.accept(ec);
                if (ec) return false;
                held.push_back(std::move(socket));
                return true;
            },
            timeout);
    };

    ProxyProcess proxy(proxy_arguments(ports, dir.write_file("configuration.json", "{}"), dir / "lock"));
    ASSERT_TRUE(accept_within(5s));
    EXPECT_TRUE(proxy.wait_for_line("- WebSocket Proxy Client Raise Error : ", 15s)) << proxy.transcript();
    EXPECT_TRUE(proxy.wait_for_line("- WebSocket Proxy Client Disconnected")) << proxy.transcript();
    EXPECT_TRUE(accept_within(5s)) << "the proxy did not try again";
    EXPECT_FALSE(std::filesystem::exists(dir / "lock"));

    silent.close();
    held.clear();
    TestBackEnd back_end(ports.webproxy_port_bk);
    EXPECT_TRUE(back_end.wait_connected(15s)) << proxy.transcript();
    EXPECT_TRUE(wait_for_path(dir / "lock"));
    EXPECT_TRUE(proxy.wait_for_line("- WebSocket Proxy Client Connected")) << proxy.transcript();
}

// Two configurations that both make one chunk a whole AoA measurement; a
// packet's settings must all come from one of them.
const std::string kConfigurationA = one_chunk_aoa_configuration(false, "alpha");
const std::string kConfigurationB = one_chunk_aoa_configuration(false, "beta", 3);

void write_whole(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Replaces the file over and over until stopped, either by renaming a new
// file over it (readers see the old or the new file) or by emptying and
// rewriting it in place, with moments where it is missing (readers may see
// nothing, an empty or a partial file).
class ConfigurationChurn {
public:
    ConfigurationChurn(std::filesystem::path path, bool atomic) : path_(std::move(path)), atomic_(atomic) {
        thread_ = std::thread([this] { run(); });
    }
    ~ConfigurationChurn() {
        stop_ = true;
        thread_.join();
    }
    int replacements() const { return replacements_; }
    // Waits (bounded) until the file has been replaced again, so that the
    // churn keeps pace with the messages however the threads are scheduled.
    bool wait_for_replacement(std::chrono::milliseconds timeout) const {
        const int seen = replacements_;
        return poll_until([&] { return replacements_ != seen; }, timeout, std::chrono::milliseconds(0));
    }

private:
    void run() {
        const std::filesystem::path staging = path_.string() + ".new";
        for (int i = 0; !stop_; ++i, ++replacements_) {
            const std::string& text = i % 2 ? kConfigurationB : kConfigurationA;
            if (atomic_) {
                write_whole(staging, text);
                std::filesystem::rename(staging, path_);
            } else {
                if (i % 3 == 0) std::filesystem::remove(path_);
                write_whole(path_, text);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    std::filesystem::path path_;
    bool atomic_;
    std::atomic<bool> stop_ = false;
    std::atomic<int> replacements_ = 0;
    std::thread thread_;
};

struct ChurnCase {
    const char* name;
    bool atomic;
};

class FaultConfiguration : public ::testing::TestWithParam<ChurnCase> {};

TEST_P(FaultConfiguration, ReplacedWhileEnableAcknowledgementsArrive) {
    RunningProxy p({.configuration = kConfigurationA});
    TestFrontEnd front_end = p.connect_front_end();
    constexpr int kRounds = 300;
    // Settings loaded once before the churn: a load that fails later keeps them.
    p.back_end.send(enable_ack(kAoa.enable));
    ASSERT_EQ(front_end.receive(), enable_ack(kAoa.enable));
    std::vector<std::string> packets;
    std::size_t acks_relayed = 0;
    {
        ConfigurationChurn churn(p.configuration_file, GetParam().atomic);
        // One round at a time: a UDP socket's queue holds only a few hundred packets.
        for (int handle = 0; handle < kRounds; ++handle) {
            if (handle % 10 == 0) {
                ASSERT_TRUE(churn.wait_for_replacement(10s));
            }
            p.back_end.send(enable_ack(kAoa.enable));
            p.back_end.send(aoa_measurement(handle));
            auto packet = p.engine.receive();
            if (!packet) break;
            packets.push_back(std::move(*packet));
        }
        p.back_end.send(numbered_text(0));
        for (auto text = front_end.receive(10s); text && *text != numbered_text(0); text = front_end.receive(10s))
            acks_relayed += *text == enable_ack(kAoa.enable);
        EXPECT_GE(churn.replacements(), kRounds / 10);
    }

    ASSERT_EQ(packets.size(), static_cast<std::size_t>(kRounds)) << p.proxy->transcript();
    for (int handle = 0; handle < kRounds; ++handle) {
        const Value packet = parse_json(packets[handle]);
        EXPECT_EQ(packet["connHandle"], Value(handle));
        const std::string& algo = packet["algo"].as_string();
        // The file is read once per acknowledgement: its settings never mix two versions.
        const Value expected = parse_json(algo == "alpha" ? kConfigurationA : kConfigurationB);
        EXPECT_EQ(packet["algo_speed"], expected["aoa_parameters"]["aoa_algo_search_speed"]);
    }
    if (GetParam().atomic)
        EXPECT_EQ(acks_relayed, static_cast<std::size_t>(kRounds)) << "an acknowledgement was withheld";
    else
        EXPECT_LE(acks_relayed, static_cast<std::size_t>(kRounds));
    EXPECT_TRUE(p.proxy->running());
}

INSTANTIATE_TEST_SUITE_P(Churn, FaultConfiguration,
                         ::testing::Values(ChurnCase{"renamed_over", true}, ChurnCase{"rewritten_in_place", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace webproxy::test
