// The set face against the reference model and against the eight functions:
// the same random sets and texts. Each line of the set face's reading (0x0A
// always ends a line; a lead byte without a second byte stands alone; NUL is
// a character) is matched by the model pattern by pattern; wherever a text
// reads the same under both faces' rules (no NUL, no lead byte before a 0x0A
// or the end) and the eight functions do not run out of room, REEXEC's mask
// must equal the set face's answer. Compile codes must agree too, except
// where the exact face's shared tables run full. Every case runs again with
// the smallest budget, which clears the states and falls back to the NFA.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model.h"
#include "sift.h"
#include "siftdll.h"
#include "../rng.h"

namespace {

using testing_rng::Rng;
using testing_rng::random_string;

const std::vector<std::string> kPatternUnits = {
    "a", "b", "A", ".", "*", "+", "?", "|", "(", ")", "[", "]", "^", "$", "-", "\\",
    "n", "\x82\xa0", "\x83\x5c", "\x83\x61", "\xb1",
};
const std::vector<std::string> kTextUnits = {
    "a", "b", "A", "\x82\xa0", "\x83\x5c", "\x83\x61", "\xb1", "\n", "\\", "\x81", std::string("\0", 1),
};

std::string random_pattern(Rng& rng, int depth = 0) {
    std::string s;
    if (depth == 0 && rng.chance(15)) s += "^";
    const std::size_t n = 1 + rng.below(5);
    for (std::size_t i = 0; i < n; ++i) {
        switch (rng.below(9)) {
            case 0:
                if (depth < 3) s += "(" + random_pattern(rng, depth + 1) + ")";
                break;
            case 1: {
                s += rng.chance(30) ? "[^" : "[";
                for (std::size_t k = 0, m = 1 + rng.below(3); k < m; ++k) {
                    s += kPatternUnits[rng.below(kPatternUnits.size())];
                    if (rng.chance(25)) s += "-" + kTextUnits[rng.below(kTextUnits.size() - 1)];
                }
                s += "]";
                break;
            }
            case 2: s += "|"; break;
            case 3: s += "\\" + kPatternUnits[rng.below(kPatternUnits.size())]; break;
            default: s += kPatternUnits[rng.below(kPatternUnits.size())]; break;
        }
        if (rng.chance(25)) s += "*+?"[rng.below(3)];
    }
    if (depth == 0 && rng.chance(15)) s += "$";
    return s;
}

bool is_lead(std::uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// The lines of text as the set face reads them.
std::vector<std::vector<model::Code>> set_face_lines(const std::string& t) {
    std::vector<std::vector<model::Code>> lines(1);
    for (std::size_t i = 0; i < t.size();) {
        const auto b = static_cast<std::uint8_t>(t[i]);
        if (b == '\n') {
            lines.emplace_back();
            ++i;
        } else if (is_lead(b) && i + 1 < t.size() && t[i + 1] != '\n') {
            lines.back().push_back(static_cast<model::Code>(b * 256 + static_cast<std::uint8_t>(t[i + 1])));
            i += 2;
        } else {
            lines.back().push_back(b);
            ++i;
        }
    }
    return lines;
}

// Whether both faces read text alike.
bool same_reading(const std::string& t) {
    if (t.find('\0') != std::string::npos) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (is_lead(static_cast<std::uint8_t>(t[i]))) {
            if (i + 1 == t.size() || t[i + 1] == '\n') return false;
            ++i;
        }
    }
    return true;
}

struct Collected {
    std::vector<std::uint64_t> index;
    std::vector<std::vector<std::uint32_t>> patterns;
};

int collect(const sift_line* l, void* ctx) {
    auto* c = static_cast<Collected*>(ctx);
    c->index.push_back(l->index);
    c->patterns.emplace_back(l->patterns, l->patterns + l->count);
    return 0;
}

// The model's lines of text, line by line and pattern by pattern, and the
// whole text's bits.
void model_answers(const std::vector<model::Program>& programs, const std::string& text, bool fold, Collected& want,
                   std::vector<std::uint64_t>& want_bits) {
    want_bits.assign((programs.size() + 63) / 64, 0);
    const auto lines = set_face_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::vector<std::uint32_t> hit;
        for (std::uint32_t p = 0; p < programs.size(); ++p) {
            if (model::matches_line(programs[p], lines[i], fold)) {
                hit.push_back(p);
                want_bits[p / 64] |= std::uint64_t{1} << (p % 64);
            }
        }
        if (!hit.empty()) {
            want.index.push_back(i);
            want.patterns.push_back(hit);
        }
    }
}

