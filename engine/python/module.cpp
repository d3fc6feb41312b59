// wendrick_engine: the programs' period cycle as a Python module, for model
// fitting without a program or a socket. A Run plays one run period by period
// and reports what the program would send and log; run_batch plays many runs
// from a numpy array of decisions with the interpreter's lock released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/InProcessRun.h"

namespace py = pybind11;
using namespace wendrick;

namespace {

// The fields of a state report, by the words that name them in the message.
constexpr const char* kStateWords[] = {"TIME", "GOAL", "AMOUNT", "EI", "EO", "UI", "UO"};

// Log columns written as text (the others are numbers).
bool IsTextColumn(const std::string& name) { return name == "Subject" || name == "Version"; }
bool IsIntegerColumn(const std::string& name) { return name == "Trial" || name == "DelayUI" || name == "DelayUO"; }

// A setup value as Setup.txt holds it: text as given, whole numbers without a
// decimal point, other numbers in the shortest form that reads back the same.
std::string ValueText(const std::string& key, const py::handle& value) {
    if (py::isinstance<py::str>(value)) return value.cast<std::string>();
    if (py::isinstance<py::bool_>(value)) throw py::value_error("setup key " + key + ": a truth value is not a number");
    if (py::isinstance<py::int_>(value)) return py::str(value).cast<std::string>();
    if (py::isinstance<py::float_>(value) || py::hasattr(value, "__float__")) {
        const double x = value.cast<double>();
        if (!std::isfinite(x))
            throw py::value_error("setup key " + key + ": " + py::repr(value).cast<std::string>() +
                                  " is not a finite number");
        if (x == std::floor(x) && std::fabs(x) < 1e15) return py::str(py::int_(py::float_(x))).cast<std::string>();
        return py::repr(py::float_(x)).cast<std::string>();
    }
    throw py::value_error("setup key " + key + ": " + py::repr(value).cast<std::string>() + " is not a number");
}

// The setup keys a mapping may give: the ten of Setup.txt and the two
// optional ones of the exit lock.
bool KnownSetupKey(const std::string& key) {
    static const char* const keys[] = {"MaxTrial",
                                       "InitialAmountInTank",
                                       "GoalLinePoisition",
                                       "InitialBackOrder",
                                       "InitialForwardDischarge",
                                       "MaxNumberOfAScenarioType",
                                       "inFlowDelayValue",
                                       "inFlowDelayLength",
                                       "outFlowDelayValue",
                                       "outFlowDelayLength",
                                       "ExitUserName",
                                       "ExitPassword"};
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// A setup given as the text of a Setup.txt or as a mapping of its keys (by
// their given names) to values, made into the text the program would read.
SetupFile SetupFromPython(const py::handle& setup) {
    if (py::isinstance<py::str>(setup)) return SetupFile::FromText(setup.cast<std::string>(), "the setup text");
    if (!py::isinstance<py::dict>(setup) && !py::hasattr(setup, "items"))
        throw py::type_error("a setup is the text of a Setup.txt or a mapping of its keys to values, not " +
                             py::repr(setup).cast<std::string>());
    std::string text;
    for (const py::handle item : setup.attr("items")()) {
        const auto pair = item.cast<py::tuple>();
        const std::string key = py::str(pair[0]).cast<std::string>();
        if (!KnownSetupKey(key))
            throw py::value_error("setup key " + key +
                                  ": no such key; the keys are MaxTrial, InitialAmountInTank, GoalLinePoisition, "
                                  "InitialBackOrder, InitialForwardDischarge, MaxNumberOfAScenarioType, "
                                  "inFlowDelayValue, inFlowDelayLength, outFlowDelayValue, outFlowDelayLength "
                                  "(and optionally ExitUserName, ExitPassword)");
        const std::string value = ValueText(key, pair[1]);
        if (value.find_first_of("\r\n") != std::string::npos)
            throw py::value_error("setup key " + key + ": the value " + py::repr(pair[1]).cast<std::string>() +
                                  " holds a line break");
        text += key + " = " + value + "\r\n";
    }
    return SetupFile::FromText(std::move(text), "the setup");
}

// The login name and run mode of a run: given, or those of a model login by
// default. A Setup carries its own, so giving them again is an error rather
// than silently ignored.
std::shared_ptr<const EngineSetup> MakeSetup(const py::handle& setup, const py::object& subject,
                                             const py::object& version) {
    if (py::isinstance<EngineSetup>(setup)) {
        if (!subject.is_none() || !version.is_none())
            throw py::value_error("a Setup carries its own subject and version; give them to Setup()");
        return setup.cast<std::shared_ptr<const EngineSetup>>();
    }
    return std::make_shared<const EngineSetup>(SetupFromPython(setup),
                                               subject.is_none() ? "model" : subject.cast<std::string>(),
                                               version.is_none() ? "BATCH" : version.cast<std::string>());
}

// A number as a Python client reads it from a state report or a log field:
// float() of the text.
py::object NumberFromText(const std::string& text) {
    PyObject* number = PyFloat_FromString(py::str(text).ptr());
    if (!number) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(number);
}
py::object IntegerFromText(const std::string& text) { return py::int_(py::str(text)); }

// The fields of a state report "STATE TIME t GOAL g ...", read as numbers
// the way a client reads the message.
py::dict ObservationOf(const std::string& reply) {
    py::dict obs;
    std::vector<std::string> words;
    std::size_t start = 0;
    for (;;) {
        const std::size_t sp = reply.find(' ', start);
        words.push_back(reply.substr(start, sp == std::string::npos ? sp : sp - start));
        if (sp == std::string::npos) break;
        start = sp + 1;
    }
    for (std::size_t i = 0; i < std::size(kStateWords); ++i) {
        const std::string& value = words.at(2 + 2 * i);
        if (i == 0)
            obs[kStateWords[i]] = IntegerFromText(value);
        else
            obs[kStateWords[i]] = NumberFromText(value);
    }
    return obs;
}

py::dict LogOf(const std::vector<std::string>& fields) {
    py::dict log;
    const auto& columns = EngineLogColumns();
    for (std::size_t i = 0; i < columns.size() && i < fields.size(); ++i) {
        if (IsTextColumn(columns[i]))
            log[columns[i].c_str()] = fields[i];
        else if (IsIntegerColumn(columns[i]))
            log[columns[i].c_str()] = IntegerFromText(fields[i]);
        else
            log[columns[i].c_str()] = NumberFromText(fields[i]);
    }
    return log;
}

// A decision's numbers must be finite: a NaN or an infinity is a fault of
// the model (a client could not even write it as a number the program reads).
void CheckDecision(double ui, double uo, double ei, double eo, const std::string& where) {
    const double values[] = {ui, uo, ei, eo};
    static const char* const names[] = {"UI", "UO", "EI", "EO"};
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(values[i]))
            throw py::value_error("decision " + std::string(names[i]) + where + " is " +
                                  py::repr(py::float_(values[i])).cast<std::string>() + ", not a finite number");
}

// A decision the program refuses: its numbers would carry the stock or a
// total past the range of a double. Raised as ValueError with the program's reply.
struct RefusedDecision : std::runtime_error {
    explicit RefusedDecision(const std::string& reply)
        : std::runtime_error(
              "the program refuses this decision, whose numbers would carry the stock or a total "
              "past the range of a double: " +
              reply) {}
};

// What one step leaves: the period's numbers, from which the program's reply
// and log fields are made on demand.
struct Period {
    bool played = false;  // false: a step after the end, answered "END_PROGRAM"
    bool done = false;
    Outcome outcome;
    std::shared_ptr<const EngineSetup> setup;  // the run's name, mode and goal band

