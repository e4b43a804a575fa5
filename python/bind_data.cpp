/*
 * Exposes the causal language-model batch and dataset, the token cache and the corpus and
 * tokenizer helpers to Python through pybind11. The token cache is held by std::shared_ptr, so the
 * Python object and every dataset built by from_token_cache share one cache. Calls that do long
 * C++ work (batch building, cache opening and building, fingerprinting, sampling) release the
 * interpreter lock while they run. Each class with a C++ destructor also drops the lock before it
 * runs.
 */
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "python/bindings.h"
#include "text/corpus_reader.h"
#include "train/causal_lm_dataset.h"
#include "train/token_cache.h"

namespace zazeduru_python {

using kavri::CausalLMBatch;
using kavri::CausalLMDataset;
using kavri::TokenCache;

void bind_data(py::module_& m) {
    // Every field is read-only from Python; a batch is only ever produced by the C++ side.
    py::class_<CausalLMBatch>(m, "CausalLMBatch", py::release_gil_before_calling_cpp_dtor())
        .def_readonly("input", &CausalLMBatch::input)
        .def_readonly("targets", &CausalLMBatch::targets)
        .def_readonly("batch_size", &CausalLMBatch::batch_size)
        .def_readonly("sequence_length", &CausalLMBatch::sequence_length)
        .def_readonly("valid_tokens", &CausalLMBatch::valid_tokens);

    // The class handle is kept in a variable so that from_token_cache can be added to it further
    // down.
    py::class_<CausalLMDataset> dataset(m, "CausalLMDataset", py::release_gil_before_calling_cpp_dtor());
    // Both constructor arguments are positional-only. Only batch releases the lock; the other
    // methods run with it held.
    dataset
        .def(py::init<std::int64_t, std::int64_t>(), py::arg("pad_token_id") = std::int64_t{0},
             py::arg("ignore_index") = std::int64_t{-100}, py::pos_only())
        .def("add_sequence", &CausalLMDataset::add_sequence)
        .def("add_sequence_int32", &CausalLMDataset::add_sequence_int32)
        .def("clear", &CausalLMDataset::clear)
        .def("size", &CausalLMDataset::size)
        .def("empty", &CausalLMDataset::empty)
        .def("max_sequence_length", &CausalLMDataset::max_sequence_length)
        .def("pad_token_id", &CausalLMDataset::pad_token_id)
        .def("ignore_index", &CausalLMDataset::ignore_index)
        .def("num_batches", &CausalLMDataset::num_batches, py::arg("batch_size"), py::arg("drop_last") = false,
             py::pos_only())
        .def("batch", &CausalLMDataset::batch, py::arg("batch_index"), py::arg("batch_size"),
             py::arg("drop_last") = false, py::pos_only(), py::call_guard<py::gil_scoped_release>());

    // The cache is shared by the Python object and every dataset cut from it; the mapping
    // lives as long as the last of them (a NumPy view keeps the Python object alive).
    py::class_<TokenCache, std::shared_ptr<TokenCache>>(m, "TokenCache", py::buffer_protocol(),
                                                        py::release_gil_before_calling_cpp_dtor())
        .def_static(
            "open",
            [](const std::string& path, bool verify) {
                // The pointer is cast away from const because the class is registered with
                // std::shared_ptr<TokenCache> as its holder. Ownership stays shared, and the open
                // and optional verification run without the lock.
                return std::const_pointer_cast<TokenCache>(TokenCache::open(path, verify));
            },
            py::arg("path"), py::arg("verify") = true, py::call_guard<py::gil_scoped_release>())
        .def("__len__", &TokenCache::size)
        .def("size", &TokenCache::size)
        .def_property_readonly("id_width", &TokenCache::id_width)
        .def_property_readonly("vocab_size", &TokenCache::vocab_size)
        .def_property_readonly("tokenizer_fingerprint",
                               [](const TokenCache& self) { return kavri::Sha256::hex(self.tokenizer_fingerprint()); })
        .def_property_readonly("text_fingerprint",
                               [](const TokenCache& self) { return kavri::Sha256::hex(self.text_fingerprint()); })
        .def("__getitem__",
             [](const TokenCache& self, std::int64_t index) {
                 // Python-style indexing. With a size of 10, index -1 becomes 9, while -11 becomes
                 // -1 and raises IndexError, as does 10.
                 const std::int64_t size = static_cast<std::int64_t>(self.size());
                 if (index < 0) index += size;
                 if (index < 0 || index >= size) throw py::index_error("TokenCache: index out of range");
                 return self.at(static_cast<std::size_t>(index));
             })
        .def_buffer([](TokenCache& self) {
            // An id width of 2 exposes the ids as uint16; any other width exposes them as uint32.
            const bool narrow = self.id_width() == 2;
            // The buffer is one-dimensional, with size() items and a stride of id_width bytes. It
            // is marked read-only, so NumPy cannot write through the pointer whose const was
            // removed here.
            return py::buffer_info(const_cast<void*>(self.data()), static_cast<py::ssize_t>(self.id_width()),
                                   narrow ? py::format_descriptor<std::uint16_t>::format()
                                          : py::format_descriptor<std::uint32_t>::format(),
                                   1, {static_cast<py::ssize_t>(self.size())},
                                   {static_cast<py::ssize_t>(self.id_width())}, /*readonly=*/true);
        });

    // block_bytes defaults to 8 << 20, which is 8388608 bytes.
    m.def(
        "build_token_cache",
        [](const kavri::BPETokenizer& tokenizer, const std::vector<std::string>& paths, const std::string& path,
           std::size_t block_bytes) {
            // This check runs before the C++ build starts, and the exception reaches Python as
            // ValueError.
            if (block_bytes == 0) throw std::invalid_argument("build_token_cache: block_bytes must be greater than zero");
            return std::const_pointer_cast<TokenCache>(kavri::build_token_cache(tokenizer, paths, path, block_bytes));
        },
        py::arg("tokenizer"), py::arg("paths"), py::arg("path"), py::arg("block_bytes") = std::size_t{8} << 20,
        py::call_guard<py::gil_scoped_release>(),
        "Encodes the text files (each line a document, as the command line reads them) into a token "
        "cache file at path, over the threads set by set_num_threads, and returns it mapped.");
    // The lock is released by hand here rather than through a call guard, so the callback is built
    // while the lock is still held.
    m.def(
        "open_or_build_token_cache",
        [](const kavri::BPETokenizer& tokenizer, const std::vector<std::string>& paths, const std::string& path,
           const py::object& progress, const std::string& text_fingerprint) {
            bool rebuilt = false;
            kavri::TokenCacheProgress report;
            if (!progress.is_none()) {
                // The Python callable is captured by reference, so its reference count never
                // changes while the lock is released. This is valid because
                // open_or_build_token_cache returns before this lambda does.
                report = [&progress](bool encoding, std::uint64_t text_bytes) {
                    // The callback is called from inside the released region, so it must take the
                    // lock back before it calls into Python.
                    py::gil_scoped_acquire gil;
                    progress(encoding, text_bytes);
                };
            }
            py::gil_scoped_release release;
            auto cache = std::const_pointer_cast<TokenCache>(
                kavri::open_or_build_token_cache(tokenizer, paths, path, &rebuilt, report, text_fingerprint));
            // rebuilt is set by the callee. The pair becomes a Python tuple only after `release`
            // is destroyed and the lock is held again.
            return std::make_pair(cache, rebuilt);
        },
        py::arg("tokenizer"), py::arg("paths"), py::arg("path"), py::arg("progress") = py::none(),
        py::arg("text_fingerprint") = std::string(),
        "(cache, rebuilt): the cache at path when it is intact and made by this tokenizer from this "
        "text, else a new one built in its place. progress, when given, is called after each block "
        "of text with (encoding, text_bytes): whether the block is being encoded (else read to check "
        "the cache) and the bytes of normalised text passed so far. text_fingerprint (corpus_fingerprint's "
        "hex, when just computed) spares the pass that checks an intact cache against the text.");
    m.def("corpus_fingerprint", &kavri::corpus_fingerprint, py::arg("paths"),
          py::call_guard<py::gil_scoped_release>(),
          "SHA-256 (hex) over each file's normalised text, prefixed by its 8-byte little-endian length.");
    // The C++ function sample_corpus_documents is published in Python under the shorter name
    // sample_corpus.
    m.def("sample_corpus", &kavri::sample_corpus_documents, py::arg("paths"), py::arg("target_bytes"),
          py::arg("seed"), py::call_guard<py::gil_scoped_release>(),
          "About target_bytes of the files' documents (lines, as the command line reads them) drawn "
          "from the whole corpus, fixed by seed, in corpus order: a tokenizer's training sample.");
    m.def(
        "tokenizer_fingerprint",
        [](const kavri::BPETokenizer& tokenizer) { return kavri::Sha256::hex(kavri::tokenizer_fingerprint(tokenizer)); },
        py::arg("tokenizer"));
    // This is a free function in Python even though it is a static member of CausalLMDataset.
    m.def("causal_lm_piece_count", &CausalLMDataset::piece_count, py::arg("tokens"), py::arg("seq_len"));
    // The shared pointer is taken by value and moved in, so the dataset holds a reference to the
    // same cache as the caller. Unlike the constructor's, these arguments may also be passed by
    // keyword.
    dataset.def_static(
        "from_token_cache",
        [](std::shared_ptr<TokenCache> tokens, std::size_t seq_len, const std::vector<std::uint64_t>& pieces,
           std::int64_t pad_token_id, std::int64_t ignore_index) {
            return CausalLMDataset::from_token_cache(std::move(tokens), seq_len, pieces, pad_token_id, ignore_index);
        },
        py::arg("tokens"), py::arg("seq_len"), py::arg("pieces"), py::arg("pad_token_id") = std::int64_t{0},
        py::arg("ignore_index") = std::int64_t{-100});

    // tokens and ignore_index are positional-only, and the batch is built without the lock.
    m.def("make_causal_lm_batch", &kavri::make_causal_lm_batch, py::arg("tokens"),
          py::arg("ignore_index") = std::int64_t{-100}, py::pos_only(), py::call_guard<py::gil_scoped_release>());
}

}  // namespace zazeduru_python
