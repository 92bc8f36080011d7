// send_to_all_sessions against raw AES-256-GCM sealing of the same bytes, measured in the same
// run. The client talks to an in-process peer on loopback that plays the relay: it asks for
// the sessions, answers with a viewer key exchange for each, and then reads and counts every
// frame. Each iteration times only the caller's side (encrypting for every ready session and
// handing the frames to the socket); the peer's reading is waited for outside the timing so
// that the bounded send queue never drops.
//
// Counter "vs_raw": the rate at which send_to_all_sessions seals and hands over bytes for all
// sessions, divided by the rate of raw sealing of the same message as often; 1.0 means the
// fan-out costs nothing beyond the cipher.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/net_system.h"
#include "support/ws_peer.h"
#include "transport/e2e_crypto.h"
#include "transport/ws_client.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> viewer_public_key() {
    E2ECrypto viewer;
    viewer.generate_keypair();
    return viewer.get_public_key();
}

// A client with `sessions` ready sessions and a peer that counts what arrives.
class Rig {
  public:
    explicit Rig(int sessions) {
        auto connected = std::async(std::launch::async, [&] {
            return client_.connect("http://127.0.0.1:" + std::to_string(listener_.port()), "bench",
                                   "bench-token");
        });
        peer_ = listener_.accept(10000);
        if (!peer_ || !connected.get()) {
            throw std::runtime_error("no loopback connection");
        }
        for (int i = 0; i < sessions; ++i) {
            char id[37];
            std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
            peer_->send_frame(
                1, std::string(R"({"type":"session_request","session_id":")") + id + "\"}");
            const auto key = viewer_public_key();
            peer_->send_frame(2, std::string(id) + '\x06' + std::string(key.begin(), key.end()));
        }
        int replies = 0;
        while (replies < sessions) {
            auto frame = peer_->read_frame(10000);
            if (!frame) {
                throw std::runtime_error("no key exchange reply");
            }
            replies += frame->opcode == 2 && frame->payload.size() == 69 ? 1 : 0;
        }
        reader_ = std::thread([this] {
            while (auto frame = peer_->read_frame(60000)) {
                if (frame->opcode == 2) {
                    received_ += frame->payload.size();
                }
            }
        });
    }

    ~Rig() {
        client_.disconnect();
        reader_.join();
    }

    WsClient& client() { return client_; }
    void wait_received(uint64_t total) {
        while (received_ < total) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    uint64_t received() const { return received_; }

  private:
    test::WsListener listener_;
    WsClient client_;
    std::unique_ptr<test::WsPeer> peer_;
    std::thread reader_;
    std::atomic<uint64_t> received_{0};
};

// One AES-256-GCM seal with a fresh context, the way a session seals, into a ready buffer.
void raw_seal(const uint8_t* key, const std::vector<uint8_t>& plaintext, uint8_t* out) {
    static const uint8_t nonce[12] = {0, 0, 0, 1};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce);
    EVP_EncryptUpdate(ctx, out, &n, plaintext.data(), static_cast<int>(plaintext.size()));
    int last = 0;
    EVP_EncryptFinal_ex(ctx, out + n, &last);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + n + last);
    EVP_CIPHER_CTX_free(ctx);
}

void BM_SendToAllSessions(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const int sessions = static_cast<int>(state.range(1));
    spdlog::set_level(spdlog::level::warn);
    init_net_system();  // as the agent does before connecting
    Rig rig(sessions);
    std::vector<uint8_t> message(size);
    for (size_t i = 0; i < size; ++i) {
        message[i] = static_cast<uint8_t>(i * 131);
    }
    const uint8_t key[32] = {7};
    std::vector<uint8_t> sealed(size + 16);
    const uint64_t per_call = static_cast<uint64_t>(sessions) * (36 + size + 28);
    uint64_t expected = rig.received();
    double send_seconds = 0;
    double raw_seconds = 0;

    for (auto _ : state) {
        const auto start = Clock::now();
        rig.client().send_to_all_sessions(message);
        const auto sent = Clock::now();
        for (int i = 0; i < sessions; ++i) {
            raw_seal(key, message, sealed.data());
        }
        benchmark::DoNotOptimize(sealed.data());
        const auto raw_done = Clock::now();
        const double seconds = std::chrono::duration<double>(sent - start).count();
        send_seconds += seconds;
        raw_seconds += std::chrono::duration<double>(raw_done - sent).count();
        state.SetIterationTime(seconds);
        expected += per_call;
        rig.wait_received(expected);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sessions *
                            static_cast<int64_t>(size));
    state.counters["vs_raw"] = raw_seconds / send_seconds;
    state.counters["raw_GBps"] =
        static_cast<double>(state.iterations()) * sessions * size / raw_seconds / 1e9;
}

BENCHMARK(BM_SendToAllSessions)
    ->ArgNames({"bytes", "sessions"})
    ->ArgsProduct({{100 * 1000, 1000 * 1000}, {1, 4, 16}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
