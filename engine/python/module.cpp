// wendrick_engine: the programs' period cycle as a Python module, for model
// fitting without a program or a socket. A Run plays one run period by period
// and reports what the program would send and log (as texts, or as the
// numbers a client and a reader of Data.txt take from them); a Vector plays
// many runs in lock-step from numpy arrays; run_batch plays many runs from a
// numpy array of decisions with the interpreter's lock released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/BuildVersion.h"
#include "core/LoginName.h"
#include "engine/InProcessRun.h"
#include "engine/RunVector.h"
#include "recording/PeriodLog.h"

namespace py = pybind11;
using namespace wendrick;

namespace {

// The fields of a state report, by the words that name them in the message.
constexpr const char* kStateWords[] = {"TIME", "GOAL", "AMOUNT", "EI", "EO", "UI", "UO"};

// A number of the period log as a reader of Data.txt gets it: the log writes
// 15 significant digits (FormatGeneral), and the reader takes the double
// nearest to that text. The slow road writes the text and reads it back.
double LoggedSlow(double value) {
    if (value == 0) return 0.0;  // written "0"
    char buf[64];
    const auto written = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
    double back = 0;
    std::from_chars(buf, written.ptr, back);
    return back;
}

// The quick road gives the same double without a text. Scaled by 10^k to 15
// digits before the point, the value's whole part n is those 15 digits when
// the scaled value is not close to a half (the product is exact to 2^-64 in
// long double's 64-bit mantissa: an error below 1e-4 at 10^15); the text's
// number is then n / 10^k, and the one correctly rounded division of two
// exact doubles (n < 2^53, 10^k for k <= 22) is the double nearest to it, as
// a reader takes it. Elsewhere (near a half, outside 1e-8 .. 1e14, or a
// long double without 64 bits) the text decides.
double AsLogged(double value) {
    constexpr bool kWideLongDouble = std::numeric_limits<long double>::digits >= 64;
    const double size = std::fabs(value);
    if (!kWideLongDouble || !(size >= 1e-8 && size < 1e14)) [[unlikely]]
        return LoggedSlow(value);
    static const double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // The decimal exponent e (10^e <= size < 10^(e+1)), from the binary one
    // and put right by the scaled value's range.
    int binary = 0;
    std::frexp(size, &binary);  // size = m * 2^binary, 0.5 <= m < 1
    int k = 14 - static_cast<int>(std::floor((binary - 1) * 0.30102999566398120));
    if (k < 0 || k > 22) [[unlikely]]
        return LoggedSlow(value);
    long double scaled = static_cast<long double>(size) * static_cast<long double>(kPow10[k]);
    if (scaled >= 1e15L) {
        if (--k < 0) return LoggedSlow(value);
        scaled = static_cast<long double>(size) * static_cast<long double>(kPow10[k]);
    } else if (scaled < 1e14L) {
        if (++k > 22) return LoggedSlow(value);
        scaled = static_cast<long double>(size) * static_cast<long double>(kPow10[k]);
    }
    const long double whole = std::floor(scaled);
    const long double offHalf = (scaled - whole) - 0.5L;
    if (!(scaled >= 1e14L && scaled < 1e15L) || std::fabs(offHalf) < 1e-4L) [[unlikely]]
        return LoggedSlow(value);
    const auto digits = static_cast<std::uint64_t>(whole) + (offHalf > 0 ? 1 : 0);
    const double logged = static_cast<double>(digits) / kPow10[k];
    return value < 0 ? -logged : logged;
}

// The columns of a period log line that hold numbers, in the log's order,
// and their values as a reader of Data.txt gets them.
constexpr const char* kLogNumberColumns[] = {
    "Trial",      "CurrentBonus", "TotalBonus", "UserInflow",     "UserOutflow",      "EnvInflow",
    "EnvOutflow", "Amount",       "BackOrder",  "TotalBackOrder", "ForwardDischarge", "TotalForwardDischarge",
    "GoalAmount", "DelayUI",      "DelayUO",    "GoalUpperBound", "GoalLowerBound"};
constexpr std::size_t kLogNumbers = std::size(kLogNumberColumns);

void LogNumbersOf(const PeriodLogValues& v, double* out) {
    out[0] = v.trial;
    out[1] = AsLogged(v.currentBonus);
    out[2] = AsLogged(v.totalBonus);
    out[3] = AsLogged(v.userInflow);
    out[4] = AsLogged(v.userOutflow);
    out[5] = AsLogged(v.envInflow);
    out[6] = AsLogged(v.envOutflow);
    out[7] = AsLogged(v.amount);
    out[8] = AsLogged(v.backOrder);
    out[9] = AsLogged(v.totalBackOrder);
    out[10] = AsLogged(v.forwardDischarge);
    out[11] = AsLogged(v.totalForwardDischarge);
    out[12] = AsLogged(v.goal);
    out[13] = v.inFlowTPAfter;
    out[14] = v.outFlowTPAfter;
    // The column headed GoalUpperBound carries the band below the goal and
    // the one headed GoalLowerBound the band above it, as the log writes them.
    out[15] = AsLogged(v.goalLowerBound);
    out[16] = AsLogged(v.goalUpperBound);
}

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

// A text field of the log (a login name: bytes as given, perhaps 8-bit text)
// as Python reads the period log: UTF-8 where it is UTF-8, else Latin-1.
py::str TextOf(const std::string& bytes) { return py::str(AsUtf8(bytes)); }

py::list TextsOf(const std::vector<std::string>& fields) {
    py::list texts;
    for (const std::string& f : fields) texts.append(TextOf(f));
    return texts;
}

py::dict LogOf(const std::vector<std::string>& fields) {
    py::dict log;
    const auto& columns = EngineLogColumns();
    for (std::size_t i = 0; i < columns.size() && i < fields.size(); ++i) {
        if (IsTextColumn(columns[i]))
            log[columns[i].c_str()] = TextOf(fields[i]);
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

// The observation keys of the kit, made once: a period's observation is a
// dict built from numbers on every step.
struct ObservationKeys {
    PyObject* names[7];
    ObservationKeys() {
        static const char* const text[] = {"period",      "goal",        "amount",      "env_inflow",
                                           "env_outflow", "user_inflow", "user_outflow"};
        for (int i = 0; i < 7; ++i) names[i] = PyUnicode_InternFromString(text[i]);
    }
};
const ObservationKeys& ObservationNames() {
    static const ObservationKeys* keys = new ObservationKeys();  // lives as long as the interpreter
    return *keys;
}

// A period's observation as a client reads it from its state report (goal
// and amount with two decimals, the flows with three), made from numbers.
py::dict ObservationDict(const PeriodReport& r) {
    const double values[] = {r.goal,
                             r.amount,
                             r.hasFlows ? r.flows.envInflow : -1.0,
                             r.hasFlows ? r.flows.envOutflow : -1.0,
                             r.hasFlows ? r.flows.userInflow : -1.0,
                             r.hasFlows ? r.flows.userOutflow : -1.0};
    py::dict obs;
    const auto& keys = ObservationNames();
    auto put = [&](int i, PyObject* value) {
        if (!value) throw py::error_already_set();
        const int failed = PyDict_SetItem(obs.ptr(), keys.names[i], value);
        Py_DECREF(value);
        if (failed) throw py::error_already_set();
    };
    put(0, PyLong_FromLong(r.trial));
    put(1, PyFloat_FromDouble(AsReportedWith<2>(values[0])));
    put(2, PyFloat_FromDouble(AsReportedWith<2>(values[1])));
    for (int i = 2; i < 6; ++i) put(i + 1, PyFloat_FromDouble(r.hasFlows ? AsReportedWith<3>(values[i]) : -1.0));
    return obs;
}

class PyRun {
public:
    explicit PyRun(const py::handle& setup, const py::object& subject, const py::object& version, bool record)
        : setup_(MakeSetup(setup, subject, version)), run_(*setup_), record_(record) {}

    Period Step(double ui, double uo, double ei, double eo) {
        CheckDecision(ui, uo, ei, eo, "");
        Period p;
        const Verdict verdict = Play(ui, uo, ei, eo);
        p.played = verdict == Verdict::Played;
        p.done = run_.done();
        p.outcome = run_.last();
        p.setup = setup_;
        return p;
    }

    // One decision, answered with numbers only: (observation, bonus, total,
    // done), the observation None for a decision after the end, the bonus
    // and total as the period log's line gives them.
    py::tuple PlayNumbers(double ui, double uo, double ei, double eo) {
        CheckDecision(ui, uo, ei, eo, "");
        const Verdict verdict = Play(ui, uo, ei, eo);
        py::object obs = py::none();
        double bonus = 0.0;
        if (verdict == Verdict::Played) {
            obs = ObservationDict(ReportOf(run_.last()));
            bonus = AsLogged(run_.last().currentBonus);
        }
        return py::make_tuple(std::move(obs), bonus, AsLogged(run_.total()), run_.done());
    }

    py::dict Observation() const {
        return ObservationDict(run_.period() == 0 ? StartReportOf(run_.state()) : ReportOf(run_.last()));
    }

    // Period t (from 1) of a recorded run, its texts made when read.
    Period PeriodAt(py::ssize_t t) const {
        RequireRecord();
        if (t < 1 || t > static_cast<py::ssize_t>(history_.size()))
            throw py::index_error("period " + std::to_string(t) + " is not among the " +
                                  std::to_string(history_.size()) + " periods played");
        Period p;
        p.played = true;
        p.done = t == run_.maxTrial();
        p.outcome = history_[static_cast<std::size_t>(t - 1)];
        p.setup = setup_;
        return p;
    }

    // The numbers of the period log's lines of a recorded run, one row per
    // period played, as a reader of Data.txt gets them.
    py::array_t<double> LogNumbers() const {
        RequireRecord();
        const auto n = static_cast<py::ssize_t>(history_.size());
        py::array_t<double> out(std::vector<py::ssize_t>{n, static_cast<py::ssize_t>(kLogNumbers)});
        double* row = out.mutable_data();
        const ExperimentState& start = setup_->start();
        const PeriodLogRun identity{start.SubjectId, start.Version, start.GoalLowerBound, start.GoalUpperBound};
        for (const Outcome& o : history_) {
            LogNumbersOf(LogValuesOf(o, identity, CalendarDate{}, TimeOfDay{}, TimeOfDay{}), row);
            row += kLogNumbers;
        }
        return out;
    }

    const InProcessRun& run() const { return run_; }
    bool recorded() const { return record_; }

private:
    Verdict Play(double ui, double uo, double ei, double eo) {
        const Verdict verdict = run_.Step(ui, uo, ei, eo);
        if (verdict == Verdict::Refused) throw RefusedDecision(run_.reply());
        if (verdict == Verdict::Played && record_) history_.push_back(run_.last());
        return verdict;
    }
    void RequireRecord() const {
        if (!record_) throw py::value_error("this run keeps no periods: make it with Run(..., record=True)");
    }

    std::shared_ptr<const EngineSetup> setup_;
    InProcessRun run_;
    bool record_;
    std::vector<Outcome> history_;
};

// Work spread over threads with the interpreter's lock released: `work(first,
// last)` for consecutive slices of [0, count). A failure on a thread (out of
// memory, a refused decision) is raised once every thread has stopped; a
// thread that cannot be started is reported, never a crash.
constexpr int kMaxThreads = 256;
template <class Work>
void OnThreads(int threads, py::ssize_t count, const Work& work) {
    if (threads < 1 || threads > kMaxThreads)
        throw py::value_error("threads must lie in 1 .. " + std::to_string(kMaxThreads) + ", got " +
                              std::to_string(threads));
    std::exception_ptr failure;
    std::mutex failureLock;
    auto guarded = [&](py::ssize_t first, py::ssize_t last) noexcept {
        try {
            work(first, last);
        } catch (...) {
            const std::lock_guard<std::mutex> hold(failureLock);
            if (!failure) failure = std::current_exception();
        }
    };
    std::string startFailure;
    {
        py::gil_scoped_release release;
        const py::ssize_t workers = std::min<py::ssize_t>(threads, std::max<py::ssize_t>(count, 1));
        if (workers <= 1) {
            guarded(0, count);
        } else {
            std::vector<std::thread> pool;
            pool.reserve(static_cast<std::size_t>(workers));
            try {
                for (py::ssize_t w = 0; w < workers; ++w)
                    pool.emplace_back(guarded, count * w / workers, count * (w + 1) / workers);
            } catch (const std::system_error& e) {
                startFailure = e.what();
            }
            for (auto& t : pool) t.join();
            // The slices of threads that never started are played here.
            if (!startFailure.empty()) {
                const auto started = static_cast<py::ssize_t>(pool.size());
                guarded(count * started / workers, count);
            }
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// Numbers as a C-ordered array of doubles. numpy makes the copy when one is
// needed, so a batch too large to copy raises its MemoryError, and text or
// objects its own error.
py::array_t<double, py::array::c_style> DoubleArray(const py::handle& values, const char* what) {
    if (py::array_t<double, py::array::c_style>::check_(values))
        return py::reinterpret_borrow<py::array_t<double, py::array::c_style>>(values);
    py::object array;
    try {
        array = py::module_::import("numpy").attr("ascontiguousarray")(values, py::arg("dtype") = "float64");
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_MemoryError)) throw;
        throw py::type_error(std::string(what) + " must be an array of numbers: " + e.what());
    }
    return array.cast<py::array_t<double, py::array::c_style>>();
}

// The setups of many runs: one for every run, or a sequence of one per run,
// each read and checked before any run is played.
std::vector<std::shared_ptr<const EngineSetup>> SetupsOf(const py::handle& setup, py::ssize_t runs,
                                                         const py::object& subject, const py::object& version,
                                                         const char* who) {
    std::vector<std::shared_ptr<const EngineSetup>> setups;
    const bool perRun = !py::isinstance<py::str>(setup) && !py::isinstance<EngineSetup>(setup) &&
                        !py::hasattr(setup, "items") && py::isinstance<py::sequence>(setup);
    if (perRun) {
        const auto seq = setup.cast<py::sequence>();
        if (static_cast<py::ssize_t>(seq.size()) != runs)
            throw py::value_error(std::string(who) + " got " + std::to_string(seq.size()) + " setups for " +
                                  std::to_string(runs) + " runs");
        for (const py::handle s : seq) setups.push_back(MakeSetup(s, subject, version));
    } else {
        setups.push_back(MakeSetup(setup, subject, version));
    }
    return setups;
}

// The four numbers of a decision row (UI, UO, EI, EO).
Decision FourFlows(const double* d) {
    Decision decision;
    decision.userInflow = d[0];
    decision.userOutflow = d[1];
    decision.envInflow = d[2];
    decision.envOutflow = d[3];
    return decision;
}

// The lanes of a batch played at once: enough for the per-lane loop to pay,
// few enough that their numbers stay in the processor's cache.
constexpr std::size_t kBatchLanes = 128;

py::dict RunBatch(const py::handle& setup, const py::handle& decisionsIn, const py::object& subject,
                  const py::object& version, int threads) {
    const auto decisions = DoubleArray(decisionsIn, "decisions");
    if (decisions.ndim() != 3 || decisions.shape(2) != 4) {
        std::string shape;
        for (py::ssize_t i = 0; i < decisions.ndim(); ++i)
            shape += (i ? " x " : "") + std::to_string(decisions.shape(i));
        throw py::value_error("decisions must be shaped runs x periods x 4 (UI, UO, EI, EO); got " +
                              (shape.empty() ? std::string("a single number") : shape));
    }
    const py::ssize_t runs = decisions.shape(0);
    const py::ssize_t periods = decisions.shape(1);
    const auto setups = SetupsOf(setup, runs, subject, version, "run_batch");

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
    const bool perRun = setups.size() > 1;

    // Each thread plays its runs in blocks of lanes, period by period.
    OnThreads(threads, runs, [&](py::ssize_t first, py::ssize_t last) {
        const std::size_t width = std::min<std::size_t>(kBatchLanes, static_cast<std::size_t>(last - first));
        RunVector lanes({setups[perRun ? static_cast<std::size_t>(first) : 0]}, width);
        std::vector<double> laneAmount(width), laneBonus(width), laneTotal(width);
        std::vector<std::uint8_t> laneDone(width), lanePlayed(width), laneRefused(width);
        const LaneResults results{laneAmount.data(), laneBonus.data(),  laneTotal.data(),
                                  laneDone.data(),   lanePlayed.data(), laneRefused.data()};
        for (py::ssize_t block = first; block < last; block += static_cast<py::ssize_t>(width)) {
            const auto n =
                static_cast<std::size_t>(std::min<py::ssize_t>(static_cast<py::ssize_t>(width), last - block));
            for (std::size_t i = 0; i < n; ++i) {
                if (perRun) lanes.SetSetup(i, setups[static_cast<std::size_t>(block) + i]);
                lanes.Restart(i);
            }
            std::vector<std::int32_t> periodsPlayed(n, 0);
            for (py::ssize_t p = 0; p < periods; ++p) {
                const double* d = in + (block * periods + p) * 4;
                const LaneDecisions step{d, d + 1, d + 2, d + 3, static_cast<std::size_t>(periods) * 4};
                lanes.Step(step, LaneObservation{}, results, false, 0, n);
                for (std::size_t i = 0; i < n; ++i) {
                    const py::ssize_t r = block + static_cast<py::ssize_t>(i);
                    const py::ssize_t at = r * periods + p;
                    if (laneRefused[i])
                        throw RefusedDecision(RefusedDecisionText(FourFlows(d + i * periods * 4)) + " (run " +
                                              std::to_string(r) + ", period " + std::to_string(p + 1) + ")");
                    if (lanePlayed[i]) {
                        ++periodsPlayed[i];
                        outAmount[at] = laneAmount[i];
                        outBonus[at] = laneBonus[i];
                        outTotal[at] = laneTotal[i];
                    } else {
                        // Periods after the end of a run have no values.
                        outAmount[at] = outBonus[at] = outTotal[at] = std::numeric_limits<double>::quiet_NaN();
                    }
                }
            }
            for (std::size_t i = 0; i < n; ++i) outPlayed[block + static_cast<py::ssize_t>(i)] = periodsPlayed[i];
        }
    });
    py::dict out;
    out["amount"] = amount;
    out["bonus"] = bonus;
    out["total"] = total;
    out["periods"] = played;
    return out;
}

// The keys of an observation, as the kit's environments name them.
constexpr const char* kObservationKeys[] = {"period",      "goal",        "amount",      "env_inflow",
                                            "env_outflow", "user_inflow", "user_outflow"};

// The arrays a Vector's steps hand out, taken again once their holders have
// let them go: an array that only the pool still references (its count of
// references is 1) is seen by no one, so a step writes into it instead of
// asking for fresh memory, which the C library may have given back to the
// system, to be faulted in again page by page on every step.
class ArrayPool {
public:
    template <class T>
    py::array_t<T> Take(std::size_t role, py::ssize_t n) {
        if (slots_.size() <= role) slots_.resize(role + 1);
        std::vector<py::array>& slots = slots_[role];
        for (const py::array& a : slots)
            if (Py_REFCNT(a.ptr()) == 1 && a.writeable() && a.ndim() == 1 && a.shape(0) == n)
                return py::reinterpret_borrow<py::array_t<T>>(a);
        py::array_t<T> fresh(n);
        if (slots.size() < kSlots) slots.push_back(fresh);
        return fresh;
    }

private:
    // Three steps' arrays: the one a caller holds while it asks for the
    // next, and room for one held a little longer.
    static constexpr std::size_t kSlots = 3;
    std::vector<std::vector<py::array>> slots_;
};

// Observation arrays of n lanes, and the view of them that the engine fills.
struct ObservationArrays {
    explicit ObservationArrays(py::ssize_t n)
        : period(n), goal(n), amount(n), envInflow(n), envOutflow(n), userInflow(n), userOutflow(n) {}
    ObservationArrays(ArrayPool& pool, py::ssize_t n)
        : period(pool.Take<std::int32_t>(0, n)),
          goal(pool.Take<double>(1, n)),
          amount(pool.Take<double>(2, n)),
          envInflow(pool.Take<double>(3, n)),
          envOutflow(pool.Take<double>(4, n)),
          userInflow(pool.Take<double>(5, n)),
          userOutflow(pool.Take<double>(6, n)) {}
    py::array_t<std::int32_t> period;
    py::array_t<double> goal, amount, envInflow, envOutflow, userInflow, userOutflow;
    LaneObservation View() {
        return {period.mutable_data(),     goal.mutable_data(),       amount.mutable_data(),
                envInflow.mutable_data(),  envOutflow.mutable_data(), userInflow.mutable_data(),
                userOutflow.mutable_data()};
    }
    void Into(py::dict& d) const {
        d[kObservationKeys[0]] = period;
        d[kObservationKeys[1]] = goal;
        d[kObservationKeys[2]] = amount;
        d[kObservationKeys[3]] = envInflow;
        d[kObservationKeys[4]] = envOutflow;
        d[kObservationKeys[5]] = userInflow;
        d[kObservationKeys[6]] = userOutflow;
    }
};

// Many runs in lock-step from Python: numpy arrays in, numpy arrays out.
class PyVector {
public:
    PyVector(const py::handle& setup, const py::object& numRuns, const py::object& subject, const py::object& version,
             int threads)
        : threads_(threads) {
        if (threads < 1 || threads > kMaxThreads)
            throw py::value_error("threads must lie in 1 .. " + std::to_string(kMaxThreads) + ", got " +
                                  std::to_string(threads));
        py::ssize_t n = -1;
        if (!numRuns.is_none()) {
            if (!py::isinstance<py::int_>(numRuns) && !py::hasattr(numRuns, "__index__"))
                throw py::type_error("num_runs must be a whole number, not " + py::repr(numRuns).cast<std::string>());
            n = numRuns.cast<py::ssize_t>();
            if (n < 1) throw py::value_error("num_runs must be 1 or more, got " + std::to_string(n));
        }
        const bool perRun = !py::isinstance<py::str>(setup) && !py::isinstance<EngineSetup>(setup) &&
                            !py::hasattr(setup, "items") && py::isinstance<py::sequence>(setup);
        if (perRun && n < 0) n = static_cast<py::ssize_t>(py::len(setup));
        if (n < 1) throw py::value_error("give num_runs, or a sequence of one setup per run");
        setups_ = SetupsOf(setup, n, subject, version, "Vector");
        subject_ = subject;
        version_ = version;
        lanes_ = std::make_unique<RunVector>(setups_, static_cast<std::size_t>(n));
    }

    py::ssize_t size() const { return static_cast<py::ssize_t>(lanes_->size()); }

    // Restarts every lane, or those a boolean mask or a list of indices names.
    py::dict Reset(const py::object& which) {
        if (which.is_none()) {
            lanes_->RestartAll();
        } else {
            for (std::size_t lane : Lanes(which)) lanes_->Restart(lane);
        }
        return Observe();
    }

    py::dict Observe() const {
        ObservationArrays obs(size());
        lanes_->Observe(obs.View(), 0, lanes_->size());
        py::dict out;
        obs.Into(out);
        return out;
    }

    void SetSetup(py::ssize_t lane, const py::handle& setup) {
        if (lane < 0 || lane >= size())
            throw py::index_error("run " + std::to_string(lane) + " is not in 0 .. " + std::to_string(size() - 1));
        lanes_->SetSetup(static_cast<std::size_t>(lane), MakeSetup(setup, subject_, version_));
    }

    py::dict Step(const py::handle& actions, bool restartDone) {
        const auto a = DoubleArray(actions, "actions");
        if (a.ndim() != 2 || a.shape(0) != size() || (a.shape(1) != 2 && a.shape(1) != 4))
            throw py::value_error("actions must be shaped (" + std::to_string(size()) + ", 2) for UI, UO or (" +
                                  std::to_string(size()) + ", 4) for UI, UO, EI, EO; got " + ShapeText(a));
        const py::ssize_t width = a.shape(1);
        const double* d = a.data();
        static const char* const names[] = {"UI", "UO", "EI", "EO"};
        for (py::ssize_t i = 0; i < size(); ++i)
            for (py::ssize_t k = 0; k < width; ++k)
                if (!std::isfinite(d[i * width + k]))
                    throw py::value_error("action " + std::string(names[k]) + " of run " + std::to_string(i) + " is " +
                                          py::repr(py::float_(d[i * width + k])).cast<std::string>() +
                                          ", not a finite number");
        const LaneDecisions decisions{d, d + 1, width == 4 ? d + 2 : nullptr, width == 4 ? d + 3 : nullptr,
                                      static_cast<std::size_t>(width)};
        ObservationArrays obs(pool_, size());
        py::array_t<double> exact = pool_.Take<double>(7, size()), bonus = pool_.Take<double>(8, size()),
                            total = pool_.Take<double>(9, size());
        py::array_t<bool> done = pool_.Take<bool>(10, size()), played = pool_.Take<bool>(11, size()),
                          refused = pool_.Take<bool>(12, size());
        const LaneObservation obsView = obs.View();
        const LaneResults results{exact.mutable_data(),
                                  bonus.mutable_data(),
                                  total.mutable_data(),
                                  reinterpret_cast<std::uint8_t*>(done.mutable_data()),
                                  reinterpret_cast<std::uint8_t*>(played.mutable_data()),
                                  reinterpret_cast<std::uint8_t*>(refused.mutable_data())};
        RunVector& lanes = *lanes_;
        OnThreads(threads_, size(), [&](py::ssize_t first, py::ssize_t last) {
            lanes.Step(decisions, obsView, results, restartDone, static_cast<std::size_t>(first),
                       static_cast<std::size_t>(last));
        });
        py::dict out;
        obs.Into(out);
        out["bonus"] = bonus;
        out["total"] = total;
        out["exact_amount"] = exact;
        out["done"] = done;
        out["played"] = played;
        out["refused"] = refused;
        return out;
    }

    // The numbers of each run's period log line of its last period played
    // (NaN for a run that has played none since its start), as a reader of
    // Data.txt gets them; written into `out` when given (runs x columns).
    py::array_t<double> LogNumbers(const py::object& out) const {
        const std::vector<py::ssize_t> shape{size(), static_cast<py::ssize_t>(kLogNumbers)};
        py::array_t<double> rows;
        if (out.is_none()) {
            rows = py::array_t<double>(shape);
        } else {
            if (!py::isinstance<py::array_t<double>>(out) || !(out.cast<py::array>().flags() & py::array::c_style) ||
                out.cast<py::array>().ndim() != 2 || out.cast<py::array>().shape(0) != shape[0] ||
                out.cast<py::array>().shape(1) != shape[1] || !out.cast<py::array>().writeable())
                throw py::value_error("out must be a writable C-ordered float64 array shaped (" +
                                      std::to_string(shape[0]) + ", " + std::to_string(shape[1]) + ")");
            rows = out.cast<py::array_t<double>>();
        }
        double* row = rows.mutable_data();
        for (py::ssize_t i = 0; i < size(); ++i, row += kLogNumbers) {
            const RunNumbers& s = lanes_->state(static_cast<std::size_t>(i));
            if (s.CurrentTrial == 0)
                std::fill(row, row + kLogNumbers, std::numeric_limits<double>::quiet_NaN());
            else
                LogNumbersOf(LogValuesOfRun(s), row);
        }
        return rows;
    }

    py::array_t<std::int32_t> MaxTrials() const {
        py::array_t<std::int32_t> out(size());
        for (py::ssize_t i = 0; i < size(); ++i)
            out.mutable_data()[i] = lanes_->state(static_cast<std::size_t>(i)).MaxTrial;
        return out;
    }

private:
    static std::string ShapeText(const py::array& a) {
        std::string shape = "(";
        for (py::ssize_t i = 0; i < a.ndim(); ++i) shape += (i ? ", " : "") + std::to_string(a.shape(i));
        return shape + ")";
    }

    std::vector<std::size_t> Lanes(const py::object& which) const {
        std::vector<std::size_t> lanes;
        const py::array array = py::module_::import("numpy").attr("asarray")(which);
        if (array.dtype().kind() == 'b') {
            const auto mask = array.cast<py::array_t<bool, py::array::c_style | py::array::forcecast>>();
            if (mask.ndim() != 1 || mask.shape(0) != size())
                throw py::value_error("a mask of runs must hold one truth value per run (" + std::to_string(size()) +
                                      "), got " + ShapeText(mask));
            for (py::ssize_t i = 0; i < size(); ++i)
                if (mask.data()[i]) lanes.push_back(static_cast<std::size_t>(i));
            return lanes;
        }
        if (array.dtype().kind() != 'i' && array.dtype().kind() != 'u')
            throw py::type_error("runs to restart are a mask of truth values or a list of run indices, not " +
                                 py::repr(which).cast<std::string>());
        const auto indices = array.cast<py::array_t<py::ssize_t, py::array::c_style | py::array::forcecast>>();
        for (py::ssize_t i = 0; i < indices.size(); ++i) {
            const py::ssize_t lane = indices.data()[i];
            if (lane < 0 || lane >= size())
                throw py::index_error("run " + std::to_string(lane) + " is not in 0 .. " + std::to_string(size() - 1));
            lanes.push_back(static_cast<std::size_t>(lane));
        }
        return lanes;
    }

    int threads_;
    ArrayPool pool_;
    std::vector<std::shared_ptr<const EngineSetup>> setups_;
    py::object subject_, version_;
    std::unique_ptr<RunVector> lanes_;
};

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

    // The project's version (a valid Python version; the build with its git
    // description is __build__), as wendrick.__version__ and --version give it.
    m.attr("__version__") = ProjectVersion();
    m.attr("__build__") = BuildDescription();
    m.attr("LOG_COLUMNS") = py::tuple(py::cast(EngineLogColumns()));
    {
        py::tuple names(kLogNumbers);
        for (std::size_t i = 0; i < kLogNumbers; ++i) names[i] = py::str(kLogNumberColumns[i]);
        m.attr("LOG_NUMBER_COLUMNS") = names;
    }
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
        .def_property_readonly(
            "log_text", [](const Period& p) { return TextsOf(p.LogFields()); },
            "the period log's fields as Data.txt holds them (a name that is not UTF-8 read as Latin-1)")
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
        .def(py::init<const py::handle&, const py::object&, const py::object&, bool>(), py::arg("setup"),
             py::arg("subject") = py::none(), py::arg("version") = py::none(), py::arg("record") = false,
             "record: keep every period played (period_at, log_numbers).")
        .def("step", &PyRun::Step, py::arg("UI") = 0.0, py::arg("UO") = 0.0, py::arg("EI") = 0.0, py::arg("EO") = 0.0,
             "Plays one decision (DECISION UI .. UO .. EI .. EO ..) to the end of its period.")
        .def("play", &PyRun::PlayNumbers, py::arg("UI") = 0.0, py::arg("UO") = 0.0, py::arg("EI") = 0.0,
             py::arg("EO") = 0.0,
             "Plays one decision as step() does and answers with numbers only: (observation, bonus, total, "
             "done). The observation is a dict with the kit's keys (period, goal, amount, env_inflow, "
             "env_outflow, user_inflow, user_outflow) as the state report gives them, None for a decision "
             "after the end; bonus (CurrentBonus) and total (TotalBonus) as the period log's line gives them.")
        .def("observe", &PyRun::Observation, "The observation of the run as it stands, as play() gives it.")
        .def("period_at", &PyRun::PeriodAt, py::arg("period"),
             "Period `period` (from 1) of a recorded run, with its texts.")
        .def("log_numbers", &PyRun::LogNumbers,
             "The numbers of the period log's line of every period of a recorded run (one row per period, "
             "LOG_NUMBER_COLUMNS), exactly as a reader of Data.txt gets them from its text.")
        .def_property_readonly("recorded", &PyRun::recorded)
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
            return "<Run " + AsUtf8(r.run().state().SubjectId) + ": period " + std::to_string(r.run().period()) +
                   " of " + std::to_string(r.run().maxTrial()) + ">";
        });

    py::class_<PyVector>(m, "Vector",
                         "Many runs in lock-step, for closed-loop models over many simulated participants: each "
                         "step gives every run its decision as numpy arrays and returns what each run reported, "
                         "with the interpreter's lock released while they play. Each run is bit for bit a Run.")
        .def(py::init<const py::handle&, const py::object&, const py::object&, const py::object&, int>(),
             py::arg("setup"), py::arg("num_runs") = py::none(), py::arg("subject") = py::none(),
             py::arg("version") = py::none(), py::arg("threads") = 1,
             "setup: one setup for every run (then give num_runs) or a sequence of one per run.")
        .def_property_readonly("num_runs", &PyVector::size)
        .def("__len__", &PyVector::size)
        .def_property_readonly("max_trial", &PyVector::MaxTrials, "the number of periods of each run")
        .def("log_numbers", &PyVector::LogNumbers, py::arg("out") = py::none(),
             "The numbers of each run's period log line of its last period played (LOG_NUMBER_COLUMNS; NaN "
             "for a run that has played none since its start), exactly as a reader of Data.txt gets them from "
             "its text; written into `out` (runs x columns, float64) when given.")
        .def("reset", &PyVector::Reset, py::arg("runs") = py::none(),
             "Starts every run again (or those a mask or a list of indices names); returns the observation.")
        .def("observe", &PyVector::Observe, "The observation of every run as it stands.")
        .def("set_setup", &PyVector::SetSetup, py::arg("run"), py::arg("setup"),
             "Gives one run another setup, from its next start on.")
        .def("step", &PyVector::Step, py::arg("actions"), py::arg("restart_done") = false,
             "Plays one period of every run. actions: shaped (runs, 2) for UI, UO, or (runs, 4) for UI, UO, EI, "
             "EO. Returns the observation arrays (period, goal, amount, env_inflow, env_outflow, user_inflow, "
             "user_outflow, as the state report gives them) and bonus, total, exact_amount (gallons, "
             "unrounded), done, played (False for a run that had ended) and refused (a decision the program "
             "would refuse: that run is unchanged). restart_done: a run that had ended starts again first.");

    m.def("run_batch", &RunBatch, py::arg("setup"), py::arg("decisions"), py::arg("subject") = py::none(),
          py::arg("version") = py::none(), py::arg("threads") = 1,
          "Plays many runs from decisions shaped runs x periods x 4 (UI, UO, EI, EO) with the interpreter's "
          "lock released. setup: one setup for all runs or a sequence of one per run. Returns a dict of "
          "arrays shaped runs x periods: amount (gallons), bonus, total (NaN after a run's last period), and "
          "periods: the number of periods each run played.");
}
