// The GPU training entry points. This build has no GPU back end and links no
// GPU toolkit, whatever the machine has installed: the availability check
// answers false and the trainer returns a result that says nothing was
// trained, without reading its configuration, touching a file or printing.
#pragma once

#include "engine/training/supervised.h"

namespace tamrel {

bool cuda_available();

// best_score 1e9, best_epoch -1, no epochs, no seconds, two empty paths.
SupervisedTrainResult cuda_supervised_train(const SupervisedTrainConfig& cfg);

}  // namespace tamrel
