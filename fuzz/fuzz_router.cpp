// The message router fed arbitrary back-end messages with a fixed
// configuration file: enable acknowledgements, raw results of every kind,
// truncated and garbage texts, in any order.
//
// Input: the first byte picks the configuration (odd: capture saving on for
// all three features, even: off); the rest is split at line feeds, one
// back-end message per line. A line starting with "#config " replaces the
// configuration file with the rest of the line, so configuration files are
// explored too; the next enable acknowledgement reads it.
//
// Every input runs on a fresh Router. Besides crashes and sanitizer reports,
// these faults abort:
// - a text reaches the front ends that is not one of the messages, or that is
//   a raw result;
// - a text reaches the engine that is not one line of ASCII, or not a JSON
//   object whose first member "feature" is "aoa", "cl_aoa" or "hadm";
// - an error leaves onMessage that is not a std::exception.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "formats/json_reader.hpp"
#include "fuzz/scratch_folder.hpp"
#include "fuzz/simulator_configuration.hpp"
#include "processing/router.hpp"

namespace {

namespace fs = std::filesystem;
using webproxy::Value;

const webproxy::fuzz::ScratchFolder& scratch() {
    static const webproxy::fuzz::ScratchFolder folder("webproxy-fuzz-router");
    return folder;
}

webproxy::CaptureWriters& capture_writers() {
    static webproxy::CaptureWriters writers;
    return writers;
}

void check_front_end_text(const std::string& text, const std::set<std::string_view>& messages) {
    if (!messages.contains(text)) std::abort();
    if (text.find("RESULT_RAW") != std::string::npos) std::abort();
}

void check_engine_text(const std::string& text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) std::abort();
    }
    const Value packet = webproxy::parse_json(text);  // throws, and so aborts, on a bad text
    const auto& members = packet.as_object();
    if (members.empty() || members.begin()->first != "feature") std::abort();
    const Value& feature = members.begin()->second;
    if (!(feature == Value("aoa") || feature == Value("cl_aoa") || feature == Value("hadm"))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto& s = scratch();
    s.write_configuration(webproxy::fuzz::simulator_configuration((data[0] & 1) != 0));
    const webproxy::CaptureFolder captures{s.dir() / "captures"};

    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start <= input.size();) {
        const std::size_t end = std::min(input.find('\n', start), input.size());
        lines.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    const std::set<std::string_view> messages(lines.begin(), lines.end());

    webproxy::Outputs outputs{
        [&](std::string text) { check_front_end_text(text, messages); },
        [](std::string text) { check_engine_text(text); },
        [](std::string) {},
    };
    {
        webproxy::Router router(s.configuration().string(), outputs, capture_writers(), captures);
        for (const std::string_view line : lines) {
            if (line.starts_with("#config ")) {
                s.write_configuration(line.substr(8));
                continue;
            }
            try {
                router.onMessage(std::string(line));
            } catch (const std::exception&) {
                // Contained by the back-end client in the proxy: the next message goes on.
            }
        }
    }
    // Capture writers read their packets on their own threads; let them finish
    // before the next input, and keep the scratch folder from filling up.
    if (!capture_writers().wait_idle(std::chrono::seconds(30))) std::abort();
    std::error_code ignored;
    fs::remove_all(captures.path(), ignored);
    return 0;
}
