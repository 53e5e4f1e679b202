/*
 * Test helpers for a server's metrics page: a raw HTTP GET over a client socket, a lookup of one
 * sample's value in the returned text, and an optional check of the body by promtool.
 */
#include "scrape.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "clientlib/connection.h"
#include "tempDir.h"

std::string httpGet(std::uint16_t port, const std::string& target) {
    relay::Socket socket = relay::Socket::connect({"127.0.0.1", port});
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    socket.writeAll({reinterpret_cast<const unsigned char*>(request.data()), request.size()});
    std::string answer;
    unsigned char chunk[4096];
    // Reads until readSome yields no value or a zero count; each read waits up to five seconds.
    while (auto n = socket.readSome(chunk, std::chrono::seconds(5))) {
        if (*n == 0) break;
        answer.append(reinterpret_cast<const char*>(chunk), *n);
    }
    return answer;
}

double sample(const std::string& text, const std::string& series) {
    // The leading newline and trailing space pin the match to a whole line's name and label set,
    // so "up" does not match "up_total 3". The body's first line follows the headers' newline, so
    // it is found too.
    std::size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    // Skips the newline, the series and the space; stod stops at the end of the number.
    return std::stod(text.substr(at + series.size() + 2));
}

std::optional<PromtoolVerdict> promtoolCheck(const std::string& scrape) {
    if (::access("/usr/bin/promtool", X_OK) != 0) return std::nullopt;
    TempDir dir;
    // Only the body, after the blank line that ends the headers.
    dir.write("scrape.txt", scrape.substr(scrape.find("\r\n\r\n") + 4));
    std::string command = "/usr/bin/promtool check metrics < " + dir.file("scrape.txt") + " 2>&1";
    PromtoolVerdict verdict;
    FILE* pipe = ::popen(command.c_str(), "r");
    // A command that cannot be started gives a failed verdict with empty text, not nullopt.
    if (pipe == nullptr) return verdict;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) verdict.text += line;
    verdict.passed = ::pclose(pipe) == 0;
    return verdict;
}
