#pragma once

#include <memory>
#include <string>

#include "nn/language_model.h"
#include "text/bpe_tokenizer.h"

namespace kavri {

// A trained run, as the output directory of the command line's `train` holds it: the model
// with its best weights (model.kvrw), the tokenizer (tokenizer.bpe and tokenizer.bpe.vocab)
// and the model sizes recorded in config.json.
struct TrainedRun {
    std::string directory;
    ModelArchitecture architecture;  // config.json's "model" record
    std::unique_ptr<LanguageModel> model;
    BPETokenizer tokenizer;
};

// Opens a run directory in one call, from any working directory (nothing is looked up
// relative to it). With `verify` (the default) the weights file must match the size and
// SHA-256 recorded for it in the run's state.json; a run without that record is refused.
// Every file must be a regular file of bounded size (Note [hostile files] in
// core/file_io.h). Failures are std::runtime_error with a message naming the file and,
// for a damaged record, the field.
TrainedRun open_run(const std::string& directory, bool verify = true);

}  // namespace kavri
