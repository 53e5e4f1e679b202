// What nodes of a cluster put on the bus: sealed to the cluster, bound to its subject.

#include <gtest/gtest.h>

#include "cluster/busCodec.h"

using cluster::BusCodec;
using cluster::BusKind;
using cluster::ClusterKey;

namespace {

ClusterKey keyOf(unsigned char fill) {
    ClusterKey key;
    std::fill(key.data(), key.data() + key.size(), fill);
    return key;
}

PublicKey accountOf(unsigned char fill) {
    PublicKey key{};
    key.fill(fill);
    return key;
}

}  // namespace

TEST(BusCodecTest, SubjectsHideAccountsAndDependOnTheClusterKey) {
    BusCodec codec(keyOf(1), "relay");
    std::string subject = codec.accountSubject(accountOf(0xab));
    EXPECT_EQ(subject.rfind("relay.a.", 0), 0u);
    EXPECT_EQ(subject.size(), std::string("relay.a.").size() + 32);
    EXPECT_EQ(subject.find("abab"), std::string::npos);
    EXPECT_EQ(codec.accountSubject(accountOf(0xab)), subject) << "stable";
    EXPECT_NE(codec.accountSubject(accountOf(0xac)), subject);
    EXPECT_NE(BusCodec(keyOf(2), "relay").accountSubject(accountOf(0xab)), subject);
    EXPECT_EQ(codec.broadcastSubject(), "relay.b");
}

TEST(BusCodecTest, WhatIsSealedOpensOnlyAsSent) {
    BusCodec codec(keyOf(1), "relay");
    std::string subject = codec.accountSubject(accountOf(2));
    Bytes body{'h', 'i'};
    Bytes payload{0xee};  // sealing appends
    codec.seal(payload, subject, BusKind::personal, 0x1122334455667788u, 42, accountOf(3), body);
    std::span<const unsigned char> sealed = std::span(payload).subspan(1);
    EXPECT_EQ(sealed.size(), cluster::kBusOverhead + body.size());
    EXPECT_EQ(BusCodec::originOf(sealed), 0x1122334455667788u);

    auto opened = codec.open(subject, sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->kind, BusKind::personal);
    EXPECT_EQ(opened->origin, 0x1122334455667788u);
    EXPECT_EQ(opened->sequence, 42u);
    EXPECT_EQ(opened->sender, accountOf(3));
    EXPECT_EQ(opened->body, body);

    Bytes tampered(sealed.begin(), sealed.end());
    tampered[5] ^= 1;  // the origin: part of the nonce and of the associated data
    Bytes cut(sealed.begin(), sealed.end() - 1);
    EXPECT_FALSE(codec.open(codec.accountSubject(accountOf(4)), sealed)) << "another subject";
    EXPECT_FALSE(BusCodec(keyOf(9), "relay").open(subject, sealed)) << "another cluster key";
    EXPECT_FALSE(codec.open(subject, tampered));
    EXPECT_FALSE(codec.open(subject, cut));
    EXPECT_FALSE(codec.open(subject, {}));
}

// Sealed by a node holding the cluster key, a broadcast on an account's subject or a personal
// message on the broadcast subject still does not open.
TEST(BusCodecTest, AKindOpensOnlyOnItsOwnSubject) {
    BusCodec codec(keyOf(1), "relay");
    const std::string account = codec.accountSubject(accountOf(2));
    const std::string& broadcast = codec.broadcastSubject();
    const std::string other = "relay.x";
    struct Case {
        const std::string& subject;
        BusKind kind;
        bool opens;
    };
    const Case cases[] = {
        {account, BusKind::personal, true},   {broadcast, BusKind::broadcast, true},
        {account, BusKind::broadcast, false}, {broadcast, BusKind::personal, false},
        {other, BusKind::personal, false},
    };
    for (const Case& c : cases) {
        Bytes payload;
        codec.seal(payload, c.subject, c.kind, 1, 1, accountOf(3), Bytes{'x'});
        EXPECT_EQ(codec.open(c.subject, payload).has_value(), c.opens)
            << c.subject << " " << static_cast<int>(c.kind);
    }
}

