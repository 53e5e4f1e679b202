#pragma once
// The web client's files under one directory (web_root), and nothing outside it: a request
// path is refused unless it names a regular file whose real path lies inside the root.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Larger files are not served: each is read whole into memory on the loop.
constexpr std::size_t kMaxServedFileBytes = 16 * 1024 * 1024;

class StaticFiles {
  public:
    // `root` as configured; empty canonical root when it does not exist (nothing is served).
    explicit StaticFiles(const std::string& root);

    bool present() const { return !root_.empty(); }
    const std::string& root() const { return root_; }

    enum class Refusal { badPath, notFound, tooLarge };
    struct File {
        std::string contentType;
        std::string body;
    };
    struct Result {
        std::optional<File> file;
        Refusal refusal = Refusal::notFound;
    };

    // `target` as the request line has it (path and perhaps a query).
    Result open(std::string_view target) const;

    // The Content-Type for a file name, by its extension.
    static std::string_view contentType(std::string_view name);
    // The request's path relative to the root ("index.html" for "/"), or nothing when it is
    // not a plain path: "..", ".", empty or hidden segments, percent escapes, NUL, backslashes.
    static std::optional<std::string> relativePath(std::string_view target);

  private:
    std::string root_;  // canonical, without a trailing slash
};
