// Sizes and values of the handshake's records and of packets, as the server has them.

export const ACTION_LOGIN = 0;
export const ACTION_REGISTER = 1;

export const PUBLIC_KEY_SIZE = 32;
export const INITIAL_SIZE = 101; // sign key 32 | kx key 32 | proof 32 | version 4 (BE) | action 1
export const INITIAL_SIGNED_SIZE = 165; // initial | Ed25519 signature 64
export const SEAL_BYTES = 48;
export const REQUEST_SIZE = INITIAL_SIGNED_SIZE + SEAL_BYTES; // 213
export const REPLY_NONCE_SIZE = 24;
export const RESPONSE_SIZE = 36; // server kx key 32 | accepted version 4 (BE)
export const REPLY_SIZE = REPLY_NONCE_SIZE + 16 + RESPONSE_SIZE; // 76
export const ACCEPTED_VERSION = 1;

export const PROOF_AT = 64;
export const PROOF_SIZE = 32;
export const PROOF_ZERO_BYTES = 3;

export const TYPE_PERSONAL = 1;
export const TYPE_BROADCAST = 2;
export const TYPE_ACKNOWLEDGE = 3;
export const TYPE_RECEIVED = 161;
export const TYPE_STATUS = 162;

export const PACKET_HEADER_SIZE = 37; // type 1 | key 32 | body length 4 (BE)
export const FRAME_LENGTH_SIZE = 4;
export const TAG_SIZE = 16;
export const MAX_FRAME_BODY_SIZE = 2048;
// The largest body one frame from a client can carry.
export const MAX_BODY_SIZE = MAX_FRAME_BODY_SIZE - PACKET_HEADER_SIZE - TAG_SIZE; // 1995
