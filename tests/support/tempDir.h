#pragma once
// A fresh directory for one test, removed with everything in it afterwards.

#include <string>

#include "common/bytes.h"

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& content) const;
    void writeBytes(const std::string& name, const Bytes& content) const;
    std::string read(const std::string& name) const;
    Bytes readBytes(const std::string& name) const;
    bool exists(const std::string& name) const;

  private:
    std::string path_;
};

// Runs the rest of a scope in a directory and goes back afterwards.
class ScopedChdir {
  public:
    explicit ScopedChdir(const std::string& path);
    ~ScopedChdir();

  private:
    std::string previous_;
};
