#pragma once
// Diagnostic output. Standard output is gathered into one buffer while the event
// loop is busy and written with one system call when the loop gets to it, so a
// burst of traffic does not cost a write per line. Standard error is written at
// once, after whatever standard output is pending, so the two keep their order.

#include <boost/asio/io_context.hpp>

#include <span>
#include <string>
#include <string_view>

namespace diag {

// Until attach() is called, every out() is written straight away.
void attach(boost::asio::io_context& loop);
void detach();

void out(std::string_view text);
void err(std::string_view text);
void flush();
// Whether outDump() writes anything; on unless the operator turned dumps off.
void setDumps(bool on);
// One hexadecimal dump line ("0a ff 00 " and a line end), formatted straight into the buffer.
void outDump(std::span<const unsigned char> bytes);

// Writes pending output, then ends the process with `status`.
[[noreturn]] void exitProcess(int status);

// A reusable scratch line for callers that build a line from pieces.
std::string& scratch();

}  // namespace diag
