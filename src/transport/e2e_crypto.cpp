/*
 * Sets up and uses one session's end-to-end key. generate_keypair makes the X25519 pair;
 * derive_shared_key agrees a secret with the viewer's public key, stretches it with HKDF-SHA256
 * and passes it to install_key, which decides whether it may become the session key. encrypt and
 * decrypt then seal and open AES-256-GCM messages whose nonce is a direction prefix and a counter.
 * decrypt rejects the wrong direction and replayed counters before any cipher work, and marks a
 * counter seen only after its tag verifies.
 */
#include "transport/e2e_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <spdlog/spdlog.h>

#include <climits>
#include <memory>

namespace {

// Shared with the viewer: both ends must derive the key with the same labels.
constexpr char kHkdfSalt[] = "vantrel-e2e-hkdf1";
constexpr char kHkdfInfo[] = "AES-256-GCM";
// sizeof counts the closing NUL, which is not part of the label: "AES-256-GCM" has sizeof 12, so
// 11 bytes go into HKDF.
constexpr size_t kSaltSize = sizeof(kHkdfSalt) - 1;
constexpr size_t kInfoSize = sizeof(kHkdfInfo) - 1;
// Fails the build if an edit changes a label's length, which the viewer would have to match.
static_assert(kSaltSize == 17 && kInfoSize == 11);

constexpr uint8_t kAgentPrefix[4] = {0, 0, 0, 1};
constexpr uint8_t kViewerPrefix[4] = {0, 0, 0, 0};

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Wipes a secret buffer when the scope ends, whichever way it ends.
template <size_t N>
struct Wiped {
    uint8_t bytes[N] = {};
    ~Wiped() { OPENSSL_cleanse(bytes, N); }
};

// Lowest byte first: counter 258 is written as 02 01 followed by six zero bytes.
void write_u64_le(uint8_t* out, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint64_t read_u64_le(const uint8_t* in) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value |= static_cast<uint64_t>(in[i]) << (8 * i);
    }
    return value;
}

// X25519 from raw 32-byte keys; false when either key cannot be loaded, a derive step fails or the
// secret is not 32 bytes long.
bool agree(const uint8_t* own_private, const uint8_t* peer_public, uint8_t* secret) {
    Pkey own(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, own_private, E2ECrypto::kKeySize));
    Pkey peer(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public, E2ECrypto::kKeySize));
    if (!own || !peer) {
        return false;
    }
    PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    size_t length = E2ECrypto::kKeySize;
    return ctx && EVP_PKEY_derive_init(ctx.get()) > 0 &&
           EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) > 0 &&
           EVP_PKEY_derive(ctx.get(), secret, &length) > 0 && length == E2ECrypto::kKeySize;
}

// A SHA-256 digest is 32 bytes, the same as kKeySize, so it fits a Key; the length check confirms
// it.
bool fingerprint(const uint8_t* key, uint8_t* digest) {
    unsigned int length = 0;
    return EVP_Digest(key, E2ECrypto::kKeySize, digest, &length, EVP_sha256(), nullptr) == 1 &&
           length == E2ECrypto::kKeySize;
}

// HKDF-SHA256 of the 32-byte secret with the fixed salt and info gives a 32-byte key; both ends
// reach the same key only with these same inputs.
bool hkdf(const uint8_t* secret, uint8_t* key) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    size_t length = E2ECrypto::kKeySize;
    const auto* salt = reinterpret_cast<const unsigned char*>(kHkdfSalt);
    const auto* info = reinterpret_cast<const unsigned char*>(kHkdfInfo);
    return ctx && EVP_PKEY_derive_init(ctx.get()) > 0 &&
           EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) > 0 &&
           EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), secret, E2ECrypto::kKeySize) > 0 &&
           EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt, kSaltSize) > 0 &&
           EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info, kInfoSize) > 0 &&
           EVP_PKEY_derive(ctx.get(), key, &length) > 0 && length == E2ECrypto::kKeySize;
}

}  // namespace

void E2ECrypto::SharedLines::report_left_out() {
    keypairs.report_left_out({}, spdlog::level::info);
    derivations.report_left_out({}, spdlog::level::info);
    errors.report_left_out({}, spdlog::level::err);
}

// own_shared_lines_ is declared before error_lines_, so it is already constructed when
// error_lines_ is set up under its errors limit.
E2ECrypto::E2ECrypto() : E2ECrypto(own_shared_lines_) {}

E2ECrypto::E2ECrypto(SharedLines& shared_lines)
    : shared_lines_(shared_lines), error_lines_(LogRateLimiter::under(shared_lines.errors)) {}

E2ECrypto::~E2ECrypto() {
    error_lines_.report_left_out({}, spdlog::level::err);
    // Shared lines passed in belong to their owner, which reports them; only the object's own are
    // reported here.
    if (&shared_lines_ == &own_shared_lines_) {
        own_shared_lines_.report_left_out();
    }
    OPENSSL_cleanse(private_key_.data(), private_key_.size());
    OPENSSL_cleanse(session_key_.data(), session_key_.size());
}

