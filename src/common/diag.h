#pragma once
// Diagnostic output. Standard output is gathered into one buffer while the event
// loop is busy and written once the loop gets to it, so a burst of traffic does not cost a
// write per line. Where a write could wait on a reader (a pipe, socket or terminal), the
// buffer goes to a writer thread instead, so a reader that stops reading never stalls the
// loop. Standard error follows whatever standard output is pending, so the two keep their
// order. While the writer is far behind, per-message dumps are dropped and counted; much
// further behind, every line is, and a line says how many.

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace diag {

// Until attach() is called, every out() is written straight away, on the caller's thread.
void attach(boost::asio::io_context& loop);
void detach();

void out(std::string_view text);
void err(std::string_view text);
void flush();
// Whether outDump() writes anything; on unless the operator turned dumps off.
void setDumps(bool on);
// One hexadecimal dump line ("0a ff 00 " and a line end), formatted straight into the buffer.
void outDump(std::span<const unsigned char> bytes);

// What was dropped because standard output was not taking it.
std::uint64_t droppedDumps();
std::uint64_t droppedLines();

// Writes pending output (waiting a little for a stalled reader), then ends the process.
[[noreturn]] void exitProcess(int status);

// A reusable scratch line for callers that build a line from pieces.
std::string& scratch();

}  // namespace diag
