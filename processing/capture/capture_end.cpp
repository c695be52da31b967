#include "processing/capture/capture_end.hpp"

#include <cstdio>
#include <cstdlib>

namespace webproxy {

void end_after_captures(CaptureWriters& writers, int status) {
    // Held until the process has ended: no writer makes a partial file after this.
    const auto no_new_partial_files = writers.finish(capture_grace);
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace webproxy
