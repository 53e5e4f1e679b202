#pragma once
// The server's identity: an Ed25519 key pair kept as hexadecimal in configuration.toml.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/keyFile.h"
#include "core/options.h"

class Configuration {
  public:
    enum class Status : std::uint8_t { success = 0, badValue = 1, noFile = 2 };

    static Configuration& getInstance();

    // Parses and validates the file; reports an unparseable file as noFile.
    Status checkConfiguration();
    // Writes a fresh key pair. A file that exists but did not parse is kept aside first.
    void createConfiguration();
    // Decodes the keys into the caller's buffers; ends the process
    // when the file cannot be parsed or the keys are not what checkConfiguration accepts.
    void loadConfiguration(PublicKey& publicKey, IdentitySecret& privateKey);

    // The file as last parsed, optional tables included.
    const toml::table& table() const { return configuration_; }
    // Once the options hold the cluster key, its text in the table is not needed again.
    void wipeClusterKey();

    // The file name, relative to the working directory.
    static constexpr const char* kFileName = "configuration.toml";

  private:
    Configuration() = default;
    toml::table configuration_;
};

// What `relay-server --check` finds in configuration.toml: the keys and every optional table
// as start-up reads them, each problem with its line. Reads the file; writes nothing.
struct ConfigurationReport {
    bool missing = false;      // start-up would create the file, with a new identity
    bool unparseable = false;  // start-up would keep it aside and create a new identity
    std::vector<ConfigurationProblem> problems;
    std::vector<ConfigurationProblem> notes;  // read but ignored: likely typos, not errors
};
ConfigurationReport inspectConfiguration();

// "configuration.toml:LINE[:COLUMN]: " (as compilers and editors write a place), `label`
// and the problem.
std::string describeProblem(const ConfigurationProblem& problem, std::string_view label = "");

// Prints the report, problems and notes to `err`, a verdict to `out`; the exit status: 0
// when the server would start with the file as it is (or create it), 255 otherwise.
int reportConfiguration(const ConfigurationReport& report, std::ostream& out, std::ostream& err);

// Moves an unparseable configuration file aside without overwriting an earlier
// kept copy; returns the name it now has, or an empty string when it could not be moved.
std::string keepDamagedFile(const std::string& path);
