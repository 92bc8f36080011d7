// Input injection on a private Xvfb display, in two parts.
//
// Rate: pointer motions posted through the injector (MacInput::inject) against the same
// pointer positions posted straight through XTest on a connection of the benchmark's own, one
// flushed request per event, in alternating rounds of the same run; each round ends once the
// server has moved the pointer to its last position. "pointer_ratio" is our rate over the
// straight rate (goal: at least 0.8).
//
// Flood: the relay client as the agent composes it (WsClient, the viewer-message dispatcher,
// MacInput), fed by an in-process relay over loopback with two ready sessions: one sends
// sealed pointer motions at 60,000 a second, the other a key press and release every 500 ms.
// It reports the rate the flood reached, how long after the flood's end the last motion was
// injected, and the time from handing each key to the socket to its press reaching a client
// of the display (median and largest; goal: within 1 s).
//
//   build/bench/input_bench [flood seconds, default 20]

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <poll.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "control/mac_input.h"
#include "core/net_system.h"
#include "core/request_flags.h"
#include "core/runtime_callbacks.h"
#include "support/temp_dir.h"
#include "support/ws_peer.h"
#include "support/xvfb.h"
#include "transport/ws_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kKeyA = 38;  // X keycode of the A key
constexpr uint16_t kVkA = 65;

// Elapsed seconds as a double; the rate and flood figures divide event counts by it.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The pixel the injector puts a normalised position on (see MacInput and the XTest tap).
int pixel_of(uint16_t position, int size) {
    // Maps 0..65535 onto 0..size-1 by truncating position/65535 * size: 32768 on 1920 gives
    // 960.007 and so 960, while 65535 gives exactly 1920, which the clamp pulls back to 1919.
    return std::min(static_cast<int>(std::fma(position / 65535.0, size, 0)), size - 1);
}

// A side connection that tells where the server has put the pointer.
class PointerProbe {
  public:
    explicit PointerProbe(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (display_ == nullptr) {
            throw std::runtime_error("cannot open " + display);
        }
    }
    ~PointerProbe() { XCloseDisplay(display_); }

    // Polls the server every 100 µs until the root-relative pointer position equals (x, y), and
    // gives up with an exception after 60 s. rx and ry start at -1, so a query that fills nothing
    // never matches a real pixel.
    void wait_at(int x, int y) {
        const auto deadline = Clock::now() + 60s;
        while (Clock::now() < deadline) {
            Window root = 0, child = 0;
            int rx = -1, ry = -1, wx = 0, wy = 0;
            unsigned mask = 0;
            XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy,
                          &mask);
            if (rx == x && ry == y) {
                return;
            }
            std::this_thread::sleep_for(100us);
        }
        throw std::runtime_error("the pointer never reached its last position");
    }

  private:
    Display* display_;
};

// -- rate -------------------------------------------------------------------------------------

struct Move {
    uint16_t x, y;
};

// Positions spread over the whole range by stepping with two large multipliers modulo 65535, so
// consecutive moves rarely land on the same pixel and each one is a real motion on the server.
// Every value stays within 0..65534.
std::vector<Move> moves(size_t count) {
    std::vector<Move> out;
    for (size_t i = 0; i < count; ++i) {
        out.push_back({static_cast<uint16_t>((i * 7919) % 65535),
                       static_cast<uint16_t>((i * 104729) % 65535)});
    }
    return out;
}

// One XTestFakeMotionEvent and one XFlush per move, so each event goes out as its own request. The
// clock stops only once the probe sees the pointer at the path's last pixel, so the rate covers
// the server's processing as well as the sending.
double straight_rate(const std::string& name, const std::vector<Move>& path, PointerProbe& probe) {
    Display* display = XOpenDisplay(name.c_str());
    const int screen = DefaultScreen(display);
    const auto start = Clock::now();
    for (const Move& m : path) {
        XTestFakeMotionEvent(display, screen, pixel_of(m.x, kWidth), pixel_of(m.y, kHeight),
                             CurrentTime);
        XFlush(display);
    }
    probe.wait_at(pixel_of(path.back().x, kWidth), pixel_of(path.back().y, kHeight));
    const double rate = double(path.size()) / seconds_since(start);
    XCloseDisplay(display);
    return rate;
}

