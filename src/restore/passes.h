// The restoration passes of one work image, paced on the process-wide timer.
#pragma once

#include "restore/restoration_params.h"
#include "restore/runner.h"

namespace vorlix {

// Runs params.iter passes of the restoration on `image` with `mask`, each
// started and then waited for in 10 ms ticks of the pacing timer. Returns when
// the last pass has finished; rethrows what a pass's worker raised.
void run_restoration_passes(RestorableImage& image, const Image& mask, const RestorationParams& params);

// The runner's parameters for a filter's restoration parameters: the
// geometry at its own value scale (1.0), integer fields with their bits kept.
RunnerParams runner_params(const RestorationParams& params);

// Waits for the next 10 ms tick of the process-wide pacing timer.
void pacing_wait_10ms();

}  // namespace vorlix
