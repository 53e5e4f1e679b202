#include "core/Configuration.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <ostream>
#include <streambuf>
#include <string_view>

#include "common/atomicFile.h"
#include "common/diag.h"
#include "common/fdio.h"
#include "common/hex.h"
#include "common/keyFile.h"
#include "common/scopeExit.h"

namespace {

constexpr std::string_view kNotFoundOrDamaged = "Конфиг не найден или поврежден. Ошибка: ";
constexpr std::string_view kRereadFailed = "Ошибка перечитывания конфигурации: ";
constexpr std::string_view kCannotOpen = "Не удалось открыть файл configuration.toml для записи!\n";
constexpr std::string_view kBadValue = "[CRITICAL] Bad value in configuraton, exiting\n";

constexpr std::string_view kMismatched =
    "[CRITICAL] The public key in configuration.toml does not belong to its private key, "
    "exiting\n";

void reportParseError(std::string_view prefix, const toml::parse_error& error) {
    std::string line{prefix};
    line += describeParseError(error);
    line += '\n';
    diag::err(line);
}

// Formats straight into a string the caller wipes; a string stream would keep its own copy.
class AppendingBuffer : public std::streambuf {
  public:
    explicit AppendingBuffer(std::string& out) : out_(out) {}

  protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) out_ += traits_type::to_char_type(c);
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        out_.append(s, static_cast<std::size_t>(n));
        return n;
    }

  private:
    std::string& out_;
};

// A secret's text in the parsed document, once decoded into what the server keeps.
void wipeText(toml::table& document, std::string_view table, std::string_view key) {
    if (auto* hex = document[table][key].as_string()) {
        std::string& text = hex->get();
        sodium_memzero(text.data(), text.size());
    }
}

void wipePrivateHex(toml::table& document) {
    wipeText(document, "keys", "private");
}

// Decodes the keys of a parsed document; a pair that does not belong together ends the
// process, as the server would otherwise start and then fail every client.
KeyFileStatus decodeKeys(toml::table& document, PublicKey& publicKey, IdentitySecret& secretKey) {
    KeyFileStatus status = readIdentityKeys(document, publicKey, secretKey);
    wipePrivateHex(document);
    if (status == KeyFileStatus::mismatched) {
        diag::err(kMismatched);
        diag::exitProcess(-1);
    }
    return status;
}

}  // namespace

Configuration& Configuration::getInstance() {
    static Configuration instance;
    return instance;
}

Configuration::Status Configuration::checkConfiguration() {
    try {
        configuration_ = parseKeyFile(kFileName);
    } catch (const KeyFileUnreadable& error) {
        // Touching nothing: a file we cannot read may hold the identity every client uses.
        diag::err(std::string("[CRITICAL] ") + error.what() + ", exiting\n");
        diag::exitProcess(-1);
    } catch (const toml::parse_error& error) {
        reportParseError(kNotFoundOrDamaged, error);
        return Status::noFile;
    }
    PublicKey publicKey;
    IdentitySecret secretKey;
    // Right-length strings that are not hexadecimal would load as garbage keys.
    if (decodeKeys(configuration_, publicKey, secretKey) != KeyFileStatus::ok) {
        return Status::badValue;
    }
    return Status::success;
}

void Configuration::createConfiguration() {
    configuration_ = toml::table{};
    diag::out("trying to crteate config \n");

    std::string kept;
    if (std::filesystem::exists(kFileName)) {
        kept = keepDamagedFile(kFileName);
        if (kept.empty()) {
            diag::err(
                "configuration.toml could not be parsed and could not be moved aside; "
                "it is left as it is\n");
            return;
        }
    }

    PublicKey publicKey{};
    IdentitySecret privateKey;
    crypto_sign_keypair(publicKey.data(), privateKey.data());
    configuration_ = identityKeysTable(publicKey, privateKey);
    diag::out("trying to write\n");
    std::string text;
    text.reserve(4096);  // room enough that no copy of the key is left behind by growth
    {
        AppendingBuffer buffer(text);
        std::ostream stream(&buffer);
        // Ended by a line end, so that a table appended with `cat >>` starts a line of its own.
        stream << configuration_ << '\n';
    }
    wipePrivateHex(configuration_);
    // Written whole beside the name and renamed over it, readable by the owner only: a
    // failure (a full disk, say) leaves no file rather than an empty or partial one.
    std::string failure;
    bool written =
        replaceFile(kFileName, {reinterpret_cast<const unsigned char*>(text.data()), text.size()},
                    failure, 0600);
    sodium_memzero(text.data(), text.size());
    if (!written) {
        diag::err(failure.starts_with("cannot create")
                      ? std::string(kCannotOpen)
                      : "configuration.toml not written, " + failure + "\n");
        if (!kept.empty()) {
            diag::err("configuration.toml could not be parsed; it is kept as " + kept + "\n");
        }
        return;
    }
    diag::out("successfullt created new config and keys");
    if (!kept.empty()) {
        // Every client sealed to the old key: the operator must learn of the change at once.
        diag::err("configuration.toml could not be parsed; it is kept as " + kept +
                  " and a NEW identity was created: clients need the new server key\n");
    }

    try {
        configuration_ = parseKeyFile(kFileName);
        wipePrivateHex(configuration_);
    } catch (const toml::parse_error& error) {
        reportParseError(kRereadFailed, error);
    }
}

