// The failure value of the joint multi-output trainer.
//
// The joint trainer, its round loop and its tree builders report every
// failure as one message text, without a variant prefix; the Python layer
// raises it unchanged as ValueError. what() is that text.
#pragma once

#include <stdexcept>
#include <string>

namespace quorlane {

class JointTrainingError : public std::runtime_error {
 public:
  explicit JointTrainingError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace quorlane
