#include "scrape.h"

#include <chrono>

#include "clientlib/connection.h"

std::string httpGet(std::uint16_t port, const std::string& target) {
    relay::Socket socket = relay::Socket::connect({"127.0.0.1", port});
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    socket.writeAll({reinterpret_cast<const unsigned char*>(request.data()), request.size()});
    std::string answer;
    unsigned char chunk[4096];
    while (auto n = socket.readSome(chunk, std::chrono::seconds(5))) {
        if (*n == 0) break;
        answer.append(reinterpret_cast<const char*>(chunk), *n);
    }
    return answer;
}

double sample(const std::string& text, const std::string& series) {
    std::size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + series.size() + 2));
}
