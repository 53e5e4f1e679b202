#include "core/Configuration.h"

#include <sodium.h>

#include <filesystem>
#include <ostream>
#include <streambuf>
#include <string_view>

#include "common/atomicFile.h"
#include "common/diag.h"
#include "common/keyFile.h"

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
    line += error.description();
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
