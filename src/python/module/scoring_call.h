// What the scoring and SHAP entry points add to py::guarded: the text of a
// call that runs out of memory, which says what could not be allocated and
// what to do.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdio>

#include "python/binding/errors.h"

namespace quorlane::module {

// A call's result and the advice for the MemoryError of a call that could
// not allocate it or its working buffers. The call gives the result's shape
// once it has read its arguments; the text is written into the record's own
// buffer, so that it needs no memory when memory has run out.
class ScoringShortage {
 public:
  // `result` names what the call returns ("predictions"), `advice` what to
  // do ("score the rows in smaller batches"); both outlive the call.
  constexpr ScoringShortage(const char* result, const char* advice) noexcept : result_(result), advice_(advice) {}

  // The result holds `rows` rows x `columns` columns, each one `column`
  // ("output"; `columns_named`, "outputs", when there are several).
  void set_shape(std::size_t rows, std::size_t columns, const char* column, const char* columns_named) noexcept {
    rows_ = rows;
    columns_ = columns;
    column_ = columns == 1 ? column : columns_named;
  }

  // "could not allocate the {result} ({rows} rows x {columns} {column}) or
  // the call's working buffers; {advice}", without the shape before the
  // call has read its arguments.
  const char* text() noexcept {
    if (column_ == nullptr) {
      std::snprintf(text_, sizeof text_, "could not allocate the %s or the call's working buffers; %s", result_,
                    advice_);
    } else {
      std::snprintf(text_, sizeof text_, "could not allocate the %s (%zu rows x %zu %s) or the call's working "
                    "buffers; %s", result_, rows_, columns_, column_, advice_);
    }
    return text_;
  }

 private:
  const char* result_;
  const char* advice_;
  const char* column_ = nullptr;
  std::size_t rows_ = 0;
  std::size_t columns_ = 0;
  char text_[256] = {};
};

inline constexpr const char* kScoreInBatches = "score the rows in smaller batches";
inline constexpr const char* kExplainFewerRows = "explain fewer rows at a time";
inline constexpr const char* kLoadWithMoreMemory = "free memory before loading it";

// Runs a scoring or SHAP entry's body as py::guarded does; body(shortage)
// returns the new reference and records the result's shape in `shortage`. A
// call that fails for memory then has the shortage's text, also where the
// interpreter raised MemoryError without one for an object it could not
// allocate; a MemoryError that has a text keeps it.
template <typename Body>
PyObject* guarded_scoring_call(ScoringShortage shortage, Body&& body) noexcept {
  PyObject* result = py::guarded([&]() -> PyObject* { return body(shortage); });
  if (result == nullptr && PyErr_ExceptionMatches(PyExc_MemoryError)) py::name_bare_memory_error(shortage.text());
  return result;
}

}  // namespace quorlane::module