    std::string StateText() const { return played ? StateTextOf(outcome) : "END_PROGRAM"; }
    std::vector<std::string> LogFields() const {
        return played ? LogFieldsOf(outcome, setup->start()) : std::vector<std::string>{};
    }
};

class PyRun {
public:
    explicit PyRun(const py::handle& setup, const py::object& subject, const py::object& version)
        : setup_(MakeSetup(setup, subject, version)), run_(*setup_) {}

    Period Step(double ui, double uo, double ei, double eo) {
        CheckDecision(ui, uo, ei, eo, "");
        Period p;
        const Verdict verdict = run_.Step(ui, uo, ei, eo);
        if (verdict == Verdict::Refused) throw RefusedDecision(run_.reply());
        p.played = verdict == Verdict::Played;
        p.done = run_.done();
        p.outcome = run_.last();
        p.setup = setup_;
        return p;
    }

    const InProcessRun& run() const { return run_; }

private:
    std::shared_ptr<const EngineSetup> setup_;
    InProcessRun run_;
};

// One decision array of a batch: runs x periods x 4 (UI, UO, EI, EO).
using Decisions = py::array_t<double, py::array::c_style | py::array::forcecast>;

py::dict RunBatch(const py::handle& setup, const py::handle& decisionsIn, const py::object& subject,
                  const py::object& version, int threads) {
    const Decisions decisions = Decisions::ensure(decisionsIn);
    if (!decisions) throw py::type_error("decisions must be an array of numbers shaped runs x periods x 4");
    if (decisions.ndim() != 3 || decisions.shape(2) != 4) {
        std::string shape;
        for (py::ssize_t i = 0; i < decisions.ndim(); ++i)
            shape += (i ? " x " : "") + std::to_string(decisions.shape(i));
        throw py::value_error("decisions must be shaped runs x periods x 4 (UI, UO, EI, EO); got " +
                              (shape.empty() ? std::string("a single number") : shape));
    }
    if (threads < 1) throw py::value_error("threads must be 1 or more, got " + std::to_string(threads));
    const py::ssize_t runs = decisions.shape(0);
    const py::ssize_t periods = decisions.shape(1);

    // One setup for every run, or a sequence of one per run; each is read
    // and checked here, before any run is played.
    std::vector<std::shared_ptr<const EngineSetup>> setups;
    const bool perRun = !py::isinstance<py::str>(setup) && !py::isinstance<EngineSetup>(setup) &&
                        !py::hasattr(setup, "items") && py::isinstance<py::sequence>(setup);
    if (perRun) {
        const auto seq = setup.cast<py::sequence>();
        if (static_cast<py::ssize_t>(seq.size()) != runs)
            throw py::value_error("run_batch got " + std::to_string(seq.size()) + " setups for " +
                                  std::to_string(runs) + " runs");
        for (const py::handle s : seq) setups.push_back(MakeSetup(s, subject, version));
    } else {
        setups.push_back(MakeSetup(setup, subject, version));
    }

    const std::vector<py::ssize_t> shape{runs, periods};
    py::array_t<double> amount(shape), bonus(shape), total(shape);
    py::array_t<std::int32_t> played(std::vector<py::ssize_t>{runs});
    const double* in = decisions.data();
    for (py::ssize_t r = 0; r < runs; ++r)
        for (py::ssize_t p = 0; p < periods; ++p) {
            const double* d = in + (r * periods + p) * 4;
            CheckDecision(d[0], d[1], d[2], d[3], " of run " + std::to_string(r) + ", period " + std::to_string(p + 1));
        }
    double* outAmount = amount.mutable_data();
    double* outBonus = bonus.mutable_data();
    double* outTotal = total.mutable_data();
    std::int32_t* outPlayed = played.mutable_data();
    // A failure on a worker thread (out of memory) is raised once every
    // thread has stopped.
    std::exception_ptr failure;
    std::mutex failureLock;
    auto play = [&](py::ssize_t first, py::ssize_t last) noexcept {
        try {
            for (py::ssize_t r = first; r < last; ++r) {
                InProcessRun run(*setups[perRun ? static_cast<std::size_t>(r) : 0]);
                const double* d = in + r * periods * 4;
                py::ssize_t p = 0;
                for (; p < periods && !run.done(); ++p, d += 4) {
                    if (run.Step(d[0], d[1], d[2], d[3]) == Verdict::Refused)
                        throw RefusedDecision(run.reply() + " (run " + std::to_string(r) + ", period " +
                                              std::to_string(p + 1) + ")");
                    const py::ssize_t at = r * periods + p;
                    outAmount[at] = run.amount();
                    outBonus[at] = run.bonus();
                    outTotal[at] = run.total();
                }
                outPlayed[r] = static_cast<std::int32_t>(p);
                // Periods after the end of a run have no values.
                for (; p < periods; ++p) {
                    const py::ssize_t at = r * periods + p;
                    outAmount[at] = outBonus[at] = outTotal[at] = std::numeric_limits<double>::quiet_NaN();
                }
            }
        } catch (...) {
            const std::lock_guard<std::mutex> hold(failureLock);
            if (!failure) failure = std::current_exception();
        }
    };
    {
        py::gil_scoped_release release;
        const py::ssize_t workers = std::min<py::ssize_t>(threads, std::max<py::ssize_t>(runs, 1));
        if (workers <= 1) {
            play(0, runs);
        } else {
            std::vector<std::thread> pool;
            for (py::ssize_t w = 0; w < workers; ++w)
                pool.emplace_back(play, runs * w / workers, runs * (w + 1) / workers);
            for (auto& t : pool) t.join();
        }
    }
    if (failure) std::rethrow_exception(failure);
    py::dict out;
    out["amount"] = amount;
    out["bonus"] = bonus;
    out["total"] = total;
    out["periods"] = played;
    return out;
}

}  // namespace

