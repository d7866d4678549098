// An interrupt check whose full form trains a small model, as an
// interpreter's signal handler may (it calls the library again, on the same
// thread, from inside the call), and compares it with the model the same fit
// gives alone. Its short form runs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/interrupt.h"
#include "engine/objectives/pointwise.h"
#include "loop_fixtures.h"
#include "model/trained_model.h"

namespace quorlane::testing {

class NestedFitCheck {
 public:
  NestedFitCheck() {
    fits = mismatches = failures = runs_in_flight = 0;
    reference = nested_fit();
    check_.emplace(&run, &look);
  }

  // Full checks that found work in flight on the thread (none may), nested
  // fits, those whose model differed from the reference, and those that
  // threw.
  static inline std::size_t runs_in_flight = 0;
  static inline std::size_t fits = 0;
  static inline std::size_t mismatches = 0;
  static inline std::size_t failures = 0;

 private:
  static ByteVector nested_fit() {
    static const LoopData data = regression_data(500, 4, 5);
    const Trainer trainer = Trainer::create(loop_params());
    const CpuBackend backend;
    const SquaredErrorObjective objective;
    return trainer.fit(fit_request(data, backend, objective, loop_controls(2))).model.to_artifact_bytes();
  }

  static bool run() noexcept {
    if (work_in_flight()) ++runs_in_flight;
    if (nesting) return false;  // the nested fit's own checks
    nesting = true;
    try {
      const ByteVector model = nested_fit();
      ++fits;
      if (model != reference) ++mismatches;
    } catch (...) {
      ++failures;
    }
    nesting = false;
    return false;
  }

  static bool look() noexcept { return false; }

  static inline ByteVector reference;
  static inline bool nesting = false;
  std::optional<ScopedInterruptCheck> check_;
};

}  // namespace quorlane::testing