// The same path through the injector. The clock stops on the same probe condition as
// straight_rate, so the two rates compare like with like.
double injector_rate(MacInput& input, const std::vector<Move>& path, PointerProbe& probe) {
    const auto start = Clock::now();
    for (const Move& m : path) {
        // Type 0 is the event kind CountingInjector counts as a motion. The positions are passed
        // in the normalised 0..65535 form that pixel_of converts.
        input.inject("rate", vtl::InputEvent{0, m.x, m.y, 0, 0, 0, 0, false});
    }
    probe.wait_at(pixel_of(path.back().x, kWidth), pixel_of(path.back().y, kHeight));
    return double(path.size()) / seconds_since(start);
}

// -- the viewers' side of the sessions ----------------------------------------------------------

struct PkeyFree {
    // Deleters that let unique_ptr free the OpenSSL objects on every exit path, including the
    // throws below.
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// One viewer's key agreement and sealing, written straight against the cipher.
class ViewerSeal {
  public:
    // Generates a fresh X25519 key pair. The temporary key context is freed on return, and key_
    // takes ownership of the key.
    ViewerSeal() {
        std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
            EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
        EVP_PKEY* key = nullptr;
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &key) <= 0) {
            throw std::runtime_error("no viewer key pair");
        }
        key_.reset(key);
    }

    // Returns the 32 raw public-key bytes that go into the key-exchange frame after the session id
    // and one tag byte.
    std::string public_key() const {
        unsigned char raw[32];
        size_t size = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_.get(), raw, &size);
        return std::string(reinterpret_cast<char*>(raw), size);
    }

    // X25519 with the agent's raw public key yields a 32-byte shared secret. HKDF-SHA256 over that
    // secret, with a fixed salt and info, turns it into the 32-byte AES-256-GCM session key. Any
    // failing step throws, so seal is never used with the all-zero initial key after a successful
    // agree.
    void agree(const std::string& agent_public) {
        std::unique_ptr<EVP_PKEY, PkeyFree> peer(EVP_PKEY_new_raw_public_key(
            EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(agent_public.data()),
            agent_public.size()));
        std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> derive(EVP_PKEY_CTX_new(key_.get(), nullptr));
        unsigned char secret[32];
        size_t secret_size = sizeof secret;
        std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> hkdf(
            EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
        size_t key_size = sizeof session_key_;
        // Both strings are passed with sizeof - 1, which leaves out the terminating NUL.
        static const char salt[] = "vantrel-e2e-hkdf1";
        static const char info[] = "AES-256-GCM";
        if (!peer || !derive || EVP_PKEY_derive_init(derive.get()) <= 0 ||
            EVP_PKEY_derive_set_peer(derive.get(), peer.get()) <= 0 ||
            EVP_PKEY_derive(derive.get(), secret, &secret_size) <= 0 || !hkdf ||
            EVP_PKEY_derive_init(hkdf.get()) <= 0 ||
            EVP_PKEY_CTX_set_hkdf_md(hkdf.get(), EVP_sha256()) <= 0 ||
            EVP_PKEY_CTX_set1_hkdf_key(hkdf.get(), secret, 32) <= 0 ||
            EVP_PKEY_CTX_set1_hkdf_salt(hkdf.get(), reinterpret_cast<const unsigned char*>(salt),
                                        sizeof salt - 1) <= 0 ||
            EVP_PKEY_CTX_add1_hkdf_info(hkdf.get(), reinterpret_cast<const unsigned char*>(info),
                                        sizeof info - 1) <= 0 ||
            EVP_PKEY_derive(hkdf.get(), session_key_, &key_size) <= 0) {
            throw std::runtime_error("no session key");
        }
    }

    // Nonce (viewer prefix 0, then the counter), ciphertext, tag.
    std::string seal(const std::vector<uint8_t>& plaintext) {
        // The first 4 nonce bytes stay zero and the next 8 hold the counter little-endian: counter
        // 258 gives bytes 4 and 5 as 0x02 0x01. The counter rises by one per seal, so within one
        // session key no nonce repeats.
        unsigned char nonce[12] = {};
        for (int i = 0; i < 8; ++i) {
            nonce[4 + i] = static_cast<unsigned char>(counter_ >> (8 * i));
        }
        ++counter_;
        // Layout: 12 nonce bytes, then ciphertext of the plaintext's length (GCM does not pad),
        // then a 16-byte tag. For a 9-byte pointer motion this gives 37 bytes.
        std::string out(12 + plaintext.size() + 16, '\0');
        auto* bytes = reinterpret_cast<unsigned char*>(out.data());
        std::copy(nonce, nonce + 12, bytes);
        int n = 0, last = 0;
        EVP_EncryptInit_ex(cipher_.get(), EVP_aes_256_gcm(), nullptr, session_key_, nonce);
        EVP_EncryptUpdate(cipher_.get(), bytes + 12, &n, plaintext.data(),
                          static_cast<int>(plaintext.size()));
        // For GCM, Final writes no further bytes, so n equals the plaintext size and the tag lands
        // right after the ciphertext.
        EVP_EncryptFinal_ex(cipher_.get(), bytes + 12 + n, &last);
        EVP_CIPHER_CTX_ctrl(cipher_.get(), EVP_CTRL_GCM_GET_TAG, 16, bytes + 12 + plaintext.size());
        return out;
    }

  private:
    std::unique_ptr<EVP_PKEY, PkeyFree> key_;
    // Each ViewerSeal has its own cipher context and counter, so the two sessions in flood number
    // their nonces independently.
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> cipher_{EVP_CIPHER_CTX_new()};
    unsigned char session_key_[32] = {};
    uint64_t counter_ = 0;
};

