/*
 * Starts the relay server binary as a child process in a test directory and follows it through its
 * output files. The constructor forks and execs, optionally with descriptor and file-size limits.
 * Under a file-size limit, output goes through pipes that a copier thread drains into stdout.txt
 * and stderr.txt. With waitReady it reads the server key from standard output, then retries
 * connecting until the port accepts. running, waitExit and stop share status_, which holds the
 * exit status once the child has been reaped; the destructor stops the child before joining the
 * copier.
 */
#include "serverProcess.h"

#include "core/account/accountFile.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "common/hex.h"
#include "endWithParent.h"

namespace {

// Appends what arrives on two pipes to two files until both close.
void copyOutput(int out, const std::string& outFile, int err, const std::string& errFile) {
    int files[2] = {::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644),
                    ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644)};
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    char buffer[4096];
    // Blocks with no timeout. The loop ends only when both pipes reach end of file, which needs
    // every write end closed, the parent's included.
    while (open > 0 && ::poll(fds, 2, -1) >= 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            // Zero is the writer's end closing; an error is handled the same way, so the pipe is
            // retired either way.
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else if (::write(files[i], buffer, static_cast<std::size_t>(n)) != n) {
                break;
            }
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd >= 0) ::close(fds[i].fd);
        ::close(files[i]);
    }
}

}  // namespace

ServerProcess::ServerProcess(const TempDir& dir, bool waitReady,
                             std::optional<unsigned> maxOpenFiles)
    : ServerProcess(dir, Launch{waitReady, maxOpenFiles, std::nullopt, -1, "127.0.0.1", {}}) {}

ServerProcess::ServerProcess(const TempDir& dir, const Launch& launch)
    : dir_(dir), host_(launch.host) {
    const bool waitReady = launch.waitReady;
    // An earlier run's output must not be mistaken for this one's.
    ::unlink(dir.file("stdout.txt").c_str());
    ::unlink(dir.file("stderr.txt").c_str());
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    // Pipes exist only in the file-size case. O_CLOEXEC keeps these ends out of the server, which
    // gets only the dup'd copies made in the child.
    if (launch.maxFileSize &&
        (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)) {
        throw std::runtime_error("pipe failed");
    }
    // Built before fork: the child of a process with threads must not allocate.
    std::vector<char*> argv{const_cast<char*>(RELAY_SERVER_PATH)};
    for (const auto& arg : launch.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        endWithParent(parent);
        // Exit codes 120 to 123 tell which step failed before the server could run: chdir, execv,
        // the descriptor limit, the file-size limit.
        if (::chdir(dir.path().c_str()) != 0) ::_exit(120);
        // For standard output an explicit descriptor wins, then the pipe, then stdout.txt in the
        // directory just entered; standard error ignores stdoutFd.
        int out = launch.stdoutFd >= 0 ? ::dup(launch.stdoutFd)
                  : launch.maxFileSize ? ::dup(outPipe[1])
                                       : ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = launch.maxFileSize ? ::dup(errPipe[1])
                                     : ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::close(out);
        ::close(err);
        if (launch.maxOpenFiles) {
            // Soft and hard limits alike, so the server cannot raise its own limit again.
            rlimit limit{*launch.maxOpenFiles, *launch.maxOpenFiles};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(122);
        }
        if (launch.maxFileSize) {
            // Only the soft limit, so a test can lift it again (prlimit) without privileges.
            rlimit limit{*launch.maxFileSize, RLIM_INFINITY};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(123);
        }
        ::execv(RELAY_SERVER_PATH, argv.data());
        ::_exit(121);
    }
    // The parent must close its write ends, or copyOutput would never see end of file after the
    // server exits.
    if (launch.maxFileSize) {
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        // The thread reads dir_ through this, so the object must stay alive until the destructor
        // joins it.
        copier_ = std::thread([this, out = outPipe[0], err = errPipe[0]] {
            copyOutput(out, dir_.file("stdout.txt"), err, dir_.file("stderr.txt"));
        });
    }
    if (!waitReady) return;
    // Up to 20 seconds for the key line; on failure the contents of both output files go into the
    // message.
    if (!waitForOut("server pubkey  ", 20s)) {
        throw std::runtime_error("server did not start: " + out() + err());
    }
    std::string text = out();
    // The 64 hex characters after the label decode into key_; decodeExact rejects anything that
    // does not fit.
    auto at = text.find("server pubkey  ") + std::strlen("server pubkey  ");
    if (!hex::decodeExact(text.substr(at, 64), key_)) throw std::runtime_error("bad key line");
    // The key line comes before the listener opens its port: wait until it accepts.
    for (int i = 0; i < 200; ++i) {
        try {
            // 200 tries, 25 ms apart, about five seconds in all.
            relay::Socket::connect(address());
            return;
        } catch (const relay::ClientError&) {
            // Each failed connect checks whether the server has ended, so a crash is reported at
            // once with its stderr.
            if (!running()) throw std::runtime_error("server ended: " + err());
            std::this_thread::sleep_for(25ms);
        }
    }
    throw std::runtime_error("server never accepted a connection");
}

ServerProcess::~ServerProcess() {
    stop();
    // Joined only after stop, because the copier ends only once the server's ends of the pipes
    // have closed.
    if (copier_.joinable()) copier_.join();
}

std::string ServerProcess::out() const {
    return dir_.read("stdout.txt");
}
std::string ServerProcess::err() const {
    return dir_.read("stderr.txt");
}

bool ServerProcess::waitForOut(const std::string& text, std::chrono::milliseconds timeout,
                               int count) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Rereads the whole file on each poll; the check after the deadline means a zero timeout
        // still looks once.
        if (countOf(out(), text) >= count) return true;
        std::this_thread::sleep_for(10ms);
    }
    return countOf(out(), text) >= count;
}

bool ServerProcess::waitForErr(const std::string& text, std::chrono::milliseconds timeout,
                               int count) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (countOf(err(), text) >= count) return true;
        std::this_thread::sleep_for(10ms);
    }
    return countOf(err(), text) >= count;
}

bool ServerProcess::running() {
    // Once status_ is set the child has been reaped and its pid may name another process, so it is
    // never waited on again.
    if (status_ || pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Shell-style: the exit code as it is, or 128 plus the signal number, so SIGKILL gives
        // 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

std::optional<int> ServerProcess::waitExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // Still nullopt when the process outlived the timeout.
    return status_;
}

void ServerProcess::stop() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    // SIGTERM first with up to five seconds to exit, then SIGKILL and another five.
    if (!waitExit(5s)) {
        ::kill(pid_, SIGKILL);
        waitExit(5s);
    }
}

void writeAccounts(const TempDir& dir, const std::vector<PublicKey>& keys) {
    std::vector<AccountData> records;
    for (const PublicKey& key : keys) records.push_back(newAccountRecord(key));
    // writeBytes truncates, so the file holds exactly these keys as fresh records.
    dir.writeBytes("accounts.bin", encodeAccounts(records));
}

int countOf(const std::string& haystack, const std::string& needle) {
    int count = 0;
    // Resumes after each match, so countOf("aaaa", "aa") is 2, not 3.
    for (auto at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}
