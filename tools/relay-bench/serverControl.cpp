/*
 * Runs the relay server binary as a child in its own temporary directory and reads its CPU time
 * and memory from /proc. The constructor writes accounts.bin and configuration.toml there, then
 * spawn_ forks, runs the server with that directory as its working directory and waits until port
 * 8081 on the host accepts connections. restart reuses the directory and its files; the destructor
 * stops the child and deletes the directory.
 */
#include "serverControl.h"

#include "core/account/accountFile.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "clientlib/connection.h"
#include "common/hex.h"
#include "endWithParent.h"

namespace bench {

std::optional<ProcessUsage> readUsage(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces or ')', so fields are counted from the last
    // ')'; +2 skips it and the space, leaving the state field at index 0.
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    if (f.size() < 22) return std::nullopt;
    // Fields 14 and 15 of stat (11 and 12 after the name): utime, stime in clock ticks.
    double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    ProcessUsage usage;
    usage.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
    // schedstat has the same in nanoseconds, when the kernel keeps it, one thread at a time
    // (the server's bus threads, nats-server's goroutines).
    double ns = 0;
    std::error_code ec;
    // Each task's schedstat begins with its run time in nanoseconds; if the directory cannot be
    // listed, ec is set, the sum stays 0 and the tick figure stands.
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double taskNs = 0;
        if (schedstat >> taskNs) ns += taskNs;
    }
    if (ns > 0) usage.cpuSeconds = ns / 1e9;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // VmRSS is in kB; stoull skips the spaces before the number.
        if (line.rfind("VmRSS:", 0) == 0) usage.rssBytes = std::stoull(line.substr(6)) * 1024;
    }
    return usage;
}

std::string readTables(const std::string& path) {
    if (path.empty()) return "";
    std::ifstream extra(path);
    if (!extra) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << extra.rdbuf();
    return text.str();
}

OwnServer::OwnServer(const Launch& launch) {
    // Made absolute because the child changes into dir_ before opening the log and running the
    // binary.
    log_ = launch.log.empty() ? "" : std::filesystem::absolute(launch.log).string();
    // We chdir before exec.
    program_ = std::filesystem::absolute(launch.binary).string();
    host_ = launch.host;
    cpu_ = launch.cpu;
    std::string pattern = (std::filesystem::temp_directory_path() / "relay-bench-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX of pattern in place with the name it created.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::vector<AccountData> records;
    for (const PublicKey& key : launch.accounts) records.push_back(newAccountRecord(key));
    Bytes file = encodeAccounts(records);
    std::ofstream(dir_ + "/accounts.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));

    // Keys of our own choosing: the server's key is known without reading its output.
    if (launch.keys != nullptr) {
        launch.keys->save(dir_ + "/configuration.toml", true);
    } else {
        relay::Identity::generate().save(dir_ + "/configuration.toml", true);
    }
    key_ = relay::serverKeyFromConfig(dir_ + "/configuration.toml");
    std::string tables = launch.tables;
    // Every connection of the bench comes from one address: lift the per-address cap
    // unless the options set [limits] themselves.
    if (tables.find("[limits]") == std::string::npos) {
        tables += "\n[limits]\nconnections_per_address = 0\n";
    }
    // The tables follow the saved keys in the same file.
    std::ofstream(dir_ + "/configuration.toml", std::ios::app) << "\n" << tables;
    try {
        spawn_(true);
    } catch (...) {
        // pid_ is positive here only if a child was started and spawn_ has not reaped it.
        if (pid_ > 0) kill();
        throw;
    }
}

void OwnServer::spawn_(bool fresh) {
    relay::ServerAddress address{host_, 8081};
    try {
        // A successful connect means another process holds the port and could answer the readiness
        // check below instead of the child.
        relay::Socket::connect(address);
        throw std::runtime_error("another server already listens on " + host_ + ":8081");
    } catch (const relay::ClientError&) {
        // free, as it should be
    }

    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        endWithParent(parent);
        if (cpu_ >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu_, &set);
            ::sched_setaffinity(0, sizeof set, &set);
        }
        // Exit codes 120 and 121 tell a failed chdir from a failed exec.
        if (::chdir(dir_.c_str()) != 0) ::_exit(120);
        // A restart adds to what the first start wrote.
        int mode = O_WRONLY | O_CREAT | (fresh ? O_TRUNC : O_APPEND);
        int out = log_.empty() ? ::open("/dev/null", O_WRONLY) : ::open(log_.c_str(), mode, 0644);
        int err = ::open("stderr.txt", mode, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::execl(program_.c_str(), program_.c_str(), static_cast<char*>(nullptr));
        ::_exit(121);
    }
    // Up to 500 rounds about 20 ms apart; a child that has exited is reaped and ends the wait
    // early, leaving pid_ at -1 so kill does nothing.
    for (int i = 0; i < 500; ++i) {
        try {
            relay::Socket::connect(address);
            return;
        } catch (const relay::ClientError&) {
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the server did not start on " + host_ +
                             ":8081 (its stderr.txt is in " + dir_ + ")");
}

void OwnServer::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void OwnServer::restart() {
    kill();
    // Not fresh: the log and stderr.txt are appended to, not truncated.
    spawn_(false);
}

OwnServer::~OwnServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    // Errors go to ec, so the destructor does not throw.
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace bench
