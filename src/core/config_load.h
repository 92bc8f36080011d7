#pragma once

// What Config::load found. It converts to true when the fields can be used, as load's result
// always has, so callers that only look at that keep working; stored() tells a first start
// whose new machine id could not be written (the next start makes another one).
class ConfigLoad {
  public:
    enum class Outcome {
        read,        // taken from the file
        defaults,    // no file: the defaults, with a new machine id when there was none, written
        not_stored,  // no file, and writing one failed: the values last this process only
        unusable,    // the file is not JSON, not an object, or has a member of the wrong type
    };

    constexpr ConfigLoad(Outcome outcome) noexcept : outcome_(outcome) {}

    // Implicit on purpose: "bool loaded = config.load();" is how callers have always read it.
    constexpr operator bool() const noexcept { return outcome_ != Outcome::unusable; }
    constexpr bool stored() const noexcept { return outcome_ != Outcome::not_stored; }
    constexpr Outcome outcome() const noexcept { return outcome_; }

  private:
    Outcome outcome_;
};