// Nine bytes: a type byte, then x and y little-endian, then four zero bytes.
std::vector<uint8_t> mouse_move(uint16_t x, uint16_t y) {
    return {0x04,
            static_cast<uint8_t>(x),
            static_cast<uint8_t>(x >> 8),
            static_cast<uint8_t>(y),
            static_cast<uint8_t>(y >> 8),
            0,
            0,
            0,
            0};
}

// Six bytes: a type byte, the key code little-endian, two zero bytes, and a last byte that is 0
// for a press and 1 for a release.
std::vector<uint8_t> key(uint16_t vk, bool down) {
    return {0x05, static_cast<uint8_t>(vk),          static_cast<uint8_t>(vk >> 8), 0,
            0,    static_cast<uint8_t>(down ? 0 : 1)};
}

// -- a client of the display that notes when each press of A arrives ---------------------------

class KeyClock {
  public:
    // Covers the screen with an override-redirect, input-only window on its own connection and
    // gives it the focus, so key presses injected elsewhere arrive here as KeyPress events.
    explicit KeyClock(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
        if (display_ == nullptr) {
            throw std::runtime_error("cannot open " + name);
        }
        const int screen = DefaultScreen(display_);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = KeyPressMask | StructureNotifyMask;
        window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, kWidth, kHeight, 0,
                                CopyFromParent, InputOnly, CopyFromParent,
                                CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(display_, window_);
        XEvent event;
        // Blocks until the window is mapped. Xlib rejects setting the focus on a window that is
        // not viewable.
        do {
            XNextEvent(display_, &event);
        } while (event.type != MapNotify);
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        // The sync makes sure the server has applied the focus before the thread starts and before
        // any key is sent.
        XSync(display_, False);
        thread_ = std::thread([this] { run(); });
    }
    ~KeyClock() {
        stop_ = true;
        thread_.join();
        XCloseDisplay(display_);
    }

    // Returns a copy taken under the lock, so callers can read it while the thread keeps
    // appending.
    std::vector<Clock::time_point> presses() {
        std::lock_guard lock(mutex_);
        return presses_;
    }

  private:
    // Drains every queued event, then polls the socket for at most 10 ms. This keeps stop_ checked
    // at least every 10 ms, so the destructor's join returns promptly.
    void run() {
        pollfd fd{ConnectionNumber(display_), POLLIN, 0};
        while (!stop_) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                // Only presses of the A key are timed. Releases and other events are read and
                // dropped.
                if (event.type == KeyPress && event.xkey.keycode == kKeyA) {
                    std::lock_guard lock(mutex_);
                    presses_.push_back(Clock::now());
                }
            }
            poll(&fd, 1, 10);
        }
    }

    Display* display_;
    Window window_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Clock::time_point> presses_;
    std::thread thread_;
};

