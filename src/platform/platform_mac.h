#pragma once

// Operating-system services of the agent, as static operations.

#include <string>

class Platform {
  public:
    // The auth token at rest. protect_secret keeps the secret in the platform's secret storage
    // and returns a marker naming the stored item (never the secret itself); the empty text
    // stays empty, and a secret that cannot be stored gives the empty text. unprotect_secret
    // turns such a marker back into the secret, gives the empty text when the storage or the
    // item is missing, and returns any other value unchanged (a token stored in clear).
    static std::string protect_secret(const std::string& secret);
    static std::string unprotect_secret(const std::string& stored);
};
