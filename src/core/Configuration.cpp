#include "core/Configuration.h"

#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include "common/diag.h"
#include "common/keyFile.h"

namespace {

constexpr std::string_view kNotFoundOrDamaged = "Конфиг не найден или поврежден. Ошибка: ";
constexpr std::string_view kRereadFailed = "Ошибка перечитывания конфигурации: ";
constexpr std::string_view kCannotOpen = "Не удалось открыть файл configuration.toml для записи!\n";
constexpr std::string_view kBadValue = "[CRITICAL] Bad value in configuraton, exiting\n";

void reportParseError(std::string_view prefix, const toml::parse_error& error) {
    std::string line{prefix};
    line += error.description();
    line += '\n';
    diag::err(line);
}

}  // namespace

Configuration& Configuration::getInstance() {
    static Configuration instance;
    return instance;
}

Configuration::Status Configuration::checkConfiguration() {
    try {
        configuration_ = toml::parse_file(kFileName);
    } catch (const toml::parse_error& error) {
        reportParseError(kNotFoundOrDamaged, error);
        return Status::noFile;
    }
    PublicKey publicKey;
    IdentitySecret secretKey;
    // Right-length strings that are not hexadecimal would load as garbage keys.
    if (readIdentityKeys(configuration_, publicKey, secretKey) != KeyFileStatus::ok) {
        return Status::badValue;
    }
    return Status::success;
}

void Configuration::createConfiguration() {
    configuration_ = toml::table{};
    diag::out("trying to crteate config \n");

    if (std::filesystem::exists(kFileName)) {
        std::string kept = keepDamagedFile(kFileName);
        if (kept.empty()) {
            diag::err(
                "configuration.toml could not be parsed and could not be moved aside; "
                "it is left as it is\n");
            return;
        }
        diag::err("configuration.toml could not be parsed; it is kept as " + kept + "\n");
    }

    std::ofstream file(kFileName, std::ios::out | std::ios::trunc);
    if (!file.is_open()) {
        diag::err(kCannotOpen);
        return;
    }

    PublicKey publicKey{};
    IdentitySecret privateKey;
    crypto_sign_keypair(publicKey.data(), privateKey.data());
    configuration_ = identityKeysTable(publicKey, privateKey);
    diag::out("trying to write\n");
    file << configuration_;
    file.close();
    diag::out("successfullt created new config and keys");

    try {
        configuration_ = toml::parse_file(kFileName);
    } catch (const toml::parse_error& error) {
        reportParseError(kRereadFailed, error);
    }
}

void Configuration::loadConfiguration(PublicKey& publicKey, IdentitySecret& privateKey) {
    try {
        configuration_ = toml::parse_file(kFileName);
    } catch (const toml::parse_error& error) {
        reportParseError(kNotFoundOrDamaged, error);
        diag::exitProcess(-1);
    }
    // The file may have changed since it was checked; garbage keys must not load.
    if (readIdentityKeys(configuration_, publicKey, privateKey) != KeyFileStatus::ok) {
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
