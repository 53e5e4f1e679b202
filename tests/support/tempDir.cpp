/*
 * Creates a unique directory under the system temporary path, gives access to files in it by name,
 * and deletes the whole tree on destruction. ScopedChdir switches the working directory for one
 * scope and restores it afterwards.
 */
#include "tempDir.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "relay-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the string's own buffer, so afterwards pattern holds the
    // created path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Errors are swallowed so the destructor never throws.
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream(file(name), std::ios::binary) << content;
}

void TempDir::writeBytes(const std::string& name, const Bytes& content) const {
    std::ofstream out(file(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
}

std::string TempDir::read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    // A missing file reads as an empty string, which lets the polling waits in the test helpers
    // start before a process has created its output.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Bytes TempDir::readBytes(const std::string& name) const {
    std::string text = read(name);
    return Bytes(text.begin(), text.end());
}

bool TempDir::exists(const std::string& name) const {
    return std::filesystem::exists(file(name));
}

ScopedChdir::ScopedChdir(const std::string& path)
    : previous_(std::filesystem::current_path().string()) {
    // Throws if the path cannot be entered; previous_ is captured first so the destructor knows
    // where to return.
    std::filesystem::current_path(path);
}

ScopedChdir::~ScopedChdir() {
    std::error_code ec;
    // Uses an error code rather than an exception because this runs in a destructor.
    std::filesystem::current_path(previous_, ec);
}
