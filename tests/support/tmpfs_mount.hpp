#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace webproxy::test {

// A tmpfs mounted at a folder for the life of the object. Needs the right to
// mount (root in the test machine and CI); why() tells when it could not.
class TmpfsMount {
public:
    TmpfsMount(const std::filesystem::path& at, const std::string& options, unsigned long flags = 0) : at_(at) {
        std::filesystem::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", flags, options.c_str()) == 0)
            mounted_ = true;
        else
            why_ = "cannot mount a tmpfs at " + at.string() + ": " + std::strerror(errno);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    ~TmpfsMount() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace webproxy::test
