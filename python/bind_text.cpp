/*
 * Registers the tokenizer classes with Python: a config struct with writable fields, the BPE
 * tokenizer class, and the alias Tokenizer. Training, encoding, decoding, saving and loading run
 * with the interpreter lock released, so other Python threads can proceed during long calls. A
 * Python progress callable is adapted to the C++ hook by progress_hook, which takes the lock back
 * for each report; train, train_documents and train_files all build that hook before they release
 * the lock. Token text returned to Python goes through text_to_python, so a vocabulary holding
 * non-UTF-8 bytes never fails to decode.
 */
#include <pybind11/stl.h>

#include "python/bindings.h"
#include "text/batch_encoder.h"
#include "text/bpe_tokenizer.h"

namespace zazeduru_python {

namespace {
// Token texts are byte strings: a loaded vocabulary may hold entries that are not valid
// UTF-8. They reach Python with each invalid byte replaced by U+FFFD instead of raising
// UnicodeDecodeError; valid text is returned unchanged.
py::str text_to_python(const std::string& bytes) {
    // With the 'replace' handler, invalid bytes cannot make the decode fail, so a null result
    // means some other failure, such as memory, whose Python error is already set.
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
    if (text == nullptr) throw py::error_already_set();
    // The decode returned a new reference; stealing it hands that ownership to the py::str without
    // an extra increment.
    return py::reinterpret_steal<py::str>(text);
}

// Any phase other than Counting is reported as 'merging'.
const char* phase_name(kavri::BPETokenizer::TrainPhase phase) {
    return phase == kavri::BPETokenizer::TrainPhase::Counting ? "counting" : "merging";
}

// Trains without the GIL; a Python progress callable is called with it, as
// progress(phase, done, total). Its exception stops the training and propagates.
kavri::BPETokenizer::TrainProgress progress_hook(const py::object& progress) {
    // Left empty when progress is None, so the trainer then receives no callable at all.
    kavri::BPETokenizer::TrainProgress hook;
    if (!progress.is_none()) {
        // Captures the Python object by reference, so the hook is usable only while the caller's
        // object lives; both callers finish training before they return.
        hook = [&progress](kavri::BPETokenizer::TrainPhase phase, std::size_t done, std::size_t total) {
            // Training runs with the lock released, so each report must take it back before
            // calling into Python; an exception from progress leaves as error_already_set.
            py::gil_scoped_acquire acquire;
            progress(phase_name(phase), done, total);
        };
    }
    return hook;
}

void train_with_progress(kavri::BPETokenizer& self, const std::vector<std::string>& documents,
                         const py::object& progress) {
    // The hook is built while the lock is still held; the release that follows lasts until the
    // function returns, so train runs entirely without the lock.
    const kavri::BPETokenizer::TrainProgress hook = progress_hook(progress);
    py::gil_scoped_release release;
    self.train(documents, hook);
}
}  // namespace

void bind_text(py::module_& m) {
    using kavri::BPETokenizer;

    // Both this config and the tokenizer are destroyed with the lock released.
    py::class_<BPETokenizer::Config>(m, "BPETokenizerConfig", py::release_gil_before_calling_cpp_dtor())
        .def(py::init<>())
        .def_readwrite("vocab_size", &BPETokenizer::Config::vocab_size)
        .def_readwrite("min_frequency", &BPETokenizer::Config::min_frequency)
        .def_readwrite("add_bos", &BPETokenizer::Config::add_bos)
        .def_readwrite("add_eos", &BPETokenizer::Config::add_eos)
        .def_readwrite("byte_fallback", &BPETokenizer::Config::byte_fallback,
                       "Opt-in: unseen characters encode as their UTF-8 bytes (256 byte tokens after the "
                       "specials) instead of <UNK>.");

    // In each training method, py::pos_only() after the first argument makes corpus, documents or
    // paths positional only, while progress may still be passed by keyword.
    py::class_<BPETokenizer>(m, "BPETokenizer", py::release_gil_before_calling_cpp_dtor())
        .def(py::init<>())
        .def(py::init<const BPETokenizer::Config&>())
        .def(
            "train",
            [](BPETokenizer& self, const std::string& corpus, const py::object& progress) {
                // A single corpus is trained as a one-document list, so train(text) behaves as
                // train_documents([text]).
                train_with_progress(self, std::vector<std::string>{corpus}, progress);
            },
            py::arg("corpus"), py::pos_only(), py::arg("progress") = py::none())
        .def("train_documents", &train_with_progress, py::arg("documents"), py::pos_only(), py::arg("progress") = py::none(),
             "Learns the rules from the documents. progress, when given, is called as progress(phase, done, "
             "total): phase 'counting' (documents read) then 'merging' (merges made of those that fill the "
             "vocabulary), at each phase's start and end and at most four times a second between; an "
             "exception it raises stops the training, leaving the tokenizer untrained.")
        .def(
            "train_files",
            [](BPETokenizer& self, const std::vector<std::string>& paths, const py::object& progress) {
                // Same order as train_with_progress: the hook first, then the release for the rest
                // of the call.
                const BPETokenizer::TrainProgress hook = progress_hook(progress);
                py::gil_scoped_release release;
                self.train_files(paths, hook);
            },
            py::arg("paths"), py::pos_only(), py::arg("progress") = py::none(),
            "train_documents over the lines of text files (each with its LF, CR LF and a byte-order "
            "mark normalised as the corpus readers do), streamed: memory holds the distinct lines as "
            "ids, never the text. progress as train_documents, but 'counting' counts bytes of text "
            "against the files' sizes.")
        .def("encode", py::overload_cast<const std::string&>(&BPETokenizer::encode, py::const_), py::call_guard<py::gil_scoped_release>())
        .def("encode", py::overload_cast<const std::string&, bool, bool>(&BPETokenizer::encode, py::const_),
             py::call_guard<py::gil_scoped_release>())
        .def(
            "encode_batch",
            [](const BPETokenizer& self, const std::vector<std::string>& documents) {
                // A fresh BatchEncoder is built per call; the documents are converted before the
                // lock is released, and the returned id lists are converted to Python only after
                // the guard ends.
                return kavri::BatchEncoder(self).encode(documents);
            },
            py::arg("documents"), py::pos_only(), py::call_guard<py::gil_scoped_release>(),
            "The ids of every document, each list equal to encode(document); split over the threads "
            "set by set_num_threads, with the same ids for every thread count.")
        .def(
            "encode_batch",
            [](const BPETokenizer& self, const std::vector<std::string>& documents, bool add_bos, bool add_eos) {
                // Same as the overload above but with explicit flags; documents, add_bos and
                // add_eos are all positional only.
                return kavri::BatchEncoder(self, add_bos, add_eos).encode(documents);
            },
            py::arg("documents"), py::arg("add_bos"), py::arg("add_eos"), py::pos_only(),
            py::call_guard<py::gil_scoped_release>())
        .def("decode",
             [](const BPETokenizer& self, const std::vector<std::size_t>& ids) {
                 // Only the decode itself runs without the lock: the inner scope ends before
                 // text_to_python, which creates a Python object and needs the lock.
                 std::string text;
                 {
                     py::gil_scoped_release release;
                     text = self.decode(ids);
                 }
                 return text_to_python(text);
             })
        .def("save", &BPETokenizer::save, py::call_guard<py::gil_scoped_release>())
        .def_static("load", py::overload_cast<const std::string&>(&BPETokenizer::load),
                    py::call_guard<py::gil_scoped_release>())
        .def_static("load", py::overload_cast<const std::string&, const std::string&>(&BPETokenizer::load),
                    py::call_guard<py::gil_scoped_release>())
        .def("trained", &BPETokenizer::trained)
        .def("merge_count", &BPETokenizer::merge_count)
        .def("vocab_size", [](const BPETokenizer& self) { return self.vocabulary().size(); })
        .def("vocabulary", [](const BPETokenizer& self) {
            py::list tokens;
            // Built with the lock held; each token goes through text_to_python, so a non-UTF-8
            // entry shows U+FFFD instead of failing the whole list.
            for (const std::string& token : self.vocabulary().tokens()) tokens.append(text_to_python(token));
            return tokens;
        });

    // The alias is the same class object, so an instance passes isinstance checks under either
    // name.
    m.attr("Tokenizer") = m.attr("BPETokenizer");
}

}  // namespace zazeduru_python
