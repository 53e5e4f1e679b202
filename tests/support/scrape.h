#pragma once
// Reading a server's /metrics the way Prometheus does.

#include <cstdint>
#include <optional>
#include <string>

// One HTTP/1.1 exchange with 127.0.0.1:port; the whole answer, headers included.
std::string httpGet(std::uint16_t port, const std::string& target);

// The value of the sample with exactly this name and label set, or -1.
double sample(const std::string& text, const std::string& series);

// What `promtool check metrics` says of a scrape's body, and whether it passed; nullopt when
// promtool is not installed.
struct PromtoolVerdict {
    bool passed = false;
    std::string text;
};
std::optional<PromtoolVerdict> promtoolCheck(const std::string& scrape);
