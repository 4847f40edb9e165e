/*
 * Reports no GPU and returns a default, untrained result without reading the configuration.
 */
#include "engine/training/gpu_trainer.h"

namespace tamrel {

bool cuda_available() { return false; }

SupervisedTrainResult cuda_supervised_train(const SupervisedTrainConfig& /*cfg*/) { return SupervisedTrainResult{}; }

}  // namespace tamrel
