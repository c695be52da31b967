#pragma once
// Turns the proxy's own capture files back into back-end messages, so that a
// recorded measurement can be played through the proxy again:
//   - an AoA capture file ("pkt,sample_idx,rssi,ant_array,channel,i,q,..."),
//     named ..._rtls_aoa_<count>_raw_iq_samples_for_<id>.csv or ..._rtls_cl_aoa_...,
//     becomes the enable acknowledgement and the measurement's 32-sample chunks;
//   - an HADM whole-table or subset file ("tone_ant_config_id,num_antenna_paths,
//     i_sample_index,...") becomes the enable acknowledgement and the raw
//     results of both roles, 20 tones a message, rows labelled 0, 1, ... in
//     file order.
// The identifier comes from the file name (01ab23cd45ef -> "01:AB:23:CD:45:EF");
// the handle is 1. Numbers are carried over as written, so integers stay
// integers. The proxy's configuration must match the capture (sample count,
// tone antenna configuration id) for the replayed measurement to complete.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace webproxy::tools {

bool is_capture_file(const std::filesystem::path& path);

// std::runtime_error when the file is not a capture file of either kind.
std::vector<std::string> messages_from_capture(const std::filesystem::path& path);

// The same from the file's name and text.
std::vector<std::string> messages_from_capture_text(std::string_view file_name, std::string_view text);

}  // namespace webproxy::tools
