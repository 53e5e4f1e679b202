#pragma once
// The server's /metrics, read as a scraper reads it: one GET per connection, as the server
// answers each request and closes.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace bench {

// A port on 127.0.0.1 that nothing listened on a moment ago.
std::uint16_t freeLoopbackPort();

class MetricsReader {
  public:
    explicit MetricsReader(std::uint16_t port) : port_(port) {}
    std::uint16_t port() const { return port_; }

    // The page's text; throws when the server does not answer.
    std::string page() const;
    // The sample with exactly this name and label set on `page`.
    static std::optional<double> sample(const std::string& page, const std::string& series);
    // One scrape's sample, 0 when it is absent.
    double value(const std::string& series) const;
    // The sum of several samples from one scrape.
    double sum(std::initializer_list<const char*> series) const;

  private:
    std::uint16_t port_;
};

}  // namespace bench
