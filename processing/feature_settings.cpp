#include "processing/feature_settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "formats/json_reader.hpp"

namespace webproxy {

namespace {

std::string in_file(const std::string& path) { return "configuration file '" + path + "': "; }

// The lowest bit of an integer of any size: for the decimal digits of a big
// integer it is the parity of the last digit, as for two's complement.
std::int64_t lowest_bit(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Int: return v.as_int64() & 1;
    case Value::Kind::UInt: return static_cast<std::int64_t>(v.as_uint64() & 1U);
    case Value::Kind::BigInt: return (v.as_big_integer().digits.back() - '0') & 1;
    default: throw JsonError(std::string("expected integer, got ") + v.kind_name());
    }
}

double as_number(const Value& v) { return v.as_double(); }

// A value of the configuration file with its path from the top level, so
// that whatever goes wrong with it names the file and the member.
class ConfigMember {
public:
    explicit ConfigMember(const ConfigurationFile& file) : file_(file), value_(file.document) {}

    // The member key of this object; ConfigurationError when this is not an
    // object or has no such member.
    ConfigMember operator[](std::string_view key) const {
        if (!value_.is_object()) throw error(std::string("expected object, got ") + value_.kind_name());
        const Value* found = value_.as_object().find(key);
        std::string path = path_.empty() ? std::string(key) : path_ + " \u2192 " + std::string(key);
        if (!found) throw ConfigurationError(in_file(file_.path) + "missing member '" + path + "'");
        return ConfigMember(file_, *found, std::move(path));
    }

    const Value& value() const { return value_; }

    // What use makes of the value; a JsonError that it raises (a kind it
    // cannot take) becomes a ConfigurationError naming the member.
    template <class Use>
    auto use(Use use) const {
        try {
            return use(value_);
        } catch (const JsonError& e) {
            throw error(e.what());
        }
    }

private:
    ConfigMember(const ConfigurationFile& file, const Value& value, std::string path)
        : file_(file), value_(value), path_(std::move(path)) {}

    ConfigurationError error(const std::string& reason) const {
        return ConfigurationError(in_file(file_.path) + (path_.empty() ? "the top level" : "member '" + path_ + "'") +
                                  ": " + reason);
    }

    const ConfigurationFile& file_;
    const Value& value_;
    std::string path_;  // empty for the top level
};

// Where reading stopped, as an editor counts: line and column from 1.
std::string line_and_column(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

std::string system_reason(int error) { return std::generic_category().message(error); }

// The whole file, within max_configuration_file_size.
std::string file_text(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ConfigurationError("cannot open configuration file '" + path + "': " + system_reason(errno));
    std::string text;
    char block[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            throw ConfigurationError("cannot read configuration file '" + path + "': " + system_reason(error));
        }
        if (got == 0) break;
        if (text.size() + static_cast<std::size_t>(got) > max_configuration_file_size) {
            ::close(fd);
            throw ConfigurationError(in_file(path) + "larger than " +
                                     std::to_string(max_configuration_file_size / (1024 * 1024)) +
                                     " MiB, not read");
        }
        text.append(block, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

}  // namespace

ConfigurationFile read_configuration_file(const std::string& path) {
    const std::string text = file_text(path);
    try {
        return {path, parse_json(text)};
    } catch (const JsonParseError& e) {
        // Where, as an editor shows it, first: "invalid JSON at line 2, column 22 (offset 23): why".
        const std::string where = line_and_column(text, e.offset());
        const std::string said = "invalid JSON at offset " + std::to_string(e.offset()) + ": ";
        std::string why = e.what();
        if (why.starts_with(said))
            why = "invalid JSON at " + where + " (offset " + std::to_string(e.offset()) + "): " + why.substr(said.size());
        else
            why += " (" + where + ")";
        throw ConfigurationError(in_file(path) + why);
    }
}

bool save_flag_is_on(const Value& flag) {
    const std::string& text = flag.as_string();
    if (text.size() != 3) return false;
    static constexpr std::string_view yes = "yes";
    for (std::size_t i = 0; i < 3; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != yes[i]) return false;
    }
    return true;
}

void load_aoa_settings(AoaSettings& settings, const ConfigurationFile& file, const AoaSettingKeys& keys) {
    const ConfigMember section = ConfigMember(file)[keys.section];
    settings.algo = section[keys.algo].value();
    settings.algo_speed = section[keys.algo_speed].value();
    const ConfigMember sampling_control = section[keys.config][keys.sampling_control];
    settings.selected_ant = Value(sampling_control.use(as_number) >= 32 ? 2 : 1);
    settings.ant_type = section[keys.ant_type].value();
    settings.save_raw = section[keys.save_raw_data].use(save_flag_is_on);
    settings.slot_duration = section[keys.config][keys.slot_durations].value();
    settings.sample_rate = section[keys.config][keys.sample_rate].value();
    settings.filtering = Value(sampling_control.use(lowest_bit));
}

void load_hadm_settings(HadmSettings& settings, const ConfigurationFile& file) {
    const ConfigMember section = ConfigMember(file)["hadm_parameters"];
    settings.tone_antenna_config_id = section["hadm_config"]["toneAntennaConfigId"].value();
    settings.algo = section["hadm_raw_analyze_algo"].value();
    settings.save_raw = section["hadm_save_raw_data"].use(save_flag_is_on);
}

}  // namespace webproxy
