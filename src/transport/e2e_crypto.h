#pragma once

// End-to-end encryption state of one viewer session: the agent's X25519 key pair, the
// AES-256-GCM key agreed with the viewer, and the counters that keep nonces unique.
//
// Encrypted layout (both directions): 12-byte nonce, ciphertext (as long as the plaintext),
// 16-byte tag. The nonce is a 4-byte direction prefix followed by the sender's 64-bit
// little-endian counter. One key serves both directions, so the prefixes keep the agent's
// nonces (00 00 00 01) apart from the viewer's (00 00 00 00); byte 0 is zero either way, which
// is what tells an encrypted payload from a key exchange (first byte 0x06).
//
// A session key, once replaced, is never taken up again by the same object: its nonces and
// the viewer counters seen under it are spent for good.
//
// Error lines that a peer can cause (bad keys, forged or replayed messages) are rate-limited
// per object, that is per session, and together with those of the owner's other objects; the
// info lines of the key set-up, which a peer causes by repeating session requests or key
// exchanges, together only. The owner's `SharedLines` hold the limits all its objects share:
// a peer that makes up new sessions at will gets no new allowance with each.
//
// Not thread-safe: the owner serialises every call on one object.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "transport/wire/log_rate_limiter.h"

class E2ECrypto {
  public:
    static constexpr size_t kKeySize = 32;
    static constexpr size_t kNonceSize = 12;
    static constexpr size_t kTagSize = 16;
    static constexpr size_t kOverhead = kNonceSize + kTagSize;
    // Viewer counters accepted below the highest one seen.
    static constexpr uint64_t kReplayWindow = 1024;
    // Session keys one object may use in its life; further exchanges that change it fail.
    static constexpr size_t kMaxSessionKeys = 64;

    // The limits of "E2E: Generated X25519 keypair", of "E2E: Shared key derived
    // successfully" and of the error lines of all objects together. Serialised like the
    // objects that share them; they must outlive those objects, and their owner reports what
    // was left out when it goes (`report_left_out`).
    struct SharedLines {
        LogRateLimiter keypairs;
        LogRateLimiter derivations;
        LogRateLimiter errors;

        void report_left_out();
    };

    // Shared lines of its own, reported when it goes.
    E2ECrypto();
    explicit E2ECrypto(SharedLines& shared_lines);
    ~E2ECrypto();
    E2ECrypto(const E2ECrypto&) = delete;
    E2ECrypto& operator=(const E2ECrypto&) = delete;

    bool generate_keypair();
    std::vector<uint8_t> get_public_key() const;
    // False, with the state unchanged, also when the key derived is one this object has
    // already replaced, or when it would be one key too many.
    bool derive_shared_key(const std::vector<uint8_t>& peer_public_key);

    // Empty result: not ready, or the cipher failed (the counter value is then used up).
    std::vector<uint8_t> encrypt(const std::vector<uint8_t>& plaintext);
    std::vector<uint8_t> encrypt(const uint8_t* plaintext, size_t length);

    // No value: not ready, too short, not a viewer nonce, a counter already seen or too old,
    // or a tag that does not verify.
    std::optional<std::vector<uint8_t>> decrypt(const std::vector<uint8_t>& message);
    std::optional<std::vector<uint8_t>> decrypt(const uint8_t* message, size_t length);

    bool is_ready() const { return ready_; }

  private:
    friend class E2ECryptoTestAccess;

    using Key = std::array<uint8_t, kKeySize>;

    bool install_key(const uint8_t* key);
    bool admit_error_line();
    bool replay_check(uint64_t counter) const;
    void replay_record(uint64_t counter);

    Key private_key_{};
    Key public_key_{};
    Key session_key_{};
    uint64_t send_counter_ = 0;
    bool ready_ = false;
    // Without a generated key pair the private key would be the known all-zero one.
    bool has_keypair_ = false;

    // Sliding window over the viewer's counters under the current session key: bit i of
    // recv_window_ stands for counter recv_highest_ - i.
    bool recv_any_ = false;
    uint64_t recv_highest_ = 0;
    std::array<uint64_t, kReplayWindow / 64> recv_window_{};

    // SHA-256 digests of the keys replaced so far: enough to recognise one, nothing to use.
    std::vector<Key> retired_keys_;
    SharedLines own_shared_lines_;
    SharedLines& shared_lines_;
    LogRateLimiter error_lines_;
};
