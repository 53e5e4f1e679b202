#pragma once
// The web client's files under one directory (web_root), read into memory at once and served
// from there: nothing outside the root, no disk reads per request, and each file with a
// validator (ETag) and, where the root holds them, precompressed copies (NAME.gz, NAME.br).
// A snapshot never changes; a reload makes a new one.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Larger files are not served (413).
constexpr std::size_t kMaxServedFileBytes = 16 * 1024 * 1024;
// What one snapshot may hold, compressed copies included; files beyond are left out.
constexpr std::size_t kMaxWebRootBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxWebRootFiles = 4096;
// Names walked under the root, directories and names never served included.
constexpr std::size_t kMaxWebRootEntries = 4 * kMaxWebRootFiles;

class StaticFiles {
  public:
    // One form of a file's bytes, with its entity tag (quoted).
    struct Form {
        std::string bytes;
        std::string etag;
    };
    struct File {
        std::string_view contentType;
        // The name carries a hash of the content (app-K3XQ7ZPA.js): it never names other bytes.
        bool immutable = false;
        bool tooLarge = false;
        Form plain;
        std::optional<Form> gzip;
        std::optional<Form> brotli;
    };

    // Reads every file under `root` now (symbolic links to files are followed while their
    // real path stays inside the root; links to directories are not). What is left out, and
    // why, goes to `notes`, one line each.
    static std::shared_ptr<const StaticFiles> load(const std::string& root,
                                                   std::vector<std::string>& notes);

    bool present() const { return !root_.empty(); }
    const std::string& root() const { return root_; }
    std::size_t files() const { return files_.size(); }
    // Every form's bytes: what the snapshot holds in memory.
    std::size_t bytes() const { return bytes_; }
    // Every file under the root was read (none failed, none over the limits on the whole).
    bool complete() const { return complete_; }

    enum class Refusal { badPath, notFound, tooLarge };
    struct Result {
        const File* file = nullptr;
        Refusal refusal = Refusal::notFound;
    };
    // `target` as the request line has it (path and perhaps a query).
    Result find(std::string_view target) const;

    // The Content-Type for a file name, by its extension.
    static std::string_view contentType(std::string_view name);
    // The request's path relative to the root ("index.html" for "/"), or nothing when it is
    // not a plain path: "..", ".", empty or hidden segments, percent escapes, NUL, backslashes.
    static std::optional<std::string> relativePath(std::string_view target);
    // A name whose last part before the extension is a content hash as bundlers write it:
    // a dash and 8 or more capital letters and digits (esbuild's "[name]-[hash]").
    static bool hashedName(std::string_view name);

  private:
    std::string root_;  // canonical, without a trailing slash; empty when there is none
    std::unordered_map<std::string, File> files_;
    std::size_t bytes_ = 0;
    bool complete_ = true;
};
