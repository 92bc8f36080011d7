/*
 * Tests E2ECrypto, which seals the agent's messages and opens the viewer's with AES-256-GCM, under
 * a key agreed by X25519 and derived with HKDF-SHA256. A test-only access class installs a fixed
 * agent key pair, and known-answer vectors for two viewer keys pin the exact output bytes.
 * viewer_seal plays the viewer directly through OpenSSL, so messages can be built with any
 * counter. A sealed message starts with a 12-byte nonce (a four-byte prefix that tells agent from
 * viewer, then a little-endian counter) and ends with a 16-byte tag. Further tests cover the
 * replay window, refusal of replaced session keys, the cap on key changes and rate-limited log
 * lines.
 */
#include "transport/e2e_crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "support/log_capture.h"

using Bytes = std::vector<uint8_t>;

// Installs a fixed key pair so that outputs can be compared with vectors made elsewhere.
class E2ECryptoTestAccess {
  public:
    // Writes E2ECrypto's private key fields directly. The copies fill the fixed key arrays from
    // their start, so callers pass 32-byte keys, and has_keypair_ makes the pair count as if it
    // had been generated.
    static void set_keypair(E2ECrypto& crypto, const Bytes& private_key, const Bytes& public_key) {
        std::copy(private_key.begin(), private_key.end(), crypto.private_key_.begin());
        std::copy(public_key.begin(), public_key.end(), crypto.public_key_.begin());
        crypto.has_keypair_ = true;
    }
};