struct Tally {
    long lines = 0, masks = 0, compiles = 0;
};

// One random set and its texts; "" or the first disagreement.
std::string run_case(Rng& rng, Tally& tally) {
    const bool fold = rng.chance(40);
    std::vector<std::string> patterns(1 + rng.below(rng.chance(10) ? 16 : 5));
    for (auto& p : patterns) p = rng.chance(75) ? random_pattern(rng) : random_string(rng, kPatternUnits, 6);
    std::string where = "fold " + std::to_string(fold) + " patterns";
    for (const auto& p : patterns) where += " \"" + model::c_escape(p) + "\"";

    // The exact face's set, and its codes.
    REIGNORECASE(fold ? 1 : 0);
    REINITPATTERN();
    int first_failure = -1, first_code = 0;
    bool limits = false;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        READDPATTERN(patterns[i].c_str());
        const int code = REERRNO();
        if (code == RE_ECLASSFULL || code == RE_ENODEFULL || code == RE_ENOMEM) limits = true;
        if (code != 0 && first_failure < 0) {
            first_failure = static_cast<int>(i);
            first_code = code;
        }
    }
    REENDPATTERN();

    std::vector<const char*> ptrs;
    for (const auto& p : patterns) ptrs.push_back(p.c_str());
    sift_set* set = nullptr;
    sift_error err{};
    const int status = sift_compile(ptrs.data(), nullptr, ptrs.size(), fold ? SIFT_IGNORE_CASE : 0, &set, &err);
    if (!limits) {
        ++tally.compiles;
        if (first_failure < 0 && status != SIFT_OK) return where + ": the set face refuses the set: " + err.message;
        if (first_failure >= 0 && (status != first_code || err.pattern != static_cast<std::uint32_t>(first_failure)))
            return where + ": compile code " + std::to_string(status) + " at pattern " + std::to_string(err.pattern) +
                   ", the exact face " + std::to_string(first_code) + " at " + std::to_string(first_failure);
    }
    if (status != SIFT_OK) return "";

    std::vector<model::Program> programs;
    for (const auto& p : patterns) {
        const model::Compiled c = model::compile(p, fold);
        if (c.code != 0 || c.near_depth_limit) {
            sift_set_free(set);
            return "";  // beyond what the model decides
        }
        programs.push_back(c.program);
    }
    sift_scratch* roomy = nullptr;
    sift_scratch* tight = nullptr;
    sift_scratch_new(set, 0, &roomy);
    std::size_t least = 1024;
    while (sift_scratch_new(set, least, &tight) == SIFT_EBUDGET) least += 1024;

    std::string failure;
    for (int k = 0; k < 6 && failure.empty(); ++k) {
        const std::string text = random_string(rng, kTextUnits, k < 4 ? 24 : 400);
        const std::string at = where + " text \"" + model::c_escape(text) + "\"";
        Collected want;
        std::vector<std::uint64_t> want_bits;
        model_answers(programs, text, fold, want, want_bits);
        for (sift_scratch* sc : {roomy, tight}) {
            Collected got;
            sift_lines(set, sc, text.data(), text.size(), SIFT_PATTERNS, collect, &got);
            ++tally.lines;
            if (got.index != want.index || got.patterns != want.patterns) {
                failure = at + ": lines differ from the model";
                break;
            }
            std::vector<std::uint64_t> bits(want_bits.size(), 0);
            sift_match(set, sc, text.data(), text.size(), bits.data());
            if (bits != want_bits) {
                failure = at + ": whole-text answer differs from the model";
                break;
            }
        }
        if (failure.empty() && same_reading(text) && first_failure < 0) {
            const std::uint16_t mask = REEXEC(text.c_str());
            if (REERRNO() == 0) {
                ++tally.masks;
                if (mask != static_cast<std::uint16_t>(want_bits[0])) failure = at + ": REEXEC answers " + std::to_string(mask);
            }
        }
    }
    sift_scratch_free(roomy);
    sift_scratch_free(tight);
    sift_set_free(set);
    return failure;
}

