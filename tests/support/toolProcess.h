#pragma once
// Runs relay-client as a user would, in a test's directory.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tempDir.h"

struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs to completion (killed after `timeout`).
// Standard input comes from `input` in the directory, or is empty.
ToolResult runTool(const TempDir& dir, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60),
                   const std::string& input = "");

// The same for any program, relay-server included.
ToolResult runProgram(const TempDir& dir, const char* program, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60),
                      const std::string& input = "");

// A tool left running in the background, its output going to files.
class BackgroundTool {
  public:
    BackgroundTool(const TempDir& dir, const std::vector<std::string>& args, std::string name);
    ~BackgroundTool();
    std::string out() const;
    std::string err() const;
    bool waitForOut(const std::string& text, std::chrono::milliseconds timeout) const;
    bool waitForErr(const std::string& text, std::chrono::milliseconds timeout) const;

  private:
    const TempDir& dir_;
    std::string name_;
    pid_t pid_ = -1;
};
