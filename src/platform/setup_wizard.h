#pragma once

// The console dialogue that signs this machine in to the service and registers it, and the
// HTTP request it makes to the service's REST API.

#include <string>

class SetupWizard {
  public:
    // The whole dialogue on standard input and output; 0 when the machine was registered and
    // the configuration saved, 1 on any failure. Main thread, before any other thread exists;
    // the caller has set up the network library.
    static int run();

    // POSTs the JSON body to the URL, with the token as bearer token unless it is empty.
    // Returns the response body for a final status in 200..299 and throws std::runtime_error
    // otherwise: "HTTP " + status, then ": " + body when there is one, then " (" + the
    // transport's error + ")" when there was one. Body and error are shown as shown_text
    // makes them, at most 2048 bytes each.
    static std::string http_post_json(const std::string& url, const std::string& body,
                                      const std::string& bearer_token);

  private:
    // Prints the label, reads one line (empty at the end of input). Hidden: without echo,
    // which is back when the line has been read, when SIGINT, SIGTERM, SIGQUIT or SIGHUP ends
    // the process meanwhile, and while it is stopped; it goes off again when the process is
    // continued.
    static std::string prompt(const std::string& label, bool hidden);
    static std::string get_hostname();
    static std::string get_os_info();
};
