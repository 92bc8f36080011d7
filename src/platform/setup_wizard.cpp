#include "platform/setup_wizard.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/config.h"
#include "os/posix/atomic_file.h"
#include "platform/curl_http_client.h"
#include "platform/platform_mac.h"
#include "platform/shown_text.h"
#include "platform/silent_terminal.h"

namespace {

using nlohmann::ordered_json;

// Enough of a refusal's body to say why; a server may send megabytes.
constexpr size_t kShownBodyBytes = 2048;

// The end of input reads as an empty line, here and for every later question.
std::string read_line() {
    std::string line;
    if (!std::getline(std::cin, line)) {
        line.clear();
    }
    return line;
}

// Input that is not a terminal is read all the same.
std::string read_hidden_line() {
    SilentTerminal silent(STDIN_FILENO);
    if (!silent.active()) {
        return read_line();
    }
    // The earlier answers have left nothing buffered: a terminal hands over a line at a time.
    return silent.read_line();
}

// Encodes the body (compact, members in the order given), announces the step and sends it.
// Throws the step's reason: the encoding's or the request's failure.
std::string send_step(const char* announcement, const std::string& url, const ordered_json& body,
                      const std::string& bearer_token) {
    std::string text = body.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
    std::cout << announcement;
    std::cout.flush();
    return SetupWizard::http_post_json(url, text, bearer_token);
}

// The response's member as a text; throws the JSON library's error when the response is not
// JSON or the member is missing or of another type. The error names the position and the kind
// of fault only: the library would also quote what it read last, which may be the token.
std::string text_member(const std::string& response, const char* name) {
    try {
        ordered_json answer = ordered_json::parse(response);
        return answer[name].get<std::string>();
    } catch (const ordered_json::exception& e) {
        std::string error = e.what();
        throw std::runtime_error(error.substr(0, error.find("; last read:")));
    }
}

int report_failure(const char* step, const std::exception& reason) {
    std::cerr << step << reason.what() << "\n";
    return 1;
}

std::string without_trailing_slash(std::string url) {
    if (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

void print_banner() {
    std::cout << "\n"
              << "============================================\n"
              << "  Vantrel Agent Setup\n"
              << "============================================\n\n";
}

void print_success(const std::string& machine_id, const std::string& server_url) {
    std::cout << "\n============================================\n"
              << "  Setup complete!\n"
              << "============================================\n"
              << "\nMachine ID: " << machine_id << "\n"
              << "Server: " << server_url << "\n"
              << "\nNext steps:\n"
              << "  - Run './agent' to start manually\n"
              << "  - Run './agent --install' to install as a launchd LaunchAgent (auto-start)\n"
              << "  - Grant Screen Recording and Accessibility permissions in\n"
              << "    System Settings > Privacy & Security on first run.\n"
              << "\n";
    std::cout.flush();
}

bool is_new_account_answer(const std::string& line) {
    return line == "new" || line == "New" || line == "NEW";
}

// A file that could not be read still holds the user's settings: it is kept beside the new
// one. False when that copy cannot be made, so that nothing is saved over it. The copy may
// hold a token in clear, so only the user may read it, whatever the old file's mode.
bool keep_unreadable_config() {
    std::string path = config_path();
    std::string kept = path + ".bak";
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string failure;
    if (!in.is_open() || in.bad()) {
        failure = "read: the file cannot be read";
    } else if (os::atomic_file::write(kept, content, 0600, &failure)) {
        spdlog::warn(
            "The config at {} could not be read and is replaced; the old file is kept as {}", path,
            kept);
        return true;
    }
    spdlog::error("The unreadable config {} could not be kept as {}: {}", path, kept, failure);
    return false;
}

}  // namespace

std::string SetupWizard::prompt(const std::string& label, bool hidden) {
    std::cout << label;
    std::cout.flush();
    if (!hidden) {
        return read_line();
    }
    std::string line = read_hidden_line();
    std::cout << "\n";
    std::cout.flush();
    return line;
}

std::string SetupWizard::get_hostname() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return "Unknown";
    }
    return name;
}

std::string SetupWizard::get_os_info() {
    return Platform::os_description();
}

std::string SetupWizard::http_post_json(const std::string& url, const std::string& body,
                                        const std::string& bearer_token) {
    HttpResponse response = CurlHttpClient::post_json(url, body, bearer_token);
    bool completed = response.error.empty();
    if (completed && response.status >= 200 && response.status <= 299) {
        return response.body;
    }
    std::string message = "HTTP " + std::to_string(response.status);
    // A body cut short by a transport error is left out: it may be part of a token.
    if (!response.body.empty() && !(response.status >= 200 && response.status <= 299)) {
        message += ": " + shown_text(response.body, kShownBodyBytes);
    }
    if (!completed) {
        message += " (" + shown_text(response.error, kShownBodyBytes) + ")";
    }
    throw std::runtime_error(message);
}

int SetupWizard::run() {
    print_banner();
    Config config;
    bool loaded = config.load();

    std::cout << "Server address (just press Enter to use " << config.server_url << "):\n";
    std::string server_url = prompt("Server URL: ", false);
    if (server_url.empty()) {
        server_url = config.server_url;
    }
    server_url = without_trailing_slash(server_url);

    std::cout << "\nSign in with the username and password you were given.\n"
              << "(Only if you need to CREATE a brand-new account, type 'new' and press Enter.)\n";
    std::cout.flush();
    bool new_account = is_new_account_answer(read_line());

    std::string username;
    std::string password;
    if (new_account) {
        std::cout << "\n--- Create new account ---\n";
        username = prompt("Username (min 3 chars): ", false);
        std::string email = prompt("Email: ", false);
        password = prompt("Password (min 8 chars): ", true);
        try {
            send_step("\nRegistering account...\n", server_url + "/api/auth/register",
                      {{"email", email}, {"password", password}, {"username", username}}, "");
        } catch (const std::exception& e) {
            return report_failure("Registration failed: ", e);
        }
        std::cout << "Account created!\n";
    } else {
        std::cout << "\n--- Sign in ---\n";
        username = prompt("Username: ", false);
        password = prompt("Password: ", true);
    }

    std::string token;
    try {
        token = text_member(send_step("\nSigning in...\n", server_url + "/api/auth/login",
                                      {{"password", password}, {"username", username}}, ""),
                            "token");
    } catch (const std::exception& e) {
        return report_failure("Login failed: ", e);
    }
    std::cout << "Logged in!\n";

    std::string hostname = get_hostname();
    std::cout << "\nMachine name [" << hostname << "]: ";
    std::cout.flush();
    std::string machine_name = read_line();
    if (machine_name.empty()) {
        machine_name = hostname;
    }

    std::string machine_id;
    try {
        machine_id = text_member(
            send_step("\nRegistering this machine...\n", server_url + "/api/machines/register",
                      {{"machine_name", machine_name}, {"os_info", get_os_info()}}, token),
            "machine_id");
    } catch (const std::exception& e) {
        return report_failure("Machine registration failed: ", e);
    }
    std::cout << "Machine registered!\n";
    std::cout.flush();

    config.server_url = server_url;
    config.auth_token = token;
    config.machine_id = machine_id;
    config.machine_name = machine_name;
    if ((!loaded && !keep_unreadable_config()) || !config.save()) {
        std::cerr << "Failed to save config\n";
        return 1;
    }
    print_success(machine_id, server_url);
    return 0;
}