namespace {

// Parses two hex digits at a time; an odd final digit is ignored.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

Bytes text_bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The X25519 key pairs of RFC 7748, section 6.1: the agent is Alice, the first viewer Bob.
const Bytes kAgentPrivate = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const Bytes kAgentPublic = hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

// Vectors computed independently with python3-cryptography (X25519, HKDF-SHA256 with salt
// "vantrel-e2e-hkdf1" and info "AES-256-GCM", AES-256-GCM): the derived key, then the agent's
// first three messages (nonce prefix 00 00 00 01) and two viewer messages (prefix 0).
struct PeerVectors {
    const char* name;
    std::string public_key;
    std::string session_key;
    std::vector<std::pair<std::string, std::string>> agent_messages;  // plaintext, sealed
    std::vector<std::pair<std::string, std::string>> viewer_messages;
};

// The bytes 0 to 39; kFortyHex below spells the same bytes and serves as the 40-byte plaintext in
// the vectors.
const Bytes kForty = [] {
    Bytes b;
    for (int i = 0; i < 40; ++i) {
        b.push_back(static_cast<uint8_t>(i));
    }
    return b;
}();
const std::string kFortyHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    "2021222324252627";

const std::vector<PeerVectors> kPeers = {
    {"rfc7748_bob",
     "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
     "32fa4f832400254577e3c3a4ec32654a1a96effae29281a825e9a527fbb3bd92",
     {{"", "000000010000000000000000ebd498b4594ce5d060e866a6687687f1"},
      {"616263", "00000001010000000000000040d1a9e54cdae44222096c49781516993a0612"},
      {kFortyHex,
       "00000001020000000000000067b5af009a2987903e0de7d7426792fb5942c886865f127853c4b7879349bf"
       "e0964f6a7fd285efbac41fd70342882004b43f6842325a9ffd"}},
     {{"0a03000000616263",
       "0000000000000000000000004e066ad047eef03cd0886a143f4ee04495fce1fb37c9fc0b"},
      {"68656c6c6f20766965776572",
       "0000000007000000000000009380382cd005d8ad68d95464a0b91ccc1feea59d5ee10e0e0b80d613"}}},
    {"counting_key",
     "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c",
     "02c9a0acfe0cb3a0791f9dc618ce876d364a4afdb25937efa157fc16d9c98133",
     {{"", "0000000100000000000000007e3e921999b473461f04e99eb68f6c5d"},
      {"616263", "000000010100000000000000a28a5372811de7ccb3b598e387fc8e2f894937"},
      {kFortyHex,
       "000000010200000000000000d6a06cd71b3dcac6bf317c3ce226598f01b2a2ab38c25e73158c0336b9d6de"
       "a2cdde2671bdd89801744dcd731a390fe9ddd291a6468c7dd8"}},
     {{"0a03000000616263",
       "0000000000000000000000005e18d1667928b130186539f79704a6b4d3cb78f7648f6d2b"},
      {"68656c6c6f20766965776572",
       "000000000700000000000000365694b22ec2d641d809f9ac21c2551db557fb6bf776a5a4140c72fc"}}},
};

// bob and carol name the two entries of kPeers, used as a first and a second viewer key.
const PeerVectors& bob() {
    return kPeers[0];
}
const PeerVectors& carol() {
    return kPeers[1];
}

// Installs the fixed agent pair and agrees a key with the peer. A failing ASSERT here ends only
// this helper, and the calling test goes on.
void make_ready(E2ECrypto& crypto, const PeerVectors& peer) {
    E2ECryptoTestAccess::set_keypair(crypto, kAgentPrivate, kAgentPublic);
    ASSERT_TRUE(crypto.derive_shared_key(hex(peer.public_key)));
}

// The viewer's side, written straight against the cipher: seals with the viewer prefix.
Bytes viewer_seal(const std::string& key_hex, uint64_t counter, const Bytes& plaintext) {
    const Bytes key = hex(key_hex);
    // Layout: a 12-byte nonce, then ciphertext as long as the plaintext, then a 16-byte tag. The
    // first four nonce bytes stay zero, which is the viewer prefix.
    Bytes out(12 + plaintext.size() + 16, 0);
    for (int i = 0; i < 8; ++i) {
        // The counter fills nonce bytes 4 to 11, least significant byte first: counter 3 gives 03
        // followed by seven zero bytes.
        out[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    uint8_t scratch[1];
    // The nonce already written into out serves as the GCM IV, so the sealed message carries
    // exactly the IV that was used.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), out.data());
    // For empty input, a one-byte scratch buffer stands in for both data pointers so that neither
    // is null; with length zero nothing is written to it.
    EVP_EncryptUpdate(ctx, plaintext.empty() ? scratch : out.data() + 12, &n,
                      plaintext.empty() ? scratch : plaintext.data(),
                      static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(ctx, scratch, &n);
    // The tag is read after the final step and placed right after the ciphertext.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plaintext.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

class KnownAnswer : public testing::TestWithParam<PeerVectors> {};

// Each agent message seals under the next counter, starting at 0, so the vectors must be sealed in
// order on a single object.
TEST_P(KnownAnswer, SealsAgentMessagesAsTheViewerExpects) {
    E2ECrypto crypto;
    make_ready(crypto, GetParam());
    for (const auto& [plaintext, sealed] : GetParam().agent_messages) {
        EXPECT_EQ(crypto.encrypt(hex(plaintext)), hex(sealed)) << plaintext;
    }
}

TEST_P(KnownAnswer, OpensViewerMessages) {
    E2ECrypto crypto;
    make_ready(crypto, GetParam());
    for (const auto& [plaintext, sealed] : GetParam().viewer_messages) {
        auto opened = crypto.decrypt(hex(sealed));
        ASSERT_TRUE(opened.has_value()) << sealed;
        EXPECT_EQ(*opened, hex(plaintext));
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, KnownAnswer, testing::ValuesIn(kPeers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(E2ECrypto, NewObjectRefusesAndKeepsItsCounter) {
    test::LogCapture log;
    E2ECrypto crypto;
    EXPECT_FALSE(crypto.is_ready());
    EXPECT_EQ(crypto.get_public_key(), Bytes(32, 0));
    EXPECT_TRUE(crypto.encrypt(text_bytes("early")).empty());
    // Before any key exchange, every operation is refused without a log line.
    EXPECT_FALSE(crypto.decrypt(hex(bob().viewer_messages[0].second)).has_value());
    EXPECT_TRUE(log.messages().empty());

    make_ready(crypto, bob());
    const Bytes first = crypto.encrypt(text_bytes("x"));
    const Bytes second = crypto.encrypt(text_bytes("x"));
    // The early refused encrypt used no counter: the first real message still gets counter 0 and
    // the second counter 1.
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 12), hex("000000010000000000000000"));
    EXPECT_EQ(Bytes(second.begin(), second.begin() + 12), hex("000000010100000000000000"));
    EXPECT_EQ(first.size(), 1u + E2ECrypto::kOverhead);
}

TEST(E2ECrypto, GeneratesAFreshKeyPairThatAgreesWithAPeer) {
    test::LogCapture log;
    E2ECrypto agent;
    E2ECrypto other;
    ASSERT_TRUE(agent.generate_keypair());
    ASSERT_TRUE(other.generate_keypair());
    EXPECT_EQ(log.count("E2E: Generated X25519 keypair"), 2u);
    EXPECT_NE(agent.get_public_key(), Bytes(32, 0));
    // Two freshly generated public keys must differ.
    EXPECT_NE(agent.get_public_key(), other.get_public_key());

    // The peer holding Bob's key pair derives the same session key from the fresh public key:
    // both then seal their first message identically.
    E2ECrypto peer;
    E2ECryptoTestAccess::set_keypair(
        peer, hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"),
        hex(bob().public_key));
    // The agent pairs its fresh private key with the peer's public key, and the peer pairs its
    // private key with the agent's public key; X25519 gives both the same shared secret.
    ASSERT_TRUE(agent.derive_shared_key(hex(bob().public_key)));
    ASSERT_TRUE(peer.derive_shared_key(agent.get_public_key()));
    EXPECT_TRUE(log.contains("E2E: Shared key derived successfully"));
    EXPECT_TRUE(agent.is_ready());
    // Both objects seal with the agent prefix and counter 0, so equal session keys give byte-equal
    // output.
    EXPECT_EQ(agent.encrypt(text_bytes("same")), peer.encrypt(text_bytes("same")));
}

TEST(E2ECrypto, DerivationWithoutKeyPairFails) {
    E2ECrypto crypto;  // key fields all zero: a key everybody knows
    EXPECT_FALSE(crypto.derive_shared_key(hex(bob().public_key)));
    EXPECT_FALSE(crypto.is_ready());
}

TEST(E2ECrypto, PeerKeyOfWrongSizeIsRefusedWithItsSize) {
    for (size_t size : {0u, 31u, 33u}) {
        test::LogCapture log;
        E2ECrypto crypto;
        make_ready(crypto, bob());
        // Uses counter 0, so the next sealed message shows whether the refused call touched the
        // counter.
        crypto.encrypt(text_bytes("a"));
        EXPECT_FALSE(crypto.derive_shared_key(Bytes(size, 9)));
        EXPECT_TRUE(log.contains("E2E: Invalid peer public key size: " + std::to_string(size)));
        // Still ready under the old key, counter untouched.
        EXPECT_EQ(crypto.encrypt(hex("616263")), hex(bob().agent_messages[1].second));
    }
}

TEST(E2ECrypto, FailedAgreementLeavesTheSessionAsItWas) {
    test::LogCapture log;
    E2ECrypto crypto;
    make_ready(crypto, bob());
    crypto.encrypt(Bytes{});
    // The all-zero point gives an all-zero shared secret, which the agreement refuses.
    EXPECT_FALSE(crypto.derive_shared_key(Bytes(32, 0)));
    // Only make_ready's agreement logged success; the refused one added no such line.
    EXPECT_EQ(log.count("E2E: Shared key derived successfully"), 1u);
    EXPECT_TRUE(crypto.is_ready());
    EXPECT_EQ(crypto.encrypt(hex("616263")), hex(bob().agent_messages[1].second));
}

TEST(E2ECrypto, RepeatedExchangeKeepsTheCounterAndNewKeyRestartsIt) {
    E2ECrypto crypto;
    make_ready(crypto, bob());
    crypto.encrypt(Bytes{});
    // Repeating the exchange with the same peer key keeps the key and the counter, so the next
    // message gets counter 1.
    ASSERT_TRUE(crypto.derive_shared_key(hex(bob().public_key)));
    EXPECT_EQ(crypto.encrypt(hex("616263")), hex(bob().agent_messages[1].second));

    // A different peer key restarts the agent's counter at 0 under the new key.
    ASSERT_TRUE(crypto.derive_shared_key(hex(carol().public_key)));
    EXPECT_EQ(crypto.encrypt(Bytes{}), hex(carol().agent_messages[0].second));
    EXPECT_EQ(crypto.encrypt(hex("616263")), hex(carol().agent_messages[1].second));
}

TEST(E2ECrypto, ShortAndEmptyMessages) {
    E2ECrypto crypto;
    make_ready(crypto, bob());
    test::LogCapture log;
    const Bytes empty_sealed = hex("0000000000000000000000001c61bebb7f17c34a658e8f5eaa2f5c3f");
    // One byte short of the smallest valid message is refused before decryption, and nothing is
    // logged.
    EXPECT_FALSE(crypto.decrypt(Bytes(empty_sealed.begin(), empty_sealed.end() - 1)).has_value());
    EXPECT_TRUE(log.messages().empty());
    auto opened = crypto.decrypt(empty_sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->empty());
    // An empty plaintext seals to exactly the overhead: nonce plus tag.
    EXPECT_EQ(crypto.encrypt(Bytes{}).size(), E2ECrypto::kOverhead);
}

TEST(E2ECrypto, AnyFlippedBitFailsAuthentication) {
    const Bytes sealed = hex(bob().viewer_messages[1].second);
    // Counter, ciphertext and tag bytes; the prefix bytes are refused before the cipher.
    for (size_t index : std::vector<size_t>{4, 11, 12, 23, 24, sealed.size() - 1}) {
        for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
            test::LogCapture log;
            // A fresh object for each flip, so every damaged message meets an unused counter.
            E2ECrypto crypto;
            make_ready(crypto, bob());
            Bytes damaged = sealed;
            damaged[index] ^= bit;
            EXPECT_FALSE(crypto.decrypt(damaged).has_value()) << index;
            EXPECT_TRUE(log.contains("E2E: Decryption failed - authentication tag mismatch"));
            // The forgery did not use up the genuine message's counter.
            EXPECT_TRUE(crypto.decrypt(sealed).has_value()) << index;
        }
    }
}

TEST(E2ECrypto, RefusesNoncesWithoutTheViewerPrefix) {
    // Flipping any of the first four bytes breaks the viewer prefix, and the message is refused
    // with the prefix log line.
    for (size_t index : {0u, 1u, 2u, 3u}) {
        test::LogCapture log;
        E2ECrypto crypto;
        make_ready(crypto, bob());
        Bytes foreign = hex(bob().viewer_messages[0].second);
        foreign[index] ^= 0x01;
        EXPECT_FALSE(crypto.decrypt(foreign).has_value());
        EXPECT_TRUE(log.contains("E2E: Decryption failed - nonce is not from the viewer"));
    }
}

TEST(E2ECrypto, RefusesItsOwnMessagesReflectedBack) {
    E2ECrypto crypto;
    make_ready(crypto, bob());
    const Bytes own = crypto.encrypt(text_bytes("echo"));
    // The object's own messages carry the agent prefix, so they fail the viewer-prefix check.
    EXPECT_FALSE(crypto.decrypt(own).has_value());
}

struct ReplayCase {
    const char* name;
    std::vector<std::pair<uint64_t, bool>> counters;  // counter, accepted
};

class ReplayWindow : public testing::TestWithParam<ReplayCase> {};

TEST_P(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
    E2ECrypto crypto;
    make_ready(crypto, bob());
    for (const auto& [counter, accepted] : GetParam().counters) {
        // Sealing straight with the session key lets each case pick any counter, including
        // counters the agent would never see in order.
        const Bytes sealed = viewer_seal(bob().session_key, counter, text_bytes("m"));
        EXPECT_EQ(crypto.decrypt(sealed).has_value(), accepted) << "counter " << counter;
    }
}

constexpr uint64_t kMax = UINT64_MAX;

// From window_edge: after 2000, counter 976 (1024 behind) is refused while 977 (1023 behind) is
// taken. From exactly_window_ahead: after 1024, counter 1, never seen and 1023 behind, is still
// taken. From top_of_range: the largest counter is taken once, and the one below it is taken
// afterwards.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ReplayWindow,
    testing::Values(
        ReplayCase{"in_order", {{0, true}, {1, true}, {2, true}, {3, true}}},
        ReplayCase{"repeat_first", {{0, true}, {0, false}}},
        ReplayCase{"repeat_latest", {{0, true}, {1, true}, {1, false}}},
        ReplayCase{"out_of_order_once", {{5, true}, {3, true}, {4, true}, {3, false}, {5, false}}},
        ReplayCase{"gap_then_fill", {{1, true}, {0, true}, {2, true}, {0, false}}},
        ReplayCase{"window_edge",
                   {{2000, true}, {976, false}, {977, true}, {977, false}, {1999, true}}},
        ReplayCase{"exactly_window_ahead", {{0, true}, {1024, true}, {0, false}, {1, true}}},
        ReplayCase{"bits_across_words",
                   {{100, true},
                    {37, true},
                    {165, true},
                    {37, false},
                    {38, true},
                    {101, true},
                    {100, false}}},
        ReplayCase{"far_jump",
                   {{0, true}, {1000000000000, true}, {0, false}, {999999999999, true}}},
        ReplayCase{"top_of_range", {{kMax, true}, {kMax, false}, {kMax - 1, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(E2ECrypto, ReplayWindowFollowsTheSessionKey) {
    E2ECrypto crypto;
    make_ready(crypto, bob());
    const Bytes first = viewer_seal(bob().session_key, 0, text_bytes("m"));
    ASSERT_TRUE(crypto.decrypt(first).has_value());

    // The same key again: what was seen stays seen.
    ASSERT_TRUE(crypto.derive_shared_key(hex(bob().public_key)));
    EXPECT_FALSE(crypto.decrypt(first).has_value());

    // A new key: its counters start afresh.
    ASSERT_TRUE(crypto.derive_shared_key(hex(carol().public_key)));
    EXPECT_TRUE(crypto.decrypt(viewer_seal(carol().session_key, 0, text_bytes("m"))).has_value());
    // Counters under the new key are tracked from scratch, so both viewer vectors open.
    EXPECT_TRUE(crypto.decrypt(hex(carol().viewer_messages[1].second)).has_value());
}

TEST(E2ECrypto, LargeMessageRoundTripsThroughTheViewerSide) {
    E2ECrypto crypto;
    make_ready(crypto, bob());
    // 1 MiB of patterned bytes, far larger than any vector.
    Bytes big(1 << 20);
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<uint8_t>(i * 31);
    }
    auto opened = crypto.decrypt(viewer_seal(bob().session_key, 3, big));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, big);
    // Sealing adds exactly the overhead, however large the message.
    EXPECT_EQ(crypto.encrypt(big).size(), big.size() + E2ECrypto::kOverhead);
}

}  // namespace

namespace {

// The viewer keys of a session in the order its exchanges bring them, and whether each
// exchange is taken.
struct RekeyCase {
    const char* name;
    std::vector<std::pair<const PeerVectors*, bool>> exchanges;
};

class Rekeying : public testing::TestWithParam<RekeyCase> {};

// Whatever the sequence, no (key, nonce) pair seals twice and no viewer counter opens twice
// under one key.
TEST_P(Rekeying, NeverSealsOrOpensTheSameNonceTwiceUnderOneKey) {
    test::LogCapture log;
    E2ECrypto crypto;
    E2ECryptoTestAccess::set_keypair(crypto, kAgentPrivate, kAgentPublic);
    // Every (session key, nonce) sealed so far; an insert that fails means a nonce was reused
    // under one key.
    std::set<std::pair<std::string, Bytes>> sealed_nonces;
    std::set<std::pair<std::string, uint64_t>> opened;
    // The key last accepted. Each case begins with an accepted exchange, so this is set before its
    // first use.
    const PeerVectors* current = nullptr;
    for (const auto& [peer, taken] : GetParam().exchanges) {
        EXPECT_EQ(crypto.derive_shared_key(hex(peer->public_key)), taken) << peer->name;
        if (taken) {
            current = peer;
        }
        for (int i = 0; i < 3; ++i) {
            const Bytes sealed = crypto.encrypt(text_bytes("frame"));
            ASSERT_FALSE(sealed.empty());
            const Bytes nonce(sealed.begin(), sealed.begin() + 12);
            EXPECT_TRUE(sealed_nonces.insert({current->session_key, nonce}).second)
                << "nonce sealed twice under the key of " << current->name;
        }
        // The viewer's first two messages under every key it ever had, sent again and again.
        for (const PeerVectors* sender : {&bob(), &carol()}) {
            // Each round replays counters 0 and 1 under both keys; only the current key may open
            // them, and each counter only once across all rounds.
            for (uint64_t counter : {0, 1}) {
                const bool accepted =
                    crypto.decrypt(viewer_seal(sender->session_key, counter, text_bytes("k")))
                        .has_value();
                if (accepted) {
                    EXPECT_EQ(sender, current);
                    EXPECT_TRUE(opened.insert({sender->session_key, counter}).second)
                        << "counter " << counter << " opened twice under " << sender->name;
                }
            }
        }
    }
}

// In k1_k2_k1, returning to the replaced first key is refused. In k1_k1_k2_k2, repeating the
// current key is taken and keeps the counters, so no nonce repeats.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Rekeying,
    testing::Values(RekeyCase{"k1_k2_k1", {{&bob(), true}, {&carol(), true}, {&bob(), false}}},
                    RekeyCase{"k1_k1_k2_k2",
                              {{&bob(), true}, {&bob(), true}, {&carol(), true}, {&carol(), true}}},
                    RekeyCase{
                        "k1_k2_k1_k2",
                        {{&bob(), true}, {&carol(), true}, {&bob(), false}, {&carol(), true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(E2ECrypto, ReturnOfAReplacedKeyIsRefusedAndChangesNothing) {
    test::LogCapture log;
    E2ECrypto crypto;
    make_ready(crypto, bob());
    ASSERT_TRUE(crypto.derive_shared_key(hex(carol().public_key)));
    EXPECT_EQ(crypto.encrypt(Bytes{}), hex(carol().agent_messages[0].second));
    ASSERT_TRUE(crypto.decrypt(hex(carol().viewer_messages[0].second)).has_value());

    // The first key has been replaced by the second, so offering it again is refused.
    EXPECT_FALSE(crypto.derive_shared_key(hex(bob().public_key)));
    // Bit 255 of an X25519 key is ignored: the same point written another way is refused too.
    Bytes other_spelling = hex(bob().public_key);
    other_spelling[31] ^= 0x80;
    EXPECT_FALSE(crypto.derive_shared_key(other_spelling));
    EXPECT_EQ(log.count("E2E: Refusing a session key this session has already replaced"), 2u);

    // Still on the second key, its counters where they were.
    EXPECT_EQ(crypto.encrypt(hex("616263")), hex(carol().agent_messages[1].second));
    // Counter 0 under the second key was opened before the refusals and stays used.
    EXPECT_FALSE(crypto.decrypt(hex(carol().viewer_messages[0].second)).has_value());
    EXPECT_TRUE(crypto.decrypt(hex(carol().viewer_messages[1].second)).has_value());
}

TEST(E2ECrypto, KeyChangesAreBounded) {
    test::LogCapture log;
    E2ECrypto crypto;
    ASSERT_TRUE(crypto.generate_keypair());
    size_t taken = 0;
    // Three more fresh viewer keys than the cap allows; each key is distinct, so every one is a
    // key change.
    for (size_t i = 0; i < E2ECrypto::kMaxSessionKeys + 3; ++i) {
        E2ECrypto viewer;
        ASSERT_TRUE(viewer.generate_keypair());
        taken += crypto.derive_shared_key(viewer.get_public_key()) ? 1 : 0;
    }
    // Exactly the cap is taken and the rest are refused, leaving the object ready.
    EXPECT_EQ(taken, E2ECrypto::kMaxSessionKeys);
    EXPECT_TRUE(crypto.is_ready());
}

TEST(E2ECrypto, PeerCausedErrorLinesAreRateLimited) {
    E2ECrypto crypto;
    make_ready(crypto, bob());
    test::LogCapture log;
    const Bytes sealed = hex(bob().viewer_messages[1].second);
    // 200 identical failures, each of which still returns no value.
    for (int i = 0; i < 200; ++i) {
        Bytes damaged = sealed;
        damaged[20] ^= 0x01;
        EXPECT_FALSE(crypto.decrypt(damaged).has_value());
    }
    EXPECT_EQ(log.count("E2E: Decryption failed - authentication tag mismatch"),
              LogRateLimiter::kDefaultBurst);
    // The failed attempts used up no counter, so the genuine message still opens.
    EXPECT_TRUE(crypto.decrypt(sealed).has_value());
}

// A relay makes up sessions at will: the key set-up and error lines of all of them draw on
// the one allowance of their owner, and what is left out is counted once, when it reports.
TEST(E2ECrypto, SessionsSharingLinesWriteAFewAndCountTheRest) {
    using namespace std::chrono_literals;
    test::LogCapture log;
    // Three shared limiters, two lines per hour each, one per kind of line; every session draws on
    // them.
    E2ECrypto::SharedLines lines{LogRateLimiter(2, 1h), LogRateLimiter(2, 1h),
                                 LogRateLimiter(2, 1h)};
    for (int i = 0; i < 10; ++i) {
        E2ECrypto session(lines);
        ASSERT_TRUE(session.generate_keypair());
        ASSERT_TRUE(session.derive_shared_key(hex(bob().public_key)));
        ASSERT_TRUE(session.derive_shared_key(hex(bob().public_key)));
        // Each session logs a generated key pair, two successful derivations and one size error:
        // 10, 20 and 10 lines of each kind over the loop.
        ASSERT_FALSE(session.derive_shared_key(Bytes(5, 1)));
    }
    EXPECT_EQ(log.count("Left out"), 0u) << "a session's end is not the end of its owner";
    lines.report_left_out();
    // With two lines allowed per kind, the first session writes all four of its lines and the
    // second writes only its key-pair and size-error lines. The rest are counted: 10 minus 2 is 8,
    // 20 minus 2 is 18, and 10 minus 2 is 8.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "E2E: Generated X25519 keypair",
                                  "E2E: Shared key derived successfully",
                                  "E2E: Shared key derived successfully",
                                  "E2E: Invalid peer public key size: 5",
                                  "E2E: Generated X25519 keypair",
                                  "E2E: Invalid peer public key size: 5",
                                  "Left out 8 similar lines",
                                  "Left out 18 similar lines",
                                  "Left out 8 similar lines",
                              }));
}

}  // namespace
