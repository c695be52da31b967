/*
 * Builds capture file names and writes sample packets as CSV files that appear under their name
 * only when complete. get_csv_file_name_for makes the folder and joins time stamp, feature, sample
 * count and identifier into a path. save_sample_to_csv turns a packet into text with
 * aoa_capture_text and hands it to write_capture_file. That function fills a hidden temporary file
 * in the same folder, syncs and closes it, then gives it the first free name. The temporary name
 * counter is the one state shared between calls.
 */
#include "formats/capture_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "formats/console.hpp"
#include "formats/conversions.hpp"
#include "formats/csv.hpp"

namespace webproxy {

namespace fs = std::filesystem;

namespace {

// Longest file name the file systems in use accept, in bytes.
constexpr std::size_t kNameMax = 255;
// A taken name gets "_1" ... "_9999" before its extension.
constexpr int kMaxSuffix = 9999;
// The length of "_9999", the longest suffix; it must grow if kMaxSuffix gains a digit.
constexpr std::size_t kSuffixRoom = 5;

// Characters that must not reach a file name: the path separators, NUL and
// the other control characters.
bool unsafe_in_name(unsigned char c) { return c == '/' || c == '\\' || c < 0x20 || c == 0x7F; }

// Replaces byte for byte, so the length stays the same and the bytes of multi-byte UTF-8
// characters pass unchanged.
void append_name_safe(std::string& out, std::string_view text) {
    for (const char c : text) out += unsafe_in_name(static_cast<unsigned char>(c)) ? '_' : c;
}

// The identifier lower-cased (ASCII letters; other characters as they are),
// without ":", and with every unsafe character replaced by "_".
std::string identifier_part(const Value& identifier) {
    if (!identifier.is_string())
        throw JsonError(std::string("identifier must be a text, got ") + identifier.kind_name());
    std::string part;
    for (const char c : identifier.as_string()) {
        // Dropped, not replaced: "AA:BB:0C" becomes "aabb0c".
        if (c == ':') continue;
        if (c >= 'A' && c <= 'Z')
            part += static_cast<char>(c - 'A' + 'a');
        else
            part += unsafe_in_name(static_cast<unsigned char>(c)) ? '_' : c;
    }
    return part;
}

// Cuts text to at most max bytes without splitting a UTF-8 sequence.
void cut_utf8(std::string& text, std::size_t max) {
    if (text.size() <= max) return;
    // text[end] is the first byte dropped. While it is a continuation byte the cut falls inside a
    // sequence, so the cut moves back to the lead byte: "aé" (61 C3 A9) with max 2 becomes "a".
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
}

[[noreturn]] void throw_errno(const std::string& what, int err) {
    throw std::system_error(err, std::generic_category(), what);
}

// Owns one descriptor and closes it on every way out of the scope. It cannot be copied, since two
// owners would close the same number twice.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Hands the descriptor to the caller and leaves -1, which the destructor skips.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Creates a new, hidden file in dir that no capture name can match.
// Returns its descriptor; tmp receives its path.
int create_temporary(const fs::path& dir, fs::path& tmp) {
    // Atomic, so threads of one process draw different numbers; the process id keeps processes
    // apart.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp = dir / (".capture-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".part");
        // O_EXCL makes the call fail on an existing file instead of opening it, for instance one
        // left by an earlier process with the same id.
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        // Only a taken name is worth another attempt; other errors would come back with the next
        // number too.
        if (errno != EEXIST) throw_errno("cannot create a file in " + dir.string(), errno);
    }
    throw std::runtime_error("cannot find a free temporary name in " + dir.string());
}

void write_all(int fd, std::string_view content, const fs::path& tmp) {
    while (!content.empty()) {
        // write may take fewer bytes than asked, so the loop goes on with what is left.
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            // Interrupted by a signal before any byte was written: the same bytes are tried again.
            if (errno == EINTR) continue;
            throw_errno("cannot write " + tmp.string(), errno);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Gives the whole file at tmp the name candidate unless that name is taken.
// Returns false when it is taken.
bool publish_no_replace(const fs::path& tmp, const fs::path& candidate) {
    // The test for a taken name and the renaming are one step in the kernel, so two writers cannot
    // both win the same name. Testing for existence first would leave a gap between them.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        throw_errno("cannot name the capture file " + candidate.string(), errno);
    // The file system cannot rename without replacing: a hard link never replaces either.
    if (::link(tmp.c_str(), candidate.c_str()) != 0) {
        if (errno == EEXIST) return false;
        throw_errno("cannot name the capture file " + candidate.string(), errno);
    }
    ::unlink(tmp.c_str());
    // The link already gives the complete file its capture name; the unlink only drops the second,
    // temporary one.
    return true;
}

// The number goes between stem and extension: "a.csv" with 2 gives "a_2.csv", and 0 gives the name
// itself.
fs::path with_suffix(const fs::path& name, int n) {
    if (n == 0) return name;
    return name.parent_path() / (name.stem().string() + "_" + std::to_string(n) + name.extension().string());
}

const Value& element(const Value& record, std::string_view key, std::size_t k) {
    const Array& values = record[key].as_array();
    if (k >= values.size())
        throw JsonError("'" + std::string(key) + "' has no element " + std::to_string(k));
    return values[k];
}

}  // namespace

CaptureFolder CaptureFolder::beside_executable() {
    // The link names the running binary, so the folder does not depend on the working directory.
    return CaptureFolder{fs::read_symlink("/proc/self/exe").parent_path()};
}

std::string get_date_time(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&t, &local);
    char buf[32];
    // tm_mon counts from 0 and tm_year from 1900. 5 March 2024, 14:07:09 gives "03052024140709".
    // Captures within one second share a stamp.
    std::snprintf(buf, sizeof buf, "%02d%02d%04d%02d%02d%02d", local.tm_mon + 1, local.tm_mday, local.tm_year + 1900,
                  local.tm_hour, local.tm_min, local.tm_sec);
    return buf;
}

fs::path get_logging_file_path(const CaptureFolder& folder) {
    const fs::path dir = folder.path();
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return dir;
    fs::create_directories(dir, ec);
    // The second look at the directory also catches a path that reported no error yet is no
    // directory.
    if (ec || !fs::is_directory(dir))
        throw fs::filesystem_error("cannot make the capture folder" +
                                       std::string(fs::exists(dir) ? " (a file stands in its place)" : ""),
                                   dir, ec ? ec : std::make_error_code(std::errc::not_a_directory));
    return dir;
}

fs::path get_csv_file_name_for(const CaptureFolder& folder, const Value& identifier, const Value& num_of_samples,
                               std::string_view feature, std::chrono::system_clock::time_point now) {
    const std::string stamp = get_date_time(now);
    const fs::path dir = get_logging_file_path(folder);
    std::string name = stamp + "_rtls_";
    append_name_safe(name, feature);
    name += '_';
    // The count may arrive as a text, so it is made safe like the feature word.
    append_name_safe(name, value_text(num_of_samples));
    name += "_raw_iq_samples_for_";
    std::string id = identifier_part(identifier);
    constexpr std::string_view extension = ".csv";
    // Keeps at least one byte for the identifier, and keeps the unsigned subtraction below from
    // wrapping around.
    if (name.size() + extension.size() + kSuffixRoom >= kNameMax) throw JsonError("sample count too long for a file name");
    // With feature "hadm" and count 256 the name so far has 48 bytes, which leaves 255 - 5 - 4 -
    // 48 = 198 for the identifier.
    cut_utf8(id, kNameMax - kSuffixRoom - extension.size() - name.size());
    name += id;
    name += extension;
    return dir / name;
}

fs::path write_capture_file(const fs::path& name, std::string_view content) {
    // The temporary file must share the folder of the final name, because neither a rename nor a
    // hard link crosses file systems. A bare file name has an empty parent, hence ".".
    const fs::path dir = name.has_parent_path() ? name.parent_path() : fs::path(".");
    fs::path tmp;
    UniqueFd fd(create_temporary(dir, tmp));
    try {
        write_all(fd.get(), content, tmp);
        // The data reaches the disk before the name does, so a crash never
        // leaves a capture name on a file that is empty or cut short.
        if (::fdatasync(fd.get()) != 0 && errno != EINVAL) throw_errno("cannot write " + tmp.string(), errno);
        // Some file systems report a write error only at close. Releasing first keeps the
        // destructor from closing the number again.
        if (::close(fd.release()) != 0) throw_errno("cannot write " + tmp.string(), errno);
        // The first round tries the plain name, the following ones "_1" and up.
        for (int n = 0; n <= kMaxSuffix; ++n) {
            const fs::path candidate = with_suffix(name, n);
            if (publish_no_replace(tmp, candidate)) return candidate;
        }
        throw std::runtime_error("every name from " + name.string() + " to suffix _" + std::to_string(kMaxSuffix) +
                                 " is taken");
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
}

std::string aoa_capture_text(const Value& packet) {
    const Value& channel = packet["channel"];
    const Value& record = packet["acc_data"];
    const std::int64_t samples_length = integer_converted(record["samplesLength"]);
    const Object& chunks = record["offset_vs_samples"].as_object();

    // The channel is the same in each row, so its field is formed once.
    std::string channel_text;
    append_csv_value(channel_text, channel);

    std::string text(kAoaCaptureHeader);
    // Room for about 64 bytes a row, only an estimate. Without the max, a negative length would
    // turn into a huge unsigned size.
    text.reserve(text.size() + static_cast<std::size_t>(std::max<std::int64_t>(samples_length, 0)) * 64);
    std::size_t k = 0;
    // Chunks are keyed by the offset as text, while rssi, antenna and the other lists are indexed
    // by chunk number k. A length of 80 reads chunks "0", "32" and "64" with k 0, 1 and 2; zero or
    // less leaves the header alone.
    for (std::int64_t offset = 0; offset < samples_length; offset += 32, ++k) {
        const Value* samples = chunks.find(std::to_string(offset));
        if (samples == nullptr) throw JsonError("no chunk at offset " + std::to_string(offset));
        const Value& rssi = element(record, "rssi", k);
        const Value& antenna = element(record, "antenna", k);
        const Value& slot_duration = element(record, "slot_duration", k);
        const Value& sample_rate = element(record, "sample_rate", k);
        const Value& filtering = element(record, "filtering", k);
        // Numbering restarts from the offset in each chunk, so chunk "32" begins at sample 32
        // whatever the length of the chunk before it.
        std::int64_t sample_idx = offset;
        for (const Value& sample : samples->as_array()) {
            const Value& i = sample["i"];
            const Value& q = sample["q"];
            text += "0,";
            text += std::to_string(sample_idx++);
            text += ',';
            append_csv_value(text, rssi);
            text += ',';
            append_csv_value(text, antenna);
            text += ',';
            text += channel_text;
            text += ',';
            append_csv_value(text, i);
            text += ',';
            append_csv_value(text, q);
            text += ',';
            append_csv_value(text, slot_duration);
            text += ',';
            append_csv_value(text, sample_rate);
            text += ',';
            append_csv_value(text, filtering);
            text += "\r\n";
        }
    }
    return text;
}

// A packet that cannot be converted still yields a file, holding only the header, and a console
// line with the reason. False means that no file was written.
bool save_sample_to_csv(const fs::path& csv_file_name, const Value& packet) {
    std::string text;
    std::string cut_short;
    try {
        text = aoa_capture_text(packet);
    } catch (const std::exception& e) {
        text = std::string(kAoaCaptureHeader);
        cut_short = e.what();
    }
    try {
        const fs::path written = write_capture_file(csv_file_name, text);
        if (!cut_short.empty())
            print_error_line("Capture file " + written.string() + " holds only its header line: " + cut_short);
        return true;
    } catch (const std::exception& e) {
        print_error_line("Capture file " + csv_file_name.string() + " not written: " + e.what());
        return false;
    }
}

}  // namespace webproxy
