#include "serverProcess.h"

#include "core/account/accountFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "common/hex.h"

ServerProcess::ServerProcess(const TempDir& dir, bool waitReady,
                             std::optional<unsigned> maxOpenFiles)
    : dir_(dir) {
    // An earlier run's output must not be mistaken for this one's.
    ::unlink(dir.file("stdout.txt").c_str());
    ::unlink(dir.file("stderr.txt").c_str());
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        if (::chdir(dir.path().c_str()) != 0) ::_exit(120);
        int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::close(out);
        ::close(err);
        if (maxOpenFiles) {
            rlimit limit{*maxOpenFiles, *maxOpenFiles};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(122);
        }
        ::execl(RELAY_SERVER_PATH, RELAY_SERVER_PATH, static_cast<char*>(nullptr));
        ::_exit(121);
    }
    if (!waitReady) return;
    if (!waitForOut("server pubkey  ", 20s)) {
        throw std::runtime_error("server did not start: " + out() + err());
    }
    std::string text = out();
    auto at = text.find("server pubkey  ") + std::strlen("server pubkey  ");
    if (!hex::decodeExact(text.substr(at, 64), key_)) throw std::runtime_error("bad key line");
    // The key line comes before the listener opens its port: wait until it accepts.
    for (int i = 0; i < 200; ++i) {
        try {
            relay::Socket::connect(address());
            return;
        } catch (const relay::ClientError&) {
            if (!running()) throw std::runtime_error("server ended: " + err());
            std::this_thread::sleep_for(25ms);
        }
    }
    throw std::runtime_error("server never accepted a connection");
}

ServerProcess::~ServerProcess() {
    stop();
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
        if (countOf(out(), text) >= count) return true;
        std::this_thread::sleep_for(10ms);
    }
    return countOf(out(), text) >= count;
}

bool ServerProcess::waitForErr(const std::string& text, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (err().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    }
    return err().find(text) != std::string::npos;
}

bool ServerProcess::running() {
    if (status_ || pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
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
    return status_;
}

void ServerProcess::stop() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    if (!waitExit(5s)) {
        ::kill(pid_, SIGKILL);
        waitExit(5s);
    }
}

void writeAccounts(const TempDir& dir, const std::vector<PublicKey>& keys) {
    std::vector<AccountData> records;
    for (const PublicKey& key : keys) records.push_back(newAccountRecord(key));
    dir.writeBytes("accounts.bin", encodeAccounts(records));
}

int countOf(const std::string& haystack, const std::string& needle) {
    int count = 0;
    for (auto at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}
