/*
 * Keeps the user's contact names with their account keys, plus a second table of the key each
 * contact was verified with, in a TOML file written with owner-only permissions. load() fills the
 * contacts first and then the verifications, which are kept only for names already present. add(),
 * remove() and markVerified() change the maps, and save() writes both back whole. Names are
 * checked when added, and a key may stand under one name only, so nameOf finds at most one match.
 */
#include "clientlib/contacts.h"

#include <algorithm>

#include "clientlib/identity.h"
#include "common/atomicFile.h"
#include "common/fdio.h"
#include "common/hex.h"
#include "common/keyFile.h"

namespace relay {
namespace {

// Together with isNameCharacter, keeps names bare TOML keys that save() writes without quoting.
constexpr std::size_t kMaxNameLength = 32;
constexpr std::size_t kMaxFileBytes = 1024 * 1024;

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

}  // namespace

// Only a trailing ".toml" is cut, and only when something precedes it: with suffix "contacts",
// "alice" gives "alice.contacts" and ".toml" gives ".toml.contacts".
std::string besideIdentity(const std::string& identityPath, const std::string& suffix) {
    std::string stem = identityPath;
    const std::string extension = ".toml";
    if (stem.size() > extension.size() &&
        stem.compare(stem.size() - extension.size(), extension.size(), extension) == 0) {
        stem.resize(stem.size() - extension.size());
    }
    return stem + "." + suffix;
}

bool isContactName(std::string_view name) {
    return !name.empty() && name.size() <= kMaxNameLength &&
           std::all_of(name.begin(), name.end(), isNameCharacter);
}

// Contacts go through add(), so a bad name or a key used twice makes the load fail; they are read
// before verifications so each verification can be checked against them.
Contacts Contacts::load(const std::string& path) {
    Contacts contacts;
    Bytes bytes;
    std::string failure;
    switch (readWholeFile(path, bytes, failure, kMaxFileBytes)) {
        case ReadStatus::missing:
            return contacts;
        case ReadStatus::failed:
            throw ClientError(failure);
        case ReadStatus::ok:
            break;
    }
    toml::table root;
    try {
        root = parseKeyText({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, path);
    } catch (const toml::parse_error& error) {
        throw ClientError(path + ": " + describeParseError(error));
    }
    // Runs `take` on each entry of the named table; a missing table adds nothing, and an entry
    // that is not a string holding exactly one key in hex aborts the load.
    auto keysOf = [&](const char* tableName, const char* what, auto take) {
        const toml::table* table = root[tableName].as_table();
        if (table == nullptr) return;
        for (const auto& [name, value] : *table) {
            const std::string* hexKey = value.as_string() ? &value.as_string()->get() : nullptr;
            PublicKey key;
            if (hexKey == nullptr || !hex::decodeExact(*hexKey, key)) {
                throw ClientError(path + ": " + what + " " + std::string(name.str()) +
                                  " needs a key of 64 hexadecimal digits");
            }
            take(std::string(name.str()), key);
        }
    };
    keysOf("contacts", "contact",
           [&](const std::string& name, const PublicKey& key) { contacts.add(name, key); });
    // A verification of a name no longer a contact means nothing: dropped at the next save.
    keysOf("verified", "verified contact", [&](const std::string& name, const PublicKey& key) {
        if (contacts.byName_.contains(name)) contacts.verified_[name] = key;
    });
    return contacts;
}

// Both maps iterate in name order, so the file comes out sorted by name; [verified] appears only
// when it has entries, and the whole file is replaced with mode 0600.
void Contacts::save(const std::string& path) const {
    std::string text =
        "# relay-client contacts: NAME = \"account key, 64 hexadecimal digits\"\n"
        "[contacts]\n";
    for (const auto& [name, key] : byName_) text += name + " = \"" + hex::plain(key) + "\"\n";
    if (!verified_.empty()) text += "\n# keys whose safety numbers were confirmed\n[verified]\n";
    for (const auto& [name, key] : verified_) text += name + " = \"" + hex::plain(key) + "\"\n";
    std::string failure;
    if (!replaceFile(path, {reinterpret_cast<const unsigned char*>(text.data()), text.size()},
                     failure, 0600)) {
        throw ClientError(failure);
    }
}

void Contacts::add(const std::string& name, const PublicKey& key) {
    if (!isContactName(name)) {
        throw ClientError("'" + name +
                          "' is not a contact name: 1 to 32 letters, digits, '_' or '-'");
    }
    // The name is checked before the key, and each key may belong to one name only.
    if (byName_.contains(name)) throw ClientError("contact " + name + " exists already");
    if (auto other = nameOf(key)) throw ClientError("that key is contact " + *other + " already");
    byName_.emplace(name, key);
}

bool Contacts::remove(const std::string& name) {
    // The verification goes with the contact, so adding the name back later starts unverified.
    verified_.erase(name);
    return byName_.erase(name) != 0;
}

void Contacts::markVerified(const std::string& name) {
    auto it = byName_.find(name);
    if (it == byName_.end()) throw ClientError("no contact named " + name);
    // Stores the contact's current key, which verified() compares against.
    verified_[name] = it->second;
}

bool Contacts::verified(const PublicKey& key) const {
    auto name = nameOf(key);
    if (!name) return false;
    auto it = verified_.find(*name);
    // A verification stored with a key other than the contact's current one does not count; load()
    // can keep such an entry.
    return it != verified_.end() && it->second == key;
}

std::set<PublicKey> Contacts::keptKeys(const PublicKey& own) const {
    // `own` is always in the set, even with no contacts.
    std::set<PublicKey> keys{own};
    for (const auto& [name, key] : byName_) keys.insert(key);
    return keys;
}

std::optional<std::string> Contacts::nameOf(const PublicKey& key) const {
    // A linear scan over all contacts.
    for (const auto& [name, known] : byName_) {
        if (known == key) return name;
    }
    return std::nullopt;
}

PublicKey Contacts::resolve(const std::string& nameOrKey) const {
    // A contact name is tried first, then the text as a full key.
    if (auto it = byName_.find(nameOrKey); it != byName_.end()) return it->second;
    PublicKey key;
    if (hex::decodeExact(nameOrKey, key)) return key;
    throw ClientError("'" + nameOrKey +
                      "' is neither a contact nor an account key of 64 hexadecimal digits");
}

}  // namespace relay
