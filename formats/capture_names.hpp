#pragma once
// The names of capture files: the time stamp, the name made of the feature
// word, sample count and identifier, and the test that tells such a name.
// Text only: the folder and the files are processing/capture's.

#include <chrono>
#include <string>
#include <string_view>

#include "formats/json_value.hpp"

namespace webproxy {

// 14 digits: MMDDYYYYhhmmss in local time.
std::string get_date_time(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The file name of a capture taken at stamp (get_date_time):
// "<stamp>_rtls_<feature>_<count>_raw_iq_samples_for_<identifier>.csv", the
// identifier lower-cased without ":", and every character that must not reach
// a file name replaced by "_". Cut to leave room for a "_N" suffix within the
// longest file name. JsonError for an identifier that is not a text or a
// count too long for a name.
std::string capture_file_name(std::string_view stamp, const Value& identifier, const Value& num_of_samples,
                              std::string_view feature);

// True for a file name that capture_file_name makes (with or without a "_N"
// suffix): 14 digits, "_rtls_", the feature word and sample count, the
// identifier after "_raw_iq_samples_for_", and ".csv". The hidden partial
// files of captures being written never match.
bool is_capture_file_name(std::string_view name);

}  // namespace webproxy