TEST(SetFace, AgreesWithModelAndExactFace) {
    Rng rng(20250101);
    Tally tally;
    for (int i = 0; i < 40000; ++i) {
        const std::string r = run_case(rng, tally);
        ASSERT_EQ(r, "") << "case " << i;
    }
    EXPECT_GT(tally.lines, 80000);
    EXPECT_GT(tally.masks, 10000);
    EXPECT_GT(tally.compiles, 30000);
}

// Every second byte after leads that the sets name and leads they do not,
// one character a line and all of them in one line, and each lead alone
// before a 0x0A: a step learnt for one second byte is learnt for the others
// that the state steps alike, a state whose nodes take nothing after a lead
// goes through the idle state's mid-state, and the lines show whether any
// was taken for another.
TEST(SetFace, EverySecondByteAgreesWithModel) {
    struct SecondCase {
        std::vector<std::string> patterns;
        bool fold;
    };
    const SecondCase kCases[] = {
        {{"\x83\x74\x83\x40", "[\x83\x40-\x83\x96]+\x83\x58", "^\x96\xbc\x91\x4f$", "kernel", "[0-9]+\x94\x4e",
          "[\x82\x9f-\x82\xf1]+\x82\xb7", "^ +-[a-z]", "ker$"},
         false},
        {{"[\x81\x40-\x88\x9f]\x82", "\x88[^\x9f]", "a.b", "[^\x82\xa0-\x82\xf1]\x83\x5c"}, false},
        {{"\x82" "a", "\x83\x41|\x83" "A", "[a-c]\x83", "\x81[\x40-\x7e]?x", "a$"}, true},
        // A lead byte alone at a pattern's end is a character of its own.
        {{"a\x88", "ker\x81$", "\x88\x9f"}, false},
    };
    const unsigned kLeads[] = {0x81, 0x82, 0x83, 0x88, 0x94, 0x96, 0x9F, 0xE0, 0xFC};
    for (const SecondCase& c : kCases) {
        std::vector<model::Program> programs;
        std::vector<const char*> ptrs;
        for (const std::string& p : c.patterns) {
            const model::Compiled m = model::compile(p, c.fold);
            ASSERT_EQ(m.code, 0) << model::c_escape(p);
            programs.push_back(m.program);
            ptrs.push_back(p.c_str());
        }
        sift_set* set = nullptr;
        sift_error err{};
        ASSERT_EQ(sift_compile(ptrs.data(), nullptr, ptrs.size(), c.fold ? SIFT_IGNORE_CASE : 0, &set, &err), SIFT_OK);
        std::string apart, together, alone;
        for (const unsigned lead : kLeads) {
            // A lead byte alone before the 0x0A, after a part of a word.
            alone += "ker" + std::string(1, static_cast<char>(lead)) + "\na" + std::string(1, static_cast<char>(lead)) + "\n";
            for (unsigned b = 0; b < 0x100; ++b) {
                if (b == 0x0A) continue;
                const std::string ch{static_cast<char>(lead), static_cast<char>(b)};
                apart += "a" + ch + "x\n";
                together += ch;
            }
            together += "\n";
        }
        for (const std::string& text : {apart, together, together + apart + alone, alone}) {
            Collected want;
            std::vector<std::uint64_t> want_bits;
            model_answers(programs, text, c.fold, want, want_bits);
            sift_scratch* scratch = nullptr;
            ASSERT_EQ(sift_scratch_new(set, 0, &scratch), SIFT_OK);
            Collected got;
            sift_lines(set, scratch, text.data(), text.size(), SIFT_PATTERNS, collect, &got);
            SCOPED_TRACE(model::c_escape(c.patterns[0]));
            EXPECT_EQ(got.index, want.index);
            EXPECT_EQ(got.patterns, want.patterns);
            sift_scratch_free(scratch);
        }
        sift_set_free(set);
    }
}

}  // namespace