// A message kept in the shared stream opens only on the stream's subject for its account; its
// bus copy carries the stream sequence, and opens as a personal message.
TEST(BusCodecTest, KeptMessagesAndTheirBusCopiesOpenWhereTheyBelong) {
    BusCodec codec(keyOf(1), "relay");
    const std::string kept = codec.keptSubject(accountOf(2));
    const std::string account = codec.accountSubject(accountOf(2));
    EXPECT_EQ(kept.rfind("relay.k.", 0), 0u);
    EXPECT_EQ(kept.substr(8), account.substr(8)) << "the same token";

    Bytes stored;
    codec.seal(stored, kept, BusKind::kept, 7, 1, accountOf(3), Bytes{'k'});
    auto opened = codec.open(kept, stored);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->kind, BusKind::kept);
    EXPECT_EQ(opened->body, Bytes{'k'});
    EXPECT_FALSE(codec.open(account, stored)) << "not as a bus message";
    EXPECT_FALSE(codec.open(codec.keptSubject(accountOf(4)), stored)) << "another account";

    Bytes copy;
    codec.seal(copy, account, BusKind::personal, 7, 2, accountOf(3), Bytes{'c', 'd'},
               0x0102030405u);
    opened = codec.open(account, copy);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->kind, BusKind::personal);
    EXPECT_EQ(opened->kept, 0x0102030405u);
    EXPECT_EQ(opened->sender, accountOf(3));
    EXPECT_EQ(opened->body, (Bytes{'c', 'd'}));
    EXPECT_FALSE(codec.open(kept, copy));

    Bytes plain;
    codec.seal(plain, account, BusKind::personal, 7, 3, accountOf(3), Bytes{'p'});
    EXPECT_EQ(codec.open(account, plain)->kept, 0u);
    EXPECT_EQ(plain.size(), copy.size() - 1 - 8) << "the sequence travels only when kept";

    Bytes forged;
    codec.seal(forged, account, BusKind::personal, 7, 4, accountOf(3), Bytes{'f'},
               0x8000000000000000u);
    EXPECT_EQ(codec.open(account, forged)->kept, 0u) << "beyond any stream sequence";
}

// A node's notice that it holds an account opens only on the account's subject, and the
// answer to it only on a node's own subject.
TEST(BusCodecTest, NoticesOfSessionsOpenOnlyWhereTheyAreSent) {
    BusCodec codec(keyOf(1), "relay");
    const std::string account = codec.accountSubject(accountOf(2));
    const std::string node = codec.nodeSubject("00000000000000ff");
    EXPECT_EQ(node, "relay.n.00000000000000ff");
    for (auto [subject, kind, opens] :
         {std::tuple{account, BusKind::joined, true}, std::tuple{node, BusKind::welcome, true},
          std::tuple{node, BusKind::joined, false}, std::tuple{account, BusKind::welcome, false},
          std::tuple{codec.broadcastSubject(), BusKind::joined, false}}) {
        Bytes payload;
        codec.seal(payload, subject, kind, 1, 1, PublicKey{}, Bytes{'t'});
        EXPECT_EQ(codec.open(subject, payload).has_value(), opens)
            << subject << " " << static_cast<int>(kind);
    }
}

// A presence value or heartbeat holds only under the key it was put for, from the node that
// key names, sealed under this cluster's key: one put by someone with bus access alone, or
// moved to another key, is refused.
TEST(BusCodecTest, PresenceValuesHoldOnlyWhereTheyWerePut) {
    BusCodec codec(keyOf(1), "relay");
    const std::uint64_t node = 0x0102030405060708;
    const Bytes value = codec.sealPresence("n:0102030405060708", node, 42);
    EXPECT_EQ(codec.openPresence("n:0102030405060708", node, value), 42u);
    struct Case {
        const char* name;
        std::string where;
        std::uint64_t origin;
        Bytes value;
    };
    Bytes flipped = value;
    flipped.back() ^= 1;
    Bytes renumbered = value;
    renumbered[16] ^= 1;  // the sequence's last byte
    const Case refused[] = {
        {"another key", "n:0102030405060709", node, value},
        {"the presence bucket", "p:0102030405060708", node, value},
        {"another node", "n:0102030405060708", node + 1, value},
        {"a tag that does not match", "n:0102030405060708", node, flipped},
        {"another sequence", "n:0102030405060708", node, renumbered},
        {"what a node without the key puts", "n:0102030405060708", node, Bytes{'1'}},
        {"nothing", "n:0102030405060708", node, Bytes{}},
        {"another cluster", "n:0102030405060708", node,
         BusCodec(keyOf(2), "relay").sealPresence("n:0102030405060708", node, 42)},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(codec.openPresence(c.where, c.origin, c.value)) << c.name;
    }
}
