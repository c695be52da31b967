#include "processing/capture/capture_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace webproxy {

namespace fs = std::filesystem;

namespace {

// A taken name gets "_1" ... "_9999" before its extension.
constexpr int max_suffix = 9999;

// Captures are measurements of the site: for the proxy's user and group
// only, whatever the umask of whoever started the proxy (which can only
// narrow these further).
constexpr mode_t folder_mode = 0750;
constexpr mode_t file_mode = 0640;

[[noreturn]] void throw_errno(const std::string& what, int err) {
    throw std::system_error(err, std::generic_category(), what);
}

constexpr std::string_view partial_prefix = ".capture-";
constexpr std::string_view partial_suffix = ".part";

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The process that made a hidden partial file of this name, if it is one:
// ".capture-<pid>-<n>.part".
std::optional<pid_t> partial_file_owner(std::string_view name) {
    if (!name.starts_with(partial_prefix) || !name.ends_with(partial_suffix)) return std::nullopt;
    name.remove_prefix(partial_prefix.size());
    name.remove_suffix(partial_suffix.size());
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos || !all_digits(name.substr(0, dash)) || !all_digits(name.substr(dash + 1)))
        return std::nullopt;
    pid_t pid = 0;
    const auto res = std::from_chars(name.data(), name.data() + dash, pid);
    if (res.ec != std::errc() || pid <= 0) return std::nullopt;
    return pid;
}

// The hidden partial files that this process has made and not yet published
// or removed, so that a process about to end can remove them.
class OwnPartialFiles {
public:
    // Creates a new, hidden file in dir that no capture name can match.
    // Returns its descriptor; tmp receives its path.
    int create(const fs::path& dir, fs::path& tmp) {
        std::lock_guard lock(mutex_);
        for (int attempt = 0; attempt < 100; ++attempt) {
            tmp = dir / (std::string(partial_prefix) + std::to_string(::getpid()) + "-" + std::to_string(counter_++) +
                         std::string(partial_suffix));
            const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, file_mode);
            if (fd >= 0) {
                paths_.insert(tmp.string());
                return fd;
            }
            if (errno != EEXIST) throw_errno("cannot create a file in " + dir.string(), errno);
        }
        throw std::runtime_error("cannot find a free temporary name in " + dir.string());
    }

    // The file at tmp has been published or removed.
    void forget(const fs::path& tmp) {
        std::lock_guard lock(mutex_);
        paths_.erase(tmp.string());
    }

    std::unique_lock<std::mutex> remove_all() {
        std::unique_lock lock(mutex_);
        for (const std::string& path : paths_) ::unlink(path.c_str());
        paths_.clear();
        return lock;
    }

private:
    std::mutex mutex_;
    unsigned counter_ = 0;
    std::unordered_set<std::string> paths_;
};

// One for the process: a process that ends must find every partial file it
// has, whichever writer made it.
OwnPartialFiles& own_partial_files() {
    static OwnPartialFiles files;
    return files;
}

// Gives the whole file at tmp the name candidate unless that name is taken.
// Returns false when it is taken.
bool publish_no_replace(const fs::path& tmp, const fs::path& candidate) {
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
    return true;
}

// Makes dir and its missing parents with the folder mode. Returns 0 or the
// errno of the first step that failed; a dir that exists already is no
// failure here (the caller checks what it is).
int make_folders(const fs::path& dir) {
    if (::mkdir(dir.c_str(), folder_mode) == 0 || errno == EEXIST) return 0;
    if (errno != ENOENT || !dir.has_parent_path() || dir.parent_path() == dir) return errno;
    if (const int err = make_folders(dir.parent_path())) return err;
    return ::mkdir(dir.c_str(), folder_mode) == 0 || errno == EEXIST ? 0 : errno;
}

fs::path with_suffix(const fs::path& name, int n) {
    if (n == 0) return name;
    return name.parent_path() / (name.stem().string() + "_" + std::to_string(n) + name.extension().string());
}

}  // namespace

CaptureFolder CaptureFolder::beside_executable() {
    return CaptureFolder{fs::read_symlink("/proc/self/exe").parent_path()};
}

fs::path get_logging_file_path(const CaptureFolder& folder) {
    const fs::path dir = folder.path();
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return dir;
    ec.clear();
    if (const int err = make_folders(dir)) ec = std::error_code(err, std::generic_category());
    if (ec || !fs::is_directory(dir))
        throw fs::filesystem_error("cannot make the capture folder" +
                                       std::string(fs::exists(dir) ? " (a file stands in its place)" : ""),
                                   dir, ec ? ec : std::make_error_code(std::errc::not_a_directory));
    return dir;
}

fs::path get_csv_file_name_for(const CaptureFolder& folder, const Value& identifier, const Value& num_of_samples,
                               std::string_view feature, std::chrono::system_clock::time_point now) {
    // The time first, then the folder, then the name: the time is the one of
    // the capture, and a folder that cannot be made is the failure told.
    const std::string stamp = get_date_time(now);
    const fs::path dir = get_logging_file_path(folder);
    return dir / capture_file_name(stamp, identifier, num_of_samples, feature);
}

fs::path write_capture_file(const fs::path& name, std::string_view content) {
    PartialFile file(name.has_parent_path() ? name.parent_path() : fs::path("."));
    file.write(content);
    return file.publish(name);
}

PartialFile::PartialFile(const fs::path& dir) : fd_(own_partial_files().create(dir, path_)) {}

PartialFile::~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
    if (published_) return;
    ::unlink(path_.c_str());
    own_partial_files().forget(path_);
}

void PartialFile::write(std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd_, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot write " + path_.string(), errno);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
}

fs::path PartialFile::publish(const fs::path& name) {
    // The data reaches the disk before the name does, so a crash never
    // leaves a capture name on a file that is empty or cut short.
    if (::fdatasync(fd_) != 0 && errno != EINVAL) throw_errno("cannot write " + path_.string(), errno);
    if (::close(std::exchange(fd_, -1)) != 0) throw_errno("cannot write " + path_.string(), errno);
    for (int n = 0; n <= max_suffix; ++n) {
        const fs::path candidate = with_suffix(name, n);
        if (publish_no_replace(path_, candidate)) {
            published_ = true;
            own_partial_files().forget(path_);
            return candidate;
        }
    }
    throw std::runtime_error("every name from " + name.string() + " to suffix _" + std::to_string(max_suffix) +
                             " is taken");
}

std::size_t remove_stale_partial_files(const fs::path& dir) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::optional<pid_t> pid = partial_file_owner(it->path().filename().string());
        if (!pid || *pid == ::getpid()) continue;
        // A process that cannot be signalled for want of permission is running too.
        if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

std::unique_lock<std::mutex> remove_own_partial_files() { return own_partial_files().remove_all(); }

}  // namespace webproxy
