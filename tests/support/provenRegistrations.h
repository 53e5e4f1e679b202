#pragma once
// Registrations whose proof of work was found once, ahead of time, for tests that need an
// account registered over the wire but not the search itself (each search takes seconds,
// and many tests wait on the one port). The identities and key-exchange keys come from fixed
// seeds; the proofs are real and the server checks them as any other.

#include <cstddef>

#include "clientlib/connection.h"
#include "clientlib/identity.h"

// How many there are: a test takes each index at most once per server.
constexpr std::size_t kProvenRegistrations = 8;

relay::Identity provenIdentity(std::size_t index);
// The registration request of provenIdentity(index), sealed to `serverKey`.
relay::PreparedRequest provenRegistration(std::size_t index, const PublicKey& serverKey);
// The record the stored proof is for, with that proof: to check it, or to search one anew.
Initial provenInitial(std::size_t index);