PYBIND11_MODULE(wendrick_engine, m) {
    m.doc() =
        "The Wendrick task's engine in process: the programs' own period cycle, setup reader and checks, "
        "state reports and period log fields, without a program or a socket.";

    static py::exception<ConfigurationError> setupError(m, "SetupError", PyExc_ValueError);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const ConfigurationError& e) {
            PyErr_SetString(setupError.ptr(), e.detail.empty() ? e.what() : e.detail.c_str());
        } catch (const SetupRefused& e) {
            PyErr_SetString(setupError.ptr(), e.what());
        } catch (const RefusedDecision& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        }
    });

    m.attr("LOG_COLUMNS") = py::tuple(py::cast(EngineLogColumns()));
    m.attr("STATE_FIELDS") = py::make_tuple("TIME", "GOAL", "AMOUNT", "EI", "EO", "UI", "UO");

    py::class_<EngineSetup, std::shared_ptr<EngineSetup>>(
        m, "Setup",
        "A setup read by the programs' own login rules and checked as the login checks it, with the login "
        "name and run mode the period log records. Read once, it starts any number of runs.")
        .def(py::init([](const py::handle& setup, const std::string& subject, const std::string& version) {
                 return std::make_shared<EngineSetup>(SetupFromPython(setup), subject, version);
             }),
             py::arg("setup"), py::arg("subject") = "model", py::arg("version") = "BATCH")
        .def_property_readonly("max_trial", &EngineSetup::maxTrial);

    py::class_<Period>(m, "Period",
                       "What one decision left: the state after its period, and the program's reply and log "
                       "fields for it (made when first read)")
        .def_readonly("played", &Period::played, "False for a decision after the end (answered END_PROGRAM)")
        .def_readonly("done", &Period::done, "the run has played its last period")
        .def_property_readonly("period", [](const Period& p) { return p.outcome.trial; })
        .def_property_readonly(
            "amount", [](const Period& p) { return p.outcome.amount(); }, "the stock in gallons, unrounded")
        .def_property_readonly(
            "bonus", [](const Period& p) { return p.outcome.currentBonus; }, "the bonus of the period (CurrentBonus)")
        .def_property_readonly(
            "total", [](const Period& p) { return p.outcome.totalBonus; }, "the money so far (TotalBonus)")
        .def_property_readonly("state_text", &Period::StateText, "the message the program sends (plain form)")
        .def_property_readonly("observation",
                               [](const Period& p) -> py::object {
                                   if (!p.played) return py::none();
                                   return ObservationOf(p.StateText());
                               })
        .def_property_readonly("log_text", &Period::LogFields, "the period log's fields as Data.txt holds them")
        .def_property_readonly("log",
                               [](const Period& p) -> py::object {
                                   if (!p.played) return py::none();
                                   return LogOf(p.LogFields());
                               })
        .def("__repr__", [](const Period& p) {
            if (!p.played) return std::string("<Period after the end: END_PROGRAM>");
            return "<Period " + std::to_string(p.outcome.trial) + ": amount " +
                   py::repr(py::float_(p.outcome.amount())).cast<std::string>() + ", bonus " +
                   py::repr(py::float_(p.outcome.currentBonus)).cast<std::string>() + ", total " +
                   py::repr(py::float_(p.outcome.totalBonus)).cast<std::string>() + (p.done ? ", done>" : ">");
        });

    py::class_<PyRun>(m, "Run",
                      "One run: created from a setup (the text of a Setup.txt, a mapping of its keys to values, "
                      "or a Setup), played with step().")
        .def(py::init<const py::handle&, const py::object&, const py::object&>(), py::arg("setup"),
             py::arg("subject") = py::none(), py::arg("version") = py::none())
        .def("step", &PyRun::Step, py::arg("UI") = 0.0, py::arg("UO") = 0.0, py::arg("EI") = 0.0, py::arg("EO") = 0.0,
             "Plays one decision (DECISION UI .. UO .. EI .. EO ..) to the end of its period.")
        .def_property_readonly("done", [](const PyRun& r) { return r.run().done(); })
        .def_property_readonly("period", [](const PyRun& r) { return r.run().period(); })
        .def_property_readonly("max_trial", [](const PyRun& r) { return r.run().maxTrial(); })
        .def_property_readonly("amount", [](const PyRun& r) { return r.run().amount(); })
        .def_property_readonly("goal", [](const PyRun& r) { return r.run().goal(); })
        .def_property_readonly("bonus", [](const PyRun& r) { return r.run().bonus(); })
        .def_property_readonly("total", [](const PyRun& r) { return r.run().total(); })
        .def_property_readonly(
            "state_text", [](const PyRun& r) { return r.run().reply(); },
            "the last message the program would have sent (plain form)")
        .def_property_readonly("observation",
                               [](const PyRun& r) -> py::object {
                                   const std::string reply = r.run().reply();
                                   if (reply.rfind("STATE ", 0) != 0) return py::none();
                                   return ObservationOf(reply);
                               })
        .def("__repr__", [](const PyRun& r) {
            return "<Run " + r.run().state().SubjectId + ": period " + std::to_string(r.run().period()) + " of " +
                   std::to_string(r.run().maxTrial()) + ">";
        });

    m.def("run_batch", &RunBatch, py::arg("setup"), py::arg("decisions"), py::arg("subject") = py::none(),
          py::arg("version") = py::none(), py::arg("threads") = 1,
          "Plays many runs from decisions shaped runs x periods x 4 (UI, UO, EI, EO) with the interpreter's "
          "lock released. setup: one setup for all runs or a sequence of one per run. Returns a dict of "
          "arrays shaped runs x periods: amount (gallons), bonus, total (NaN after a run's last period), and "
          "periods: the number of periods each run played.");
}
