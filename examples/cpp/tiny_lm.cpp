/* A native program using the engine: trains a BPE tokenizer and a small transformer
   language model on a few sentences, continues a prompt greedily, then writes the weights
   file and reads it back into a second model.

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
        kavri::LanguageModel model(vocab, /*max_seq_len=*/32, /*embed_dim=*/32, /*num_heads=*/4,
                                   /*hidden_dim=*/64, /*num_layers=*/1, /*use_bias=*/true);
        kavri::Adam adam(0.01f, 0.9f, 0.999f, 1e-8f, 0.0f);
        kavri::TrainerConfig config;
        config.epochs = 60;
        config.batch_size = 3;
        config.max_grad_norm = 1.0f;
        kavri::Trainer trainer(model, adam, config);
        const kavri::TrainingMetrics first = trainer.train_epoch(dataset);
        const kavri::TrainingMetrics last = trainer.fit(dataset);
        std::printf("loss %.3f after one epoch, %.3f after %zu epochs (%zu optimiser steps)\n",
                    first.loss, last.loss, static_cast<std::size_t>(last.epoch),
                    trainer.global_step());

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
        bool same = a.size() == b.size();
        for (std::size_t i = 0; same && i < a.size(); ++i) {
            same = std::memcmp(a[i]->data(), b[i]->data(), a[i]->nbytes()) == 0;
        }
        std::printf("%llu parameters, weights file of %llu bytes %s\n",
                    static_cast<unsigned long long>(model.parameter_count()),
                    static_cast<unsigned long long>(kavri::weights_file_size(model)),
                    same ? "read back identically" : "READ BACK DIFFERENTLY");
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tiny_lm: %s\n", error.what());
        return 1;
    }
}
