/*
 * Forks and execs relay-client, or any other program, inside a test directory. Standard input
 * comes from a named file there, and output goes to name.out and name.err. runProgram polls until
 * the child exits or a deadline passes, then reads both files. BackgroundTool keeps its child
 * running for the object's lifetime, lets tests poll its files for text, and terminates it on
 * destruction.
 */
#include "toolProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace {

pid_t spawn(const TempDir& dir, const char* program, const std::vector<std::string>& args,
            const std::string& name, const std::string& input = "") {
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // From here on, paths are relative to the test directory, the input file included. Exit
        // 120 means chdir failed and 121 that execv returned.
        if (::chdir(dir.path().c_str()) != 0) ::_exit(120);
        int in = ::open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
        int out = ::open((name + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open((name + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        std::vector<char*> argv{const_cast<char*>(program)};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(program, argv.data());
        ::_exit(121);
    }
    return pid;
}

bool waitFor(const TempDir& dir, const std::string& file, const std::string& text,
             std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (dir.read(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return dir.read(file).find(text) != std::string::npos;
}

}  // namespace

ToolResult runTool(const TempDir& dir, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout, const std::string& input) {
    return runProgram(dir, RELAY_CLIENT_PATH, args, timeout, input);
}

ToolResult runProgram(const TempDir& dir, const char* program, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout, const std::string& input) {
    pid_t pid = spawn(dir, program, args, "tool", input);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // Polls every 5 ms; waitpid returns 0 while the child still runs.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        // Past the deadline the child is killed and reaped, so its status reads 128 + 9 = 137.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ToolResult result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The names are always tool.out and tool.err, so two runs in one directory overwrite each
    // other's output, as does a BackgroundTool named "tool".
    result.out = dir.read("tool.out");
    result.err = dir.read("tool.err");
    return result;
}

BackgroundTool::BackgroundTool(const TempDir& dir, const std::vector<std::string>& args,
                               std::string name)
    : dir_(dir), name_(std::move(name)), pid_(spawn(dir, RELAY_CLIENT_PATH, args, name_)) {}

// Blocks until the tool has exited after SIGTERM, with no time limit.
BackgroundTool::~BackgroundTool() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

std::string BackgroundTool::out() const {
    return dir_.read(name_ + ".out");
}
std::string BackgroundTool::err() const {
    return dir_.read(name_ + ".err");
}

bool BackgroundTool::waitForOut(const std::string& text, std::chrono::milliseconds timeout) const {
    return waitFor(dir_, name_ + ".out", text, timeout);
}

bool BackgroundTool::waitForErr(const std::string& text, std::chrono::milliseconds timeout) const {
    return waitFor(dir_, name_ + ".err", text, timeout);
}