bool E2ECrypto::generate_keypair() {
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    if (!ctx) {
        return false;
    }
    EVP_PKEY* raw_key = nullptr;
    if (EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &raw_key) <= 0) {
        return false;
    }
    Pkey key(raw_key);
    size_t private_length = private_key_.size();
    size_t public_length = public_key_.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), private_key_.data(), &private_length) <= 0 ||
        EVP_PKEY_get_raw_public_key(key.get(), public_key_.data(), &public_length) <= 0) {
        return false;
    }
    // Set only once both raw keys have been copied out; derive_shared_key refuses to run until
    // then.
    has_keypair_ = true;
    shared_lines_.keypairs.write(spdlog::level::info, "E2E: Generated X25519 keypair");
    return true;
}

std::vector<uint8_t> E2ECrypto::get_public_key() const {
    return {public_key_.begin(), public_key_.end()};
}

bool E2ECrypto::derive_shared_key(const std::vector<uint8_t>& peer_public_key) {
    if (peer_public_key.size() != kKeySize) {
        if (admit_error_line()) {
            spdlog::error("E2E: Invalid peer public key size: {}", peer_public_key.size());
        }
        return false;
    }
    Wiped<kKeySize> secret;
    Wiped<kKeySize> key;
    // has_keypair_ is tested first, so agree never runs before generate_keypair has succeeded.
    if (!has_keypair_ || !agree(private_key_.data(), peer_public_key.data(), secret.bytes) ||
        !hkdf(secret.bytes, key.bytes) || !install_key(key.bytes)) {
        return false;
    }
    shared_lines_.derivations.write(spdlog::level::info, "E2E: Shared key derived successfully");
    return true;
}

// The same key keeps its counters; a new one starts them over, which is safe only because a
// replaced key never comes back: otherwise its nonces would seal twice and the viewer
// messages recorded under it would open again.
bool E2ECrypto::install_key(const uint8_t* key) {
    // The same key again, as from a repeated exchange, changes nothing: counters and window stay,
    // so no nonce is sealed twice. CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (ready_ && CRYPTO_memcmp(key, session_key_.data(), session_key_.size()) == 0) {
        return true;
    }
    Key digest{};
    if (!fingerprint(key, digest.data())) {
        return false;
    }
    for (const Key& retired : retired_keys_) {
        if (CRYPTO_memcmp(retired.data(), digest.data(), digest.size()) == 0) {
            if (admit_error_line()) {
                spdlog::error("E2E: Refusing a session key this session has already replaced");
            }
            return false;
        }
    }
    if (ready_) {
        // Retired keys plus the current one plus the new one: with 62 retired, 63 is under 64 and
        // the new key becomes the 64th; with 63 retired the next is refused.
        if (retired_keys_.size() + 1 >= kMaxSessionKeys) {
            if (admit_error_line()) {
                spdlog::error("E2E: Refusing more than {} session keys", kMaxSessionKeys);
            }
            return false;
        }
        Key current{};
        if (!fingerprint(session_key_.data(), current.data())) {
            return false;
        }
        retired_keys_.push_back(current);
    }
    std::copy(key, key + kKeySize, session_key_.begin());
    send_counter_ = 0;
    // Counters start again under a new key, so what the old key saw says nothing now.
    recv_any_ = false;
    recv_highest_ = 0;
    recv_window_.fill(0);
    ready_ = true;
    return true;
}

bool E2ECrypto::admit_error_line() {
    return error_lines_.admit_line({}, spdlog::level::err);
}

std::vector<uint8_t> E2ECrypto::encrypt(const std::vector<uint8_t>& plaintext) {
    return encrypt(plaintext.data(), plaintext.size());
}

std::vector<uint8_t> E2ECrypto::encrypt(const uint8_t* plaintext, size_t length) {
    // EVP takes the length as an int, so anything above INT_MAX is refused before a counter is
    // used.
    if (!ready_ || length > static_cast<size_t>(INT_MAX)) {
        return {};
    }
    // Used up before any cipher step: a nonce must never serve twice, not even after a
    // failed call.
    const uint64_t counter = send_counter_++;

    // Nonce, then ciphertext as long as the plaintext, then tag: a 10-byte plaintext gives 10 + 28
    // = 38 bytes.
    std::vector<uint8_t> out(length + kOverhead);
    std::copy(std::begin(kAgentPrefix), std::end(kAgentPrefix), out.begin());
    write_u64_le(out.data() + 4, counter);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        return {};
    }
    static const uint8_t kEmpty = 0;
    int written = 0;
    int final_written = 0;
    uint8_t* body = out.data() + kNonceSize;
    // Cipher first, then key and IV; the IV is the 12-byte nonce just written at the front of out,
    // which is GCM's default IV length.
    const bool ok =
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, session_key_.data(), out.data()) == 1 &&
        EVP_EncryptUpdate(ctx.get(), body, &written, length ? plaintext : &kEmpty,
                          static_cast<int>(length)) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), body + written, &final_written) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                            body + written + final_written) == 1;
    if (!ok) {
        return {};
    }
    return out;
}

