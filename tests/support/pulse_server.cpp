/*
 * Runs a private pulseaudio server for a test inside a temporary directory. The constructor starts
 * it with an anonymous unix socket and a null sink, keeps a PULSE_SERVER value naming that socket
 * in server_env_, and waits until the socket accepts connections. play_tone and start_player then
 * launch one pacat at a time against it, fed from a generated tone file or from a pipe the caller
 * writes into. The destructor kills the player and then the server. NoPulseServer gives
 * PULSE_SERVER a socket path where no server is started.
 */
#include "support/pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/child_args.h"

namespace test {

namespace {

// Starts `argv` with only `env` as its environment; it gets SIGKILL once the calling thread
// ends. Its output goes to `log` (or nowhere), its input comes from `input` (or nothing).
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const std::string& log,
            int input = -1) {
    // Pointer lists and descriptors are prepared before fork, so the child does little more than
    // dup2 and execve.
    auto args = pointers(argv);
    auto environment = pointers(env);
    int out = open(log.empty() ? "/dev/null" : log.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in = input >= 0 ? input : open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // PR_SET_PDEATHSIG fires when the forking thread ends. The getppid check catches a parent
        // that was already gone before prctl took effect, which would otherwise leave the child
        // running.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
            _exit(127);
        }
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        // execve does not search PATH, so argv[0] must be a full path. The O_CLOEXEC descriptors
        // close in the new program, while the dup2 copies stay open.
        execve(args[0], args.data(), environment.data());
        _exit(127);
    }
    close(out);
    // Only the /dev/null descriptor opened here is closed; an input passed in stays open for the
    // caller to close.
    if (input < 0) {
        close(in);
    }
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    return pid;
}

// A successful connect means the server is listening; the probe socket is closed right away.
bool accepts(const std::string& socket_path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

// Kills and then reaps the child. Setting pid to -1 makes any later call a no-op, such as the
// destructor's after an explicit kill().
void end(pid_t& pid) {
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
}

}  // namespace

PulseServer::PulseServer()
    : address_("unix:" + (dir_.path() / "native").string()), server_env_("PULSE_SERVER", address_) {
    const auto home = dir_.path() / "home";
    const auto runtime = dir_.path() / "run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    const std::string socket = (dir_.path() / "native").string();
    // No session bus and no display: the server must not start a bus of its own through X.
    pid_ =
        spawn({"/usr/bin/pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
               "--use-pid-file=no", "--system=no", "--disable-shm=yes", "--realtime=no",
               "--high-priority=no", "--log-target=stderr",
               "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
               "--load=module-null-sink sink_name=vtl_test rate=48000 channels=2"},
              {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_.path() / "no-bus").string()},
              (dir_.path() / "server.log").string());
    // Polls the socket every 20 ms. If the process exits first, its log goes into the exception;
    // after 20 s it is killed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepts(socket)) {
        int status = 0;
        // WNOHANG reaps a child that has already ended without blocking on a live one; pid_ is
        // cleared because that process is gone.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("pulseaudio ended at start: " +
                                     read_file(dir_.path() / "server.log"));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill();
            throw std::runtime_error("pulseaudio did not accept connections within 20 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

PulseServer::~PulseServer() {
    stop_playing();
    kill();
}

void PulseServer::kill() {
    end(pid_);
}

void PulseServer::stop_playing() {
    end(player_);
}

void PulseServer::play_tone(double hz, double seconds, float amplitude) {
    // Only one player runs at a time, so any earlier one is killed first.
    stop_playing();
    const int rate = 48000;
    // Interleaved stereo floats at 48 kHz: 0.5 s gives 24000 frames, 48000 floats and 192000
    // bytes.
    const auto frames = static_cast<size_t>(seconds * rate);
    std::vector<float> samples(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        float v = amplitude * static_cast<float>(std::sin(2 * M_PI * hz * double(i) / rate));
        samples[2 * i] = v;
        samples[2 * i + 1] = v;
    }
    const auto file = dir_.path() / "tone.raw";
    write_file(file, std::string(reinterpret_cast<const char*>(samples.data()),
                                 samples.size() * sizeof(float)));
    int input = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    player_ = spawn({"/usr/bin/pacat", "--playback", "--server=" + address_, "--raw",
                     "--format=float32le", "--rate=48000", "--channels=2", "--latency-msec=20"},
                    {"PATH=/usr/bin:/bin", "HOME=" + (dir_.path() / "home").string()},
                    (dir_.path() / "player.log").string(), input);
    // The child holds its own copy as standard input, so the parent's descriptor is no longer
    // needed.
    close(input);
}

int PulseServer::start_player() {
    stop_playing();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // pacat reads the pipe's read end as its standard input. The caller gets the write end, writes
    // float32le stereo samples at 48 kHz into it, and is responsible for closing it.
    player_ = spawn({"/usr/bin/pacat", "--playback", "--server=" + address_, "--raw",
                     "--format=float32le", "--rate=48000", "--channels=2", "--latency-msec=10"},
                    {"PATH=/usr/bin:/bin", "HOME=" + (dir_.path() / "home").string()},
                    (dir_.path() / "player.log").string(), fds[0]);
    close(fds[0]);
    // A small pipe: what waits in it would count as the player's delay.
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    return fds[1];
}

// No process is started, and nothing here creates that socket, so clients pointed at it cannot
// connect.
NoPulseServer::NoPulseServer()
    : server_env_("PULSE_SERVER", "unix:" + (dir_.path() / "nobody").string()) {}

}  // namespace test