void Configuration::loadConfiguration(PublicKey& publicKey, IdentitySecret& privateKey) {
    try {
        configuration_ = parseKeyFile(kFileName);
    } catch (const toml::parse_error& error) {
        reportParseError(kNotFoundOrDamaged, error);
        diag::exitProcess(-1);
    }
    // The file may have changed since it was checked; garbage keys must not load.
    if (decodeKeys(configuration_, publicKey, privateKey) != KeyFileStatus::ok) {
        diag::err(kBadValue);
        diag::exitProcess(-1);
    }
}

std::string keepDamagedFile(const std::string& path) {
    namespace fs = std::filesystem;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string candidate = path + ".damaged";
        if (attempt > 0) {
            candidate += '.';
            candidate += std::to_string(attempt);
        }
        std::error_code ec;
        if (fs::exists(candidate, ec) || ec) continue;
        // link() refuses to replace an existing name, so a copy kept earlier is never lost.
        fs::create_hard_link(path, candidate, ec);
        if (ec) continue;
        fs::remove(path, ec);
        return candidate;
    }
    return {};
}

void Configuration::wipeClusterKey() {
    wipeText(configuration_, "cluster", "cluster_key");
}

namespace {

void addProblem(std::vector<ConfigurationProblem>& problems, const toml::node* where,
                std::string text) {
    problems.push_back({where != nullptr ? where->source().begin.line : 0, 0, std::move(text)});
}

// What is wrong with [keys], as start-up would refuse it.
void inspectKeys(const toml::table& document, std::vector<ConfigurationProblem>& problems) {
    PublicKey publicKey;
    IdentitySecret secretKey;
    const KeyFileStatus status = readIdentityKeys(document, publicKey, secretKey);
    const toml::node* publicNode = document["keys"]["public"].node();
    const toml::node* privateNode = document["keys"]["private"].node();
    switch (status) {
        case KeyFileStatus::ok:
            return;
        case KeyFileStatus::missing:
            addProblem(problems, document.get("keys"),
                       "[keys] needs public and private, both strings");
            return;
        case KeyFileStatus::malformed:
            if (!hex::decodeExact(publicNode->as_string()->get(), publicKey)) {
                addProblem(problems, publicNode, "[keys] public must be 64 hexadecimal digits");
            }
            if (!hex::decodeExact(privateNode->as_string()->get(),
                                  {secretKey.data(), secretKey.size()})) {
                addProblem(problems, privateNode, "[keys] private must be 128 hexadecimal digits");
            }
            return;
        case KeyFileStatus::mismatched:
            addProblem(problems, publicNode, "[keys] public does not belong to private");
            return;
    }
}

void sortByLine(std::vector<ConfigurationProblem>& problems) {
    std::stable_sort(problems.begin(), problems.end(),
                     [](const auto& a, const auto& b) { return a.line < b.line; });
}

}  // namespace

