#pragma once

// The auth token at rest, in the platform's secret storage: what `Platform`'s secret
// operations do, in a library of its own, so that the configuration, which keeps its token
// through them, sits below the platform services instead of beside them.

#include <string>

class TokenProtection {
  public:
    // As Platform::protect_secret, unprotect_secret, discard_secret and discard_other_secrets.
    static std::string protect(const std::string& secret);
    static std::string unprotect(const std::string& stored);
    static void discard(const std::string& stored);
    static void discard_others(const std::string& kept);
};
