/*
 * Makes each scripted call on the library and on the model, and turns the first difference in
 * return value or REERRNO into a report that ends with the script so far. A call goes through
 * Differ::step, which logs it, makes it on both sides, lets the model adopt what it cannot decide
 * itself, and only then compares. run_script puts a fresh Differ around one script and adds its
 * counters to the caller's. The constructor resets the library, whose state lies outside the
 * object, so two Differs must not be used in turns.
 */
#include "harness.h"

#include <sstream>

#include "api/engine.h"
#include "siftdll.h"

namespace difftest {

namespace {

std::string quoted(const std::string& s) { return "\"" + model::c_escape(s) + "\""; }

// Spells the call as the factory function of harness.h that builds it, so a reported script can be
// pasted into a test.
std::string op_source(const Op& op) {
    switch (op.kind) {
        case Op::kIgnoreCase: return "IgnoreCase(" + std::to_string(op.flag) + ")";
        case Op::kRecomp: return "Recomp(" + quoted(op.str) + ")";
        case Op::kRecompNull: return "RecompNull()";
        case Op::kRecompv: {
            std::string s = "Recompv({";
            for (std::size_t i = 0; i < op.vec.size(); ++i) s += (i ? ", " : "") + quoted(op.vec[i]);
            return s + "})";
        }
        case Op::kRecompvNull: return "RecompvNull()";
        case Op::kInit: return "Init()";
        case Op::kAdd: return "Add(" + quoted(op.str) + ")";
        case Op::kEnd: return "End()";
        case Op::kExec: return "Exec(" + quoted(op.str) + ")";
    }
    return "?";
}

bool is_limit(std::int16_t code) { return code == RE_ECLASSFULL || code == RE_ENODEFULL; }

}  // namespace

std::string describe(const std::vector<Op>& script) {
    std::string s;
    for (const Op& op : script) s += "    " + op_source(op) + ",\n";
    return s;
}

Differ::Differ() { sift::testing_only_reset_library(); }

std::string Differ::report(const std::string& what) const {
    return "library and model disagree: " + what + "\nscript:\n" + describe(script_);
}

std::string Differ::step(const Op& op) {
    // Logged before the call is made, so that a report includes the very call that showed the
    // difference.
    script_.push_back(op);
    long lib = 0, mod = 0;
    bool compile_call = false;
    switch (op.kind) {
        case Op::kIgnoreCase:
            REIGNORECASE(op.flag);
            model_.reignorecase(op.flag);
            break;
        case Op::kRecomp:
        case Op::kRecompNull: {
            const char* p = op.kind == Op::kRecomp ? op.str.c_str() : nullptr;
            lib = RECOMP(p);
            mod = model_.recomp(p);
            compile_call = true;
            break;
        }
        case Op::kRecompv:
        case Op::kRecompvNull: {
            // The entries borrow the strings of op.vec, which outlive both calls. An empty op.vec
            // still passes an array holding just the null, which is a different case from the null
            // argument of kRecompvNull.
            std::vector<const char*> v;
            for (const std::string& s : op.vec) v.push_back(s.c_str());
            v.push_back(nullptr);
            const char* const* arg = op.kind == Op::kRecompv ? v.data() : nullptr;
            lib = RECOMPV(arg);
            mod = model_.recompv(arg);
            compile_call = true;
            break;
        }
        case Op::kInit:
            REINITPATTERN();
            model_.reinit();
            break;
        case Op::kAdd:
            lib = READDPATTERN(op.str.c_str());
            mod = model_.readd(op.str.c_str());
            compile_call = true;
            break;
        case Op::kEnd:
            REENDPATTERN();
            model_.reend();
            break;
        case Op::kExec: {
            lib = REEXEC(op.str.c_str());
            const std::int16_t e = REERRNO();
            // The two codes are excused only while scans_automaton() holds; otherwise the call
            // goes on to the normal comparison.
            if ((e == RE_ELISTFULL || e == RE_ESTATEFULL) && model_.scans_automaton()) {
                // Out of room: not compared, and not worth the model's time.
                model_.adopt_exec_abort(e);
                ++counts_.execs_aborted;
                if (lib != 0)
                    return report("REEXEC aborted with code " + std::to_string(e) + " but returned " +
                                  std::to_string(lib));
                return "";
            }
            mod = model_.reexec(op.str.c_str());
            break;
        }
    }
    const std::int16_t lib_err = REERRNO();

    // False for null, empty and literal patterns, where the model compiled nothing and there is no
    // code to check.
    if (compile_call && model_.last_call_compiled()) {
        ++counts_.compiles_checked;
        if (lib_err != model_.reerrno() && model_.errno_known()) {
            if (is_limit(lib_err)) {
                // Only the library's table sizes decide these.
                model_.adopt_compile_limit(lib_err);
                ++counts_.limits_adopted;
                // The model had accepted the pattern and said 0, while a refused RECOMP or RECOMPV
                // returns 1. READDPATTERN returns the pattern's bit even on failure, so its value
                // stays.
                if (op.kind != Op::kAdd) mod = 1;
            } else if (model_.last_compile_uncertain()) {
                model_.adopt_unknown_compile();
            }
        }
    }
    // The result is open after an empty vector, and also when adopt_unknown_compile has just
    // withdrawn it, so this has to come after the adoptions.
    if ((op.kind == Op::kRecompv) && !model_.result_known()) model_.adopt_empty_vector_result(static_cast<std::int16_t>(lib));

    if (model_.result_known() && lib != mod) {
        std::ostringstream o;
        o << "last call returned " << lib << " (REERRNO " << lib_err << "), model says " << mod
          << " (REERRNO " << model_.reerrno() << ")";
        return report(o.str());
    }
    if (model_.errno_known() && lib_err != model_.reerrno()) {
        std::ostringstream o;
        o << "REERRNO is " << lib_err << " after the last call (which returned " << lib
          << "), model says " << model_.reerrno();
        return report(o.str());
    }
    // Counted only once both comparisons have passed.
    if (op.kind == Op::kExec) {
        if (model_.result_known()) ++counts_.execs_compared;
        else ++counts_.execs_unknown;
    }
    return "";
}

std::string Differ::run(const std::vector<Op>& script) {
    for (const Op& op : script) {
        std::string r = step(op);
        if (!r.empty()) return r;
    }
    return "";
}

std::string run_script(const std::vector<Op>& script, Counts* counts) {
    Differ d;
    std::string r = d.run(script);
    // The counters are added even when the run ended early with a disagreement.
    if (counts != nullptr) {
        counts->execs_compared += d.counts().execs_compared;
        counts->execs_aborted += d.counts().execs_aborted;
        counts->execs_unknown += d.counts().execs_unknown;
        counts->compiles_checked += d.counts().compiles_checked;
        counts->limits_adopted += d.counts().limits_adopted;
    }
    return r;
}

}  // namespace difftest