namespace {

// Files opened at start-up (the bus's, the web port's certificate): one that cannot be read
// would end it there.
void inspectFiles(const toml::table& document, std::string_view table,
                  std::initializer_list<const char*> keys,
                  std::vector<ConfigurationProblem>& problems) {
    for (const char* key : keys) {
        const auto* path = document[table][key].as_string();
        if (path == nullptr || ::access(path->get().c_str(), R_OK) == 0) continue;
        std::string text = "[" + std::string(table) + "] " + key + ": cannot read " + path->get() +
                           ": " + std::strerror(errno);
        problems.push_back({static_cast<std::uint32_t>(path->source().begin.line),
                            static_cast<std::uint32_t>(path->source().begin.column),
                            std::move(text)});
    }
}

// The mailbox's file is created at start-up, and tried again while it cannot be: a directory
// that does not exist leaves the server without one until somebody makes it.
void inspectMailboxDirectory(const ServerOptions& options, const toml::table& document,
                             std::vector<ConfigurationProblem>& problems) {
    if (!options.mailbox.enabled) return;
    const std::filesystem::path directory =
        std::filesystem::path(options.mailbox.path).parent_path();
    std::error_code error;
    if (directory.empty() || std::filesystem::is_directory(directory, error)) return;
    const toml::node* path = document["mailbox"]["path"].node();
    const toml::source_region where =
        path != nullptr ? path->source() : document["mailbox"].node()->source();
    problems.push_back({static_cast<std::uint32_t>(where.begin.line),
                        static_cast<std::uint32_t>(where.begin.column),
                        "[mailbox] path: the directory " + directory.string() + " does not exist"});
}

}  // namespace

ConfigurationReport inspectConfiguration() {
    ConfigurationReport report;
    Bytes bytes;
    std::string failure;
    switch (readWholeFile(Configuration::kFileName, bytes, failure, kMaxKeyFileBytes)) {
        case ReadStatus::missing:
            report.missing = true;
            return report;
        case ReadStatus::failed:
            report.problems.push_back({0, 0, failure});
            return report;
        case ReadStatus::ok:
            break;
    }
    ScopeExit wipeBytes([&bytes] { sodium_memzero(bytes.data(), bytes.size()); });
    toml::table document;
    try {
        document = parseKeyText({reinterpret_cast<const char*>(bytes.data()), bytes.size()},
                                Configuration::kFileName);
    } catch (const toml::parse_error& error) {
        report.unparseable = true;
        report.problems.push_back({error.source().begin.line, error.source().begin.column,
                                   std::string(error.description())});
        return report;
    }
    ScopeExit wipeDocument([&document] {
        wipePrivateHex(document);
        wipeText(document, "cluster", "cluster_key");
    });
    inspectKeys(document, report.problems);
    ServerOptions options;
    for (auto& problem : readServerOptions(document, options)) {
        report.problems.push_back(std::move(problem));
    }
    inspectFiles(document, "cluster", {"tls_ca", "tls_cert", "tls_key"}, report.problems);
    inspectMailboxDirectory(options, document, report.problems);
    inspectFiles(document, "websocket", {"tls_cert", "tls_key"}, report.problems);
    // Such a table is ignored by design; most likely it is a misspelt name.
    for (const auto& [key, value] : document) {
        if (isKnownTable(key.str())) continue;
        std::string name{key.str()};
        if (value.is_table()) name = "[" + name + "]";
        report.notes.push_back(
            {key.source().begin.line, 0, name + " is not read by this server and is ignored"});
    }
    sortByLine(report.problems);
    return report;
}

std::string describeProblem(const ConfigurationProblem& problem, std::string_view label) {
    std::string text = Configuration::kFileName;
    if (problem.line != 0) text += ':' + std::to_string(problem.line);
    if (problem.column != 0) text += ':' + std::to_string(problem.column);
    text += ": ";
    text += label;
    text += problem.text;
    return text;
}

namespace {

void printProblem(std::ostream& err, const ConfigurationProblem& problem,
                  std::string_view label = "") {
    err << describeProblem(problem, label) << '\n';
}

}  // namespace

int reportConfiguration(const ConfigurationReport& report, std::ostream& out, std::ostream& err) {
    if (report.missing) {
        out << "configuration.toml does not exist: the server will create it with a NEW "
               "identity\n";
        return 0;
    }
    for (const auto& note : report.notes) printProblem(err, note, "note: ");
    for (const auto& problem : report.problems) printProblem(err, problem);
    if (report.unparseable) {
        err << "configuration.toml could not be parsed: started now, the server would move it "
               "aside (to configuration.toml.damaged, or .damaged.N if that is taken) and create "
               "a NEW identity\n";
    }
    if (!report.problems.empty()) return 255;
    out << "configuration.toml is valid\n";
    return 0;
}
