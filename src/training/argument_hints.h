// Which argument a training error is about. The driver's checks name its
// inputs as the driver sees them: "matrix values" and "targets" for the
// training and the validation set alike, "weights" for sample_weights,
// "sample_weights" for the validation weights. The training functions
// append the argument at fault, as the caller spells it, to each such error
// that the call's lengths show in advance; the forms without a summary
// append to the refusal of an objective whose parameter they do not take
// the functions that take it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "training/driver_inputs.h"
#include "training/training_arguments.h"
#include "training/training_result.h"

namespace quorlane {

// Driver errors known by their whole text, each with the hint it gets.
class DriverErrorHints {
 public:
  // The driver's text `message` is about `argument`; `ending` follows the
  // argument's name. Arguments whose texts are the same are named together:
  // each is at fault. An argument that the text names already (a training
  // "time_index") is named again only beside another one.
  void add_argument(std::string message, std::string_view argument, bool named_by_text = false,
                    std::string ending = {});

  // `message` gets `hint` appended.
  void add(std::string message, std::string hint);

  // Runs the driver; an error with an entry is thrown again, of the same
  // kind, with the hint appended. Every other error passes unchanged.
  NativeTrainingResult train(TrainingDriverInputs in) const;

 private:
  struct Argument {
    std::string name;
    bool named_by_text = false;
  };
  struct Entry {
    std::string message;
    std::vector<Argument> arguments;
    std::string ending;

    std::string hint() const;
  };
  Entry& entry_of(std::string message);

  std::vector<Entry> entries_;
};

// How a form spells its data arguments.
struct DataArgumentNames {
  std::string_view values;
  std::string_view targets;
  std::string_view validation_values;
  std::string_view validation_targets;
  std::string_view validation_categorical_values;
  // Float32 bytes: a length error of the four data inputs also says which
  // widths give that length (float64 values twice the bytes, and so on).
  bool float32_bytes = false;
};

// The names of `form`; `categorical_lists` when the call gives its
// categorical columns as lists (categorical_feature_indices).
DataArgumentNames data_argument_names(TrainingForm form, bool categorical_lists);

// Entries for every input of `in` whose length the driver refuses. The
// training and the validation set's checks of one input give the same text
// when both inputs have the same wrong length; the hint then names both.
DriverErrorHints length_error_hints(const TrainingDriverInputs& in, const DataArgumentNames& names);

// For `form` without a summary: the entry for the refusal of `objective`
// when it needs a parameter the form does not take (num_classes, group_id,
// custom_objective_fn), naming the summary forms that take it.
void add_missing_parameter_hint(DriverErrorHints& hints, std::string_view objective, TrainingForm form);

// `message` with "; the argument at fault is {argument}" appended.
std::string naming_argument(std::string message, std::string_view argument);

}  // namespace quorlane
