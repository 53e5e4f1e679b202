#include "core/Configuration.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "common/diag.h"
#include "common/hex.h"
#include "common/secret.h"

namespace {

constexpr std::size_t kPublicHexLength = 64;
constexpr std::size_t kPrivateHexLength = 128;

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

bool isHex(std::string_view text) {
    for (char c : text) {
        bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit) return false;
    }
    return true;
}

// The two key strings when both are present with the right lengths, else nulls.
struct KeyTexts {
    const std::string* publicHex = nullptr;
    const std::string* privateHex = nullptr;
};

KeyTexts findKeys(const toml::table& root) {
    const toml::table* keys = root["keys"].as_table();
    if (keys == nullptr) return {};
    auto* pubNode = (*keys)["public"].as_string();
    auto* privNode = (*keys)["private"].as_string();
    if (pubNode == nullptr || privNode == nullptr) return {};
    if (pubNode->get().size() != kPublicHexLength || privNode->get().size() != kPrivateHexLength)
        return {};
    return {&pubNode->get(), &privNode->get()};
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
    KeyTexts keys = findKeys(configuration_);
    if (keys.publicHex == nullptr) return Status::badValue;
    // Right-length strings that are not hexadecimal would load as garbage keys.
    if (!isHex(*keys.publicHex) || !isHex(*keys.privateHex)) return Status::badValue;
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

    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey{};
    Secret<crypto_sign_SECRETKEYBYTES> privateKey;
    crypto_sign_keypair(publicKey.data(), privateKey.data());
    std::string publicKeyHex = hex::plain(publicKey);
    std::string privateKeyHex = hex::plain({privateKey.data(), privateKey.size()});
    privateKey.wipe();
    sodium_memzero(publicKey.data(), publicKey.size());

    configuration_ =
        toml::table{{"keys", toml::table{{"public", publicKeyHex}, {"private", privateKeyHex}}}};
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

void Configuration::loadConfiguration(unsigned char* publicKey, unsigned char* privateKey) {
    try {
        configuration_ = toml::parse_file(kFileName);
    } catch (const toml::parse_error& error) {
        reportParseError(kNotFoundOrDamaged, error);
        diag::exitProcess(-1);
    }
    KeyTexts keys = findKeys(configuration_);
    Secret<crypto_sign_PUBLICKEYBYTES> publicBuffer;
    Secret<crypto_sign_SECRETKEYBYTES> privateBuffer;
    // The file may have changed since it was checked; garbage keys must not load.
    if (keys.publicHex == nullptr ||
        !hex::decodeExact(*keys.publicHex, {publicBuffer.data(), publicBuffer.size()}) ||
        !hex::decodeExact(*keys.privateHex, {privateBuffer.data(), privateBuffer.size()})) {
        diag::err(kBadValue);
        diag::exitProcess(-1);
    }
    std::memcpy(publicKey, publicBuffer.data(), publicBuffer.size());
    std::memcpy(privateKey, privateBuffer.data(), privateBuffer.size());
}

std::string keepDamagedFile(const std::string& path) {
    namespace fs = std::filesystem;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string candidate = path + ".damaged";
        if (attempt > 0) candidate += "." + std::to_string(attempt);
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
