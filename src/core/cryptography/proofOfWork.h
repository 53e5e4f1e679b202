#pragma once
// Registration proof of work: BLAKE2b-256 of the whole Initial starts with three zero bytes.

#include "core/cryptography/records.h"

constexpr std::size_t kProofZeroBytes = 3;

bool proofOfWortk(const Initial& t);