// Counts the motions that reach the injector.
class CountingInjector : public IInputInjector {
  public:
    void set_screen_size(uint32_t, uint32_t) override {}
    // The event is forwarded first, so the time recorded is that of a motion already handed to
    // MacInput.
    void inject(const std::string& session_id, const vtl::InputEvent& event) override {
        input_.inject(session_id, event);
        if (event.type == 0) {
            // The time is stored as the steady clock's tick count because an atomic of the count
            // type is lock-free to share with the bench thread. last_motion converts it back.
            last_motion_ = Clock::now().time_since_epoch().count();
            motions_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    void release_session(const std::string& session_id) override {
        input_.release_session(session_id);
    }
    void release_all() override { input_.release_all(); }

    uint64_t motions() const { return motions_.load(); }
    Clock::time_point last_motion() const {
        return Clock::time_point(Clock::duration(last_motion_.load()));
    }

  private:
    MacInput input_;
    std::atomic<uint64_t> motions_{0};
    std::atomic<Clock::rep> last_motion_{0};
};

struct FloodResult {
    double sent_per_s = 0;
    uint64_t sent = 0;
    uint64_t injected = 0;
    double drain_s = 0;
    std::vector<double> key_delays_ms;
};

// Runs the flood against one WsClient wired to a CountingInjector, with this thread playing the
// relay. The function prepares two viewer sessions, sends at the set rates, then waits for the
// injector and the display to catch up.
FloodResult flood(const std::string& name, double seconds) {
    const std::string flooder = "ffffffff-0000-4000-8000-000000000001";
    const std::string typist = "77777777-0000-4000-8000-000000000002";
    // Built first so the focused window exists before any key can be injected.
    KeyClock clock(name);
    test::WsListener listener;
    WsClient client;
    RequestFlags flags(4000);
    std::unique_ptr<IInputInjector> holder = std::make_unique<CountingInjector>();
    auto* counter = static_cast<CountingInjector*>(holder.get());
    ViewerMessageTargets targets{holder, flags, nullptr};
    client.on_binary_message(
        [targets](const std::string& session_id, const std::vector<uint8_t>& message) {
            dispatch_viewer_message(targets, session_id, message);
        });
    // connect blocks until the relay side answers, so it runs on another thread while this one
    // accepts; both sides wait up to 10 s.
    auto connected = std::async(std::launch::async, [&] {
        return client.connect("http://127.0.0.1:" + std::to_string(listener.port()), "bench",
                              "bench-token");
    });
    auto relay = listener.accept(10000);
    if (!relay || !connected.get()) {
        throw std::runtime_error("no loopback connection");
    }
    ViewerSeal flood_seal, type_seal;
    // Per session: a text frame (opcode 1) announcing the session, then a binary frame (opcode 2)
    // carrying the id, one tag byte and the viewer's public key. Only a 69-byte reply is accepted.
    // The bytes after its first 37 go to agree as the agent's public key: 32 bytes, the size
    // X25519 expects.
    for (auto [id, seal] : {std::pair{flooder, &flood_seal}, std::pair{typist, &type_seal}}) {
        relay->send_frame(1, R"({"type":"session_request","session_id":")" + id + "\"}");
        relay->send_frame(2, id + '\x06' + seal->public_key());
        auto reply = relay->read_frame(10000);
        if (!reply || reply->payload.size() != 69) {
            throw std::runtime_error("no key exchange reply");
        }
        seal->agree(reply->payload.substr(37));
    }
    std::atomic<bool> reading{true};
    // Reads and drops whatever the client sends the relay. The 200 ms timeout bounds how long the
    // join below waits after reading turns false.
    std::thread reader([&] {
        while (reading) {
            relay->read_frame(200);
        }
    });

    FloodResult result;
    std::vector<Clock::time_point> key_sent;
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto next_key = start + 250ms;
    while (Clock::now() < end) {
        // Sends until the count catches up with 60,000 per elapsed second, so sleep jitter does
        // not lower the average rate: after 0.5 s, 30,000 motions are due however many loop turns
        // that took. Only x moves; y stays near the middle of the screen.
        const double due = seconds_since(start) * 60000.0;
        while (double(result.sent) < due) {
            const auto x = static_cast<uint16_t>((result.sent * 7919) % 65535);
            relay->send_frame(2, flooder + flood_seal.seal(mouse_move(x, 32768)));
            ++result.sent;
        }
        // The first key goes 250 ms in, then one every 500 ms. Adding to next_key rather than to
        // now keeps the schedule from drifting. The send time is taken before the press and
        // release go out back to back.
        if (Clock::now() >= next_key) {
            key_sent.push_back(Clock::now());
            relay->send_frame(2, typist + type_seal.seal(key(kVkA, true)));
            relay->send_frame(2, typist + type_seal.seal(key(kVkA, false)));
            next_key += 500ms;
        }
        std::this_thread::sleep_for(500us);
    }
    result.sent_per_s = double(result.sent) / seconds_since(start);
    const auto flood_end = Clock::now();
    // One shared 300 s deadline bounds both waits: first for every motion to be injected, then for
    // every key press to reach the window.
    const auto deadline = flood_end + 300s;
    while (counter->motions() < result.sent && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    while (clock.presses().size() < key_sent.size() && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    result.injected = counter->motions();
    // Counts from the end of sending to the last injected motion. It is clamped to zero when the
    // last motion came before the flood ended.
    result.drain_s =
        std::max(0.0, std::chrono::duration<double>(counter->last_motion() - flood_end).count());
    const auto presses = clock.presses();
    // The i-th press observed is paired with the i-th key sent. A key whose press never arrived
    // counts as an infinite delay, which then becomes the largest delay reported.
    for (size_t i = 0; i < key_sent.size(); ++i) {
        result.key_delays_ms.push_back(
            i < presses.size()
                ? std::chrono::duration<double, std::milli>(presses[i] - key_sent[i]).count()
                : INFINITY);
    }
    reading = false;
    client.disconnect();
    reader.join();
    return result;
}

// Takes the values by copy, so the caller's order is kept. The index is the rounded nearest rank
// over size-1: with 5 values p=0.5 picks index 2, the median, and p=1.0 picks the largest.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before any other Xlib call, since KeyClock's thread and the bench's own
    // connections use Xlib from several threads at once.
    XInitThreads();
    spdlog::set_level(spdlog::level::warn);
    // The argument is not checked: a non-number reads as 0, which sends no flood at all.
    const double flood_seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    test::ScopedHome home;
    // The private display has the same size as kWidth and kHeight, so pixel_of and the KeyClock
    // window match the screen.
    test::Xvfb server(test::Xvfb::Options{kWidth, kHeight, 24, {}});
    test::ScopedEnv display("DISPLAY", server.display());
    init_net_system();

    PointerProbe probe(server.display());
    // The path is built once, so every round in both modes moves over exactly the same positions.
    const auto path = moves(100000);
    std::vector<double> straight, ours;
    {
        // The MacInput is scoped to the rate rounds, so it is gone before flood builds its own
        // inside CountingInjector.
        MacInput input;
        // The rounds alternate between the two modes, so drift in the server's speed during the
        // run falls on both about equally. Each rate reported is the median of its 5 rounds.
        for (int round = 0; round < 5; ++round) {
            straight.push_back(straight_rate(server.display(), path, probe));
            ours.push_back(injector_rate(input, path, probe));
        }
    }
    const double straight_median = percentile(straight, 0.5);
    const double ours_median = percentile(ours, 0.5);

    const FloodResult f = flood(server.display(), flood_seconds);
    // pointer_us_per_event is the inverse of the injector's median rate: 200,000 events a second
    // give 5.00 µs.
    std::printf(
        "{\"pointer_events_per_s\": %.0f, \"xtest_events_per_s\": %.0f, \"pointer_ratio\": %.2f, "
        "\"pointer_us_per_event\": %.2f, \"flood_s\": %.0f, \"flood_sent_per_s\": %.0f, "
        "\"flood_sent\": %llu, \"flood_injected\": %llu, \"flood_drain_s\": %.3f, "
        "\"keys\": %zu, \"key_delay_median_ms\": %.1f, \"key_delay_max_ms\": %.1f}\n",
        ours_median, straight_median, ours_median / straight_median, 1e6 / ours_median,
        flood_seconds, f.sent_per_s, static_cast<unsigned long long>(f.sent),
        static_cast<unsigned long long>(f.injected), f.drain_s, f.key_delays_ms.size(),
        percentile(f.key_delays_ms, 0.5), percentile(f.key_delays_ms, 1.0));
    uninit_net_system();
    return 0;
}
