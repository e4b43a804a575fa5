/* A native program using the engine: trains a BPE tokenizer and a small transformer
   language model on a few sentences with a warmup-then-cosine learning rate, a shuffled
   order each epoch and step checkpoints; stops a second run half-way, resumes it from its
   checkpoint and checks that it ends with the bits of the uninterrupted one; then
   continues a prompt greedily, writes the weights file and reads it back into a second
   model.

   Built against the installed package (README.md, "Using the library from C++"):

     cmake -S examples/cpp -B build/example -DCMAKE_PREFIX_PATH=/path/to/prefix
     cmake --build build/example && ./build/example/tiny_lm

   (The extension module exports the same engine: linking its shared object, plus
   libpython, with -I at the repository root works as well.)
*/

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <unistd.h>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/tensor.h"
#include "nn/generation.h"
#include "nn/language_model.h"
#include "nn/weights_file.h"
#include "optim/adam.h"
#include "text/bpe_tokenizer.h"
#include "train/causal_lm_dataset.h"
#include "train/trainer.h"

namespace {

// Asks the trainer to stop after a given optimiser step (as a signal handler or another
// thread may); the trainer finishes that step and writes its checkpoint.
class StopAt : public kavri::TrainerCallback {
public:
    StopAt(kavri::Trainer& trainer, std::size_t step) : trainer_(trainer), step_(step) {}
    void on_batch_end(const kavri::TrainingMetrics& metrics) override {
        if (metrics.global_step == step_) trainer_.request_stop();
    }

private:
    kavri::Trainer& trainer_;
    std::size_t step_;
};

std::vector<float> parameter_values(kavri::LanguageModel& model) {
    std::vector<float> values;
    for (const kavri::Tensor* p : model.parameters()) {
        const float* data = p->data_as<float>();
        values.insert(values.end(), data, data + p->numel());
    }
    return values;
}

}  // namespace

