#include "common/diag.h"

#include "common/fdio.h"
#include "common/hex.h"

#include <boost/asio/post.hpp>

#include <unistd.h>

#include <cstdlib>

namespace diag {
namespace {

// Past this much pending output, write it now rather than grow the buffer.
constexpr std::size_t kFlushThresholdBytes = 64 * 1024;

std::string pending;
std::string line;
boost::asio::io_context* attached = nullptr;
bool flushScheduled = false;
bool dumps = true;

void scheduleFlush() {
    if (flushScheduled || attached == nullptr) return;
    flushScheduled = true;
    boost::asio::post(*attached, [] {
        flushScheduled = false;
        flush();
    });
}

}  // namespace

void attach(boost::asio::io_context& loop) {
    attached = &loop;
}

void detach() {
    flush();
    attached = nullptr;
    flushScheduled = false;
}

void out(std::string_view text) {
    if (attached == nullptr) {
        flush();
        writeAll(STDOUT_FILENO, text);
        return;
    }
    pending.append(text);
    if (pending.size() >= kFlushThresholdBytes) {
        flush();
    } else {
        scheduleFlush();
    }
}

void setDumps(bool on) {
    dumps = on;
}

void outDump(std::span<const unsigned char> bytes) {
    if (!dumps) return;
    hex::appendDump(pending, bytes);
    pending += '\n';
    if (attached == nullptr || pending.size() >= kFlushThresholdBytes) {
        flush();
    } else {
        scheduleFlush();
    }
}

void err(std::string_view text) {
    flush();
    writeAll(STDERR_FILENO, text);  // a failure has nowhere left to be reported
}

void flush() {
    if (pending.empty()) return;
    writeAll(STDOUT_FILENO, pending);
    pending.clear();
}

void exitProcess(int status) {
    flush();
    std::exit(status);
}

std::string& scratch() {
    line.clear();
    return line;
}

}  // namespace diag
