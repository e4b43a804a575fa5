#pragma once

// The model the weights and checkpoint targets load into; make_seeds writes their seed
// files from the same architecture, so the seeds get past the architecture checks.

#include "nn/language_model.h"

namespace kavri_fuzz {

inline kavri::LanguageModel fuzz_model() { return kavri::LanguageModel(11, 6, 4, 2, 8, 1, true); }

}  // namespace kavri_fuzz