int main() {
    try {
        const std::vector<std::string> lines = {
            "the cat sat on the mat.\n", "the dog sat on the rug.\n",
            "a cat ran to the door.\n",  "a dog ran to the tree.\n",
            "the cat slept on the mat.\n", "the dog slept by the door.\n",
        };

        // Tokenizer: characters plus up to 40 merged tokens.
        kavri::BPETokenizer::Config tokenizer_config;
        tokenizer_config.vocab_size = 48;
        tokenizer_config.min_frequency = 2;
        kavri::BPETokenizer tokenizer(tokenizer_config);
        tokenizer.train(lines);

        // One training sequence per line (ids widened to int64 for the dataset).
        kavri::CausalLMDataset dataset(/*pad_token_id=*/0, /*ignore_index=*/-100);
        for (const std::string& line : lines) {
            std::vector<std::int64_t> ids;
            for (std::size_t id : tokenizer.encode(line)) ids.push_back(static_cast<std::int64_t>(id));
            dataset.add_sequence(ids);
        }

        const std::size_t vocab = tokenizer.vocabulary().size();
        const std::string checkpoint =
            (std::filesystem::temp_directory_path() / ("tiny_lm-" + std::to_string(::getpid()) + ".kvrcp")).string();
        kavri::TrainerConfig config;
        config.epochs = 60;
        config.batch_size = 3;
        config.max_grad_norm = 1.0f;
        config.schedule = kavri::LearningRateSchedule::WarmupCosine;
        config.peak_learning_rate = 0.01;
        config.min_learning_rate = 0.001;
        config.warmup_steps = 10;
        config.shuffle = true;
        config.shuffle_seed = 1;
        config.checkpoint_every = 25;
        config.checkpoint_path = checkpoint;

        // The uninterrupted run.
        kavri::LanguageModel model(vocab, /*max_seq_len=*/32, /*embed_dim=*/32, /*num_heads=*/4,
                                   /*hidden_dim=*/64, /*num_layers=*/1, /*use_bias=*/true);
        kavri::Adam adam(0.01f, 0.9f, 0.999f, 1e-8f, 0.0f);
        kavri::Trainer trainer(model, adam, config);
        const kavri::TrainingMetrics last = trainer.fit(dataset);
        std::printf("loss %.3f after one epoch, %.3f after %zu epochs (%zu optimiser steps)\n",
                    trainer.history().at(0).loss, last.loss, static_cast<std::size_t>(last.epoch),
                    trainer.global_step());

        // The same run stopped after step 37 (inside epoch 19), then resumed from its
        // checkpoint by new objects, as a new process would.
        bool same = false;
        {
            kavri::LanguageModel first_model(vocab, 32, 32, 4, 64, 1, true);
            kavri::Adam first_adam(0.01f, 0.9f, 0.999f, 1e-8f, 0.0f);
            kavri::Trainer first(first_model, first_adam, config);
            StopAt stop(first, 37);
            first.add_callback(stop);
            first.fit(dataset);
            std::printf("stopped at step %zu after %zu epochs; ", first.global_step(), first.current_epoch());

            kavri::LanguageModel resumed_model(vocab, 32, 32, 4, 64, 1, true);
            kavri::Adam resumed_adam(0.01f, 0.9f, 0.999f, 1e-8f, 0.0f);
            kavri::Trainer resumed(resumed_model, resumed_adam, config);
            resumed.load_checkpoint(checkpoint);
            resumed.fit(dataset);
            same = parameter_values(resumed_model) == parameter_values(model) &&
                   resumed.global_step() == trainer.global_step();
            std::printf("resumed to step %zu: %s\n", resumed.global_step(),
                        same ? "the same bits as the uninterrupted run" : "DIFFERENT from the uninterrupted run");
        }
        std::filesystem::remove(checkpoint);
        if (!same) return 1;

        // Continue a prompt up to the end of its line: ids in, ids out.
        const std::vector<std::size_t> prompt_ids = tokenizer.encode("the cat");
        kavri::Tensor prompt = kavri::Tensor::empty(kavri::Shape{prompt_ids.size()}, kavri::DType::Int64);
        for (std::size_t i = 0; i < prompt_ids.size(); ++i)
            prompt.data_as<std::int64_t>()[i] = static_cast<std::int64_t>(prompt_ids[i]);
        kavri::GenerationConfig generation;
        generation.max_new_tokens = 24;
        generation.eos_token_id = static_cast<std::int64_t>(tokenizer.vocabulary().token_to_id("\n"));
        const kavri::Tensor out = kavri::generate(model, prompt, generation);
        std::vector<std::size_t> out_ids;
        for (std::size_t i = 0; i < out.numel(); ++i)
            out_ids.push_back(static_cast<std::size_t>(out.data_as<std::int64_t>()[i]));
        std::printf("%s", tokenizer.decode(out_ids).c_str());

        // The trained weights through a weights file into a second model of the same shape.
        const std::filesystem::path weights =
            std::filesystem::temp_directory_path() / ("tiny_lm-" + std::to_string(::getpid()) + ".kvrw");
        kavri::save_weights(weights.string(), model);
        kavri::LanguageModel reloaded(model.architecture());
        kavri::load_weights(weights.string(), reloaded);
        std::filesystem::remove(weights);
        const std::vector<kavri::Tensor*> a = model.parameters();
        const std::vector<kavri::Tensor*> b = reloaded.parameters();
        bool identical = a.size() == b.size();
        for (std::size_t i = 0; identical && i < a.size(); ++i) {
            identical = std::memcmp(a[i]->data(), b[i]->data(), a[i]->nbytes()) == 0;
        }
        std::printf("%llu parameters, weights file of %llu bytes %s\n",
                    static_cast<unsigned long long>(model.parameter_count()),
                    static_cast<unsigned long long>(kavri::weights_file_size(model)),
                    identical ? "read back identically" : "READ BACK DIFFERENTLY");
        return identical ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tiny_lm: %s\n", error.what());
        return 1;
    }
}
