// The registrations the end-to-end tests take ready-made: every stored proof holds for its
// record, so that a test that uses one fails only for what it tests.

#include <gtest/gtest.h>

#include <cstdio>

#include "clientlib/handshake.h"
#include "common/hex.h"
#include "core/cryptography/proofOfWork.h"
#include "support/provenRegistrations.h"

TEST(ProvenRegistrations, EveryStoredProofHolds) {
    for (std::size_t i = 0; i < kProvenRegistrations; ++i) {
        EXPECT_TRUE(proofOfWortk(provenInitial(i))) << i;
    }
}

// Prints the table of proofs: for new seeds, or a new record layout.
TEST(ProvenRegistrations, DISABLED_FindProofs) {
    for (std::size_t i = 0; i < kProvenRegistrations; ++i) {
        Initial initial = provenInitial(i);
        ASSERT_TRUE(relay::findProofOfWork(initial));
        std::printf("    \"%s\",\n", hex::plain(initial.proofOfWork).c_str());
    }
}
