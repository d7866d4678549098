// Sets or clears environment variables for the life of a test and restores
// the previous values afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace quorlane::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    const char* current = std::getenv(name.c_str());
    saved_.emplace_back(name, current ? std::optional<std::string>(current) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Clears every trainer experiment variable for a test.
inline void clear_experiment_env(ScopedEnv& env) {
  for (const char* name :
       {"QUORLANE_EXPERIMENT_SPLIT_L2", "QUORLANE_EXPERIMENT_SPLIT_L1", "QUORLANE_EXPERIMENT_MIN_CHILD_HESS",
        "QUORLANE_EXPERIMENT_SPLIT_MIN_LEAF_MAGNITUDE", "QUORLANE_EXPERIMENT_ENABLE_LEAF_REFINEMENT",
        "QUORLANE_EXPERIMENT_FORCE_MANUAL_POLICY"}) {
    env.unset(name);
  }
}

}  // namespace quorlane::testing
