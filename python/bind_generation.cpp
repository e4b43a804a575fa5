#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "nn/generation.h"
#include "nn/generation_session.h"
#include "python/bindings.h"

namespace zazeduru_python {

namespace {

using kavri::GenerationConfig;
using kavri::GenerationSession;
using kavri::LanguageModel;

// A session as a Python iterator. The interpreter lock is released while a token is
// computed, so another Python thread may call next() on the same object meanwhile: the
// busy flag turns that into an error instead of two threads inside one set of caches.
class PySession {
public:
    PySession(const LanguageModel& model, std::vector<std::int64_t> prompt, const GenerationConfig& config)
        : session_(model, std::move(prompt), config) {}

    // Returns false when the session has finished; the lock is not held meanwhile.
    bool step(std::int64_t& id) {
        bool expected = false;
        if (!busy_.compare_exchange_strong(expected, true)) {
            throw std::runtime_error("GenerationSession: already producing a token in another thread");
        }
        struct Clear {
            std::atomic<bool>& flag;
            ~Clear() { flag.store(false); }
        } clear{busy_};
        py::gil_scoped_release release;
        return session_.next(id);
    }

    const GenerationSession& session() const { return session_; }

private:
    GenerationSession session_;
    std::atomic<bool> busy_{false};
};

}  // namespace

void bind_generation(py::module_& m) {
    py::class_<GenerationConfig>(m, "GenerationConfig", py::release_gil_before_calling_cpp_dtor())
        .def(py::init<>())
        .def_readwrite("max_new_tokens", &GenerationConfig::max_new_tokens)
        .def_readwrite("temperature", &GenerationConfig::temperature)
        .def_readwrite("eos_token_id", &GenerationConfig::eos_token_id)
        .def_readwrite("stop_on_eos", &GenerationConfig::stop_on_eos)
        .def_readwrite("seed", &GenerationConfig::seed)
        .def_readwrite("top_k", &GenerationConfig::top_k)
        .def_readwrite("top_p", &GenerationConfig::top_p)
        .def_readwrite("discard", &GenerationConfig::discard);
    m.def("generate", &kavri::generate, py::arg("model"), py::arg("prompt"), py::arg("config") = GenerationConfig(),
          py::pos_only(), py::call_guard<py::gil_scoped_release>());

    // The session keeps the model alive (keep_alive) and copies the config and prompt.
    py::class_<PySession>(m, "GenerationSession", py::release_gil_before_calling_cpp_dtor())
        .def(py::init<const LanguageModel&, std::vector<std::int64_t>, const GenerationConfig&>(), py::arg("model"),
             py::arg("prompt"), py::arg("config") = GenerationConfig(), py::keep_alive<1, 2>())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__",
             [](PySession& self) {
                 std::int64_t id = 0;
                 if (!self.step(id)) throw py::stop_iteration();
                 return id;
             })
        .def_property_readonly("finished", [](const PySession& self) { return self.session().finished(); })
        .def_property_readonly("produced", [](const PySession& self) { return self.session().produced(); })
        .def("window", [](const PySession& self) { return self.session().window(); });
}

}  // namespace zazeduru_python