std::optional<std::vector<uint8_t>> E2ECrypto::decrypt(const std::vector<uint8_t>& message) {
    return decrypt(message.data(), message.size());
}

std::optional<std::vector<uint8_t>> E2ECrypto::decrypt(const uint8_t* message, size_t length) {
    // 28 bytes is the least that holds nonce and tag, and opens to an empty plaintext; INT_MAX
    // bounds the int length passed to EVP.
    if (!ready_ || length < kOverhead || length - kOverhead > static_cast<size_t>(INT_MAX)) {
        return std::nullopt;
    }
    // Only the viewer's direction is accepted: the agent's own messages, reflected back by a
    // relay, would otherwise open under the shared key.
    if (!std::equal(std::begin(kViewerPrefix), std::end(kViewerPrefix), message)) {
        if (admit_error_line()) {
            spdlog::error("E2E: Decryption failed - nonce is not from the viewer");
        }
        return std::nullopt;
    }
    const uint64_t counter = read_u64_le(message + 4);
    // Checked before any cipher work, so a replayed or stale counter costs no decryption.
    if (!replay_check(counter)) {
        if (admit_error_line()) {
            spdlog::error("E2E: Decryption failed - counter {} replayed or too old", counter);
        }
        return std::nullopt;
    }

    const size_t text_length = length - kOverhead;
    std::vector<uint8_t> plaintext(text_length);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        return std::nullopt;
    }
    static const uint8_t kEmpty = 0;
    uint8_t scratch = 0;
    // An empty plaintext vector has no storage to write to, so the update writes to scratch
    // instead.
    uint8_t* out = text_length ? plaintext.data() : &scratch;
    const uint8_t* in = message + kNonceSize;
    // The tag control takes a writable pointer; it only reads the bytes.
    auto* tag = const_cast<uint8_t*>(message + length - kTagSize);
    int written = 0;
    const bool ready_for_tag =
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, session_key_.data(), message) == 1 &&
        EVP_DecryptUpdate(ctx.get(), out, &written, text_length ? in : &kEmpty,
                          static_cast<int>(text_length)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1;
    if (!ready_for_tag) {
        return std::nullopt;
    }
    int final_written = 0;
    // GCM compares the computed tag with the one set above only here; any changed byte of nonce,
    // ciphertext or tag, or a different key, fails.
    if (EVP_DecryptFinal_ex(ctx.get(), out + written, &final_written) != 1) {
        if (admit_error_line()) {
            spdlog::error("E2E: Decryption failed - authentication tag mismatch");
        }
        return std::nullopt;
    }
    // Recorded only once authentic, so forged counters cannot move the window.
    replay_record(counter);
    return plaintext;
}

// With highest 2000: counter 2500 passes as new; 1990 has age 10 and passes unless bit 10 of word
// 0 is set; 976 has age 1024 and is refused.
bool E2ECrypto::replay_check(uint64_t counter) const {
    if (!recv_any_ || counter > recv_highest_) {
        return true;
    }
    const uint64_t age = recv_highest_ - counter;
    if (age >= kReplayWindow) {
        return false;
    }
    return (recv_window_[age / 64] & (uint64_t{1} << (age % 64))) == 0;
}

void E2ECrypto::replay_record(uint64_t counter) {
    if (!recv_any_ || counter > recv_highest_) {
        const uint64_t shift = recv_any_ ? counter - recv_highest_ : kReplayWindow;
        if (shift >= kReplayWindow) {
            recv_window_.fill(0);
        } else {
            // Bit i moves to bit i + shift: whole words first, then the bits within them.
            const size_t words = shift / 64;
            const unsigned bits = shift % 64;
            // Walks from the top word down, so each lower word is read before it is overwritten.
            for (size_t i = recv_window_.size(); i-- > 0;) {
                uint64_t value = 0;
                if (i >= words) {
                    value = recv_window_[i - words] << bits;
                    // Shifting a 64-bit value by 64 is undefined, so a whole-word shift takes
                    // nothing from the word below.
                    if (bits != 0 && i > words) {
                        value |= recv_window_[i - words - 1] >> (64 - bits);
                    }
                }
                recv_window_[i] = value;
            }
        }
        recv_any_ = true;
        recv_highest_ = counter;
    }
    // A new highest has age 0 and sets bit 0; an older counter has already passed replay_check, so
    // its age is under the window.
    const uint64_t age = recv_highest_ - counter;
    recv_window_[age / 64] |= uint64_t{1} << (age % 64);
}
