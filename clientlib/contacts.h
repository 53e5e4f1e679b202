#pragma once
// A person's names for the accounts they talk to, kept in a TOML file beside the identity:
//
//   [contacts]
//   bob = "64 hexadecimal digits of bob's account key"
//
//   [verified]
//   bob = "the key whose safety number bob's owner confirmed"
//
// A verification holds for the key it was made with: a contact whose key changes is not
// verified until checked again.
//
// A name is 1 to 32 letters, digits, '_' or '-' (a bare TOML key, and never as long as a
// key's 64 hexadecimal digits), so wherever a name is taken a full key may stand instead.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace relay {

// Beside the identity: "alice.toml" gives "alice.<suffix>".
std::string besideIdentity(const std::string& identityPath, const std::string& suffix);

bool isContactName(std::string_view name);

class Contacts {
  public:
    // A missing file holds no contacts; an unreadable or malformed one is a ClientError.
    static Contacts load(const std::string& path);
    void save(const std::string& path) const;

    // ClientError when the name is not one, or the name or the key is taken already.
    void add(const std::string& name, const PublicKey& key);
    bool remove(const std::string& name);

    // ClientError when there is no such contact.
    void markVerified(const std::string& name);
    // Whether `key` is a contact whose safety number was confirmed for this very key.
    bool verified(const PublicKey& key) const;

    // Every contact's key and `own`: the accounts whose state (freshness, history) strangers
    // are never allowed to push out.
    std::set<PublicKey> keptKeys(const PublicKey& own) const;

    std::optional<std::string> nameOf(const PublicKey& key) const;
    // A contact's key, or the key given as 64 hexadecimal digits; ClientError otherwise.
    PublicKey resolve(const std::string& nameOrKey) const;
    const std::map<std::string, PublicKey>& all() const { return byName_; }

  private:
    std::map<std::string, PublicKey> byName_;
    std::map<std::string, PublicKey> verified_;  // name -> the key it was verified with
};

}  // namespace relay
